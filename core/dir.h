// Recursive directory creation. No shared state.
#ifndef CORE_DIR_H
#define CORE_DIR_H

// Creates every directory along path, as "mkdir -p" does: each prefix that
// ends in '/' (the root itself excepted), then the whole path unless it
// ends in '/'. Existing directories are fine. Returns 0 (also for a null or
// empty path); -1 out of memory; -2 a directory could not be created or a
// part of the path exists and is not a directory.
int dir_make(const char *path);

#endif  // CORE_DIR_H
