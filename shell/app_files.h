// Where the client finds its own files (start pages, skin pictures): in a
// build tree beside the program, installed in <prefix>/share/orvale/ with
// the program in <prefix>/bin/ (cmake --install, the Debian package).
#ifndef SHELL_APP_FILES_H
#define SHELL_APP_FILES_H

#include <string>

// The name of the start page whose presence marks a folder of start pages.
constexpr const char *kStartPageName = "request.html";

// The folder of the program's files for the program in exe_dir: the
// installed one when it holds the start page, else exe_dir itself.
std::string app_files_dir(const std::string &exe_dir);

// The folder the start pages come from: cwd when it holds the start page
// (pages of one's own), else app_files_dir(exe_dir).
std::string start_pages_dir(const std::string &cwd, const std::string &exe_dir);

#endif  // SHELL_APP_FILES_H
