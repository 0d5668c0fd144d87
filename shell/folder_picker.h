// The system's folder picker, behind a seam so that tests can answer it.
#ifndef SHELL_FOLDER_PICKER_H
#define SHELL_FOLDER_PICKER_H

#include <functional>
#include <string>

// Shows the picker (no owner, no title, whole file system, new-folder and
// edit box allowed), opened in the folder picked last, else the home
// folder. Returns true with the chosen folder's path, false when the user
// cancels. remember false: the choice is not kept as the folder picked
// last (a second folder must not become the export folder of a later run).
bool folder_picker_show(std::string *path, bool remember = true);

// Replaces the picker; an empty function restores the system's one.
void folder_picker_replace(std::function<bool(std::string *)> picker);

#endif  // SHELL_FOLDER_PICKER_H
