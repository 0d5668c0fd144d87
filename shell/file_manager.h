// Opens a folder in the desktop's file manager through its D-Bus interface
// (org.freedesktop.FileManager1 on the session bus), which answers whether
// it did; xdg-open, the other way, says only that it was started.
#ifndef SHELL_FILE_MANAGER_H
#define SHELL_FILE_MANAGER_H

#include <string>

// True when a file manager took the folder (an absolute path); false when
// there is no session bus, no such service, or it refused.
bool file_manager_show_folder(const std::string &folder);

#endif  // SHELL_FILE_MANAGER_H
