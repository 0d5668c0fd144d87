// Files and folders the program creates, made so that nothing planted by
// someone else is followed or overwritten: every name is taken relative to
// an open folder, a link at the last component is never followed, and
// nothing that exists is truncated or replaced unless the call says so.
//
// Folders are open descriptors (int, as the system gives them). Every
// function returns 0 (or a descriptor), or -1 with errno set. One
// implementation per operating system (posix/ here). Safe for concurrent
// use by multiple threads.
#ifndef PLATFORM_FS_H
#define PLATFORM_FS_H

#include <cstddef>
#include <cstdint>
#include <string>

// The current directory, for names that are not relative to a folder.
constexpr int OS_FS_CWD = -100;

// Longest path the file system takes, terminator included.
size_t os_fs_path_max();

// Opens the folder name (relative to at) without following a link at its
// last component: a link gives -1 with errno ELOOP or ENOTDIR.
int os_fs_open_dir(int at, const char *name);

// Opens the folder at path, following links all the way (the user's own
// choice of folder).
int os_fs_open_dir_path(const char *path);

// Makes the folder name in at (mode before umask); EEXIST when something
// has that name already.
int os_fs_mkdir(int at, const char *name, uint32_t mode);

// True when path names a folder (links followed).
bool os_fs_is_dir(const char *path);

// Opens the file name in at for reading (links followed: the caller names
// what it reads); a folder gives EISDIR.
int os_fs_open_read(int at, const char *name);

// Opens the regular file at path (parts separated by '/') below the folder
// root for reading, walking from root without following any link and
// without blocking: a link on the way or at the end gives ELOOP, a FIFO,
// device, socket or folder at the end ENODEV (EISDIR for a folder), a
// part that is no folder ENOTDIR; nothing is waited for. For files that
// someone else may have put in place.
int os_fs_open_regular(int root, const char *path);

// The size of an open file.
int os_fs_size(int fd, uint64_t *size);

// Reads exactly len bytes (errno EIO when the file ends first).
int os_fs_read_all(int fd, void *buf, size_t len);

// Makes the folder name in at (mode before umask) and opens it as
// os_fs_open_dir does; a folder that exists is opened. *made (when given)
// tells whether it was made here.
int os_fs_make_dir(int at, const char *name, uint32_t mode, bool *made);

// Creates the file name in at for writing (and reading back): exclusive
// (never an existing file), never through a link. Returns the descriptor.
int os_fs_create(int at, const char *name, uint32_t mode);

// Opens the file name in at for appending, making it when missing; an
// existing file is kept as it is; a link is refused.
int os_fs_open_append(int at, const char *name, uint32_t mode);

// Opens the file name in at for taking a lock on it (os_file_lock), making
// it when missing; without blocking, and refusing a link (ELOOP) and what
// is not a regular file (ENODEV).
int os_fs_open_lock_file(int at, const char *name, uint32_t mode);

// Writes all len bytes (retrying short writes). errno ENOSPC: disk full.
int os_fs_write_all(int fd, const void *data, size_t len);

// Writes the pieces one after the other, all their bytes, with as few calls
// as the system allows and without copying them together first.
struct os_fs_piece {
  const void *data;
  size_t len;
};
int os_fs_write_pieces(int fd, const os_fs_piece *pieces, size_t count);

// Whether two open descriptors name the same file or folder (1 yes, 0 no,
// -1 with errno when either cannot be looked at).
int os_fs_same(int a, int b);

// Moves the file position of an open file to offset from its start.
int os_fs_seek(int fd, uint64_t offset);

// Puts what was written to the file on the disk, so that a rename that
// follows never leaves an empty file behind after a power cut.
int os_fs_sync(int fd);

// Puts the file's data on the disk and drops it from the system's cache, so
// that the next read of it comes from the disk, not from memory.
int os_fs_drop_cache(int fd);

// Closes a descriptor; -1 when data written before could not be kept.
int os_fs_close(int fd);

// Renames from (in from_at) to to (in to_at). replace false: fails with
// EEXIST when to exists. A link at to is replaced itself, never its target.
int os_fs_rename(int from_at, const char *from, int to_at, const char *to, bool replace);

// Sets the modification time of name in at to unix_ms (ms since 1970 UTC),
// the access time to now; a link is changed itself, never its target.
int os_fs_set_mtime(int at, const char *name, uint64_t unix_ms);

// Removes the file (or, dir true, the empty folder) name in at; a link is
// removed itself.
int os_fs_remove(int at, const char *name, bool dir);

// Calls fn(ctx, name) for each entry of the folder except "." and "..".
using os_fs_entry_fn = void (*)(void *ctx, const char *name);
int os_fs_list(int dir, os_fs_entry_fn fn, void *ctx);

// Non-zero when the folder is owned by this process's user and only that
// user may enter it.
int os_fs_private_dir(int dir);

// A path that names the open folder itself, whatever happens to the names
// that led to it, for code that opens files by name (zero-terminated into
// buf). Returns 0, or -1 when it does not fit.
int os_fs_dir_path(int dir, char *buf, size_t cap);

// Checks, without changing anything, that files can be made below path:
// it (or, when missing, its nearest existing parent) is a folder this
// process may write into, and the path fits. errno ENOTDIR, EACCES, EROFS,
// ENAMETOOLONG or the failing lookup's; *judged (when given) gets the path
// the answer is about: path itself or the parent found.
int os_fs_check_writable_dir(const char *path, std::string *judged = nullptr);

// This process's id, and whether the process id names a running process.
int os_process_id();
bool os_process_alive(int pid);

#endif  // PLATFORM_FS_H
