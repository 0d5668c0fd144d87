// The page's own small files (progress and export_ctrl): plain names in the
// client's page-data folder, $XDG_DATA_HOME/orvale/page/, which is made
// private to the user (0700). A page names a file, never a path: nothing
// outside that folder can be read or written through them.
#ifndef BROWSER_PAGE_FILES_H
#define BROWSER_PAGE_FILES_H

#include <string>

// True for a name a page may use: 1 to 64 characters of [A-Za-z0-9._-],
// not "." or "..".
bool page_file_name_ok(const std::string &name);

// The page-data folder's path (not made here).
std::string page_files_dir();

// Reads the named file into *text; a missing file reads as "". Returns
// false with *error (a sentence for the page's exception) for a name that
// is not plain, a folder that cannot be made private, or a file that
// cannot be read.
bool page_file_read(const std::string &name, std::string *text, std::string *error);

// Replaces the named file's content with text, through a temporary file
// renamed over it (a link in its place is replaced, never followed).
bool page_file_write(const std::string &name, const std::string &text, std::string *error);

#endif  // BROWSER_PAGE_FILES_H
