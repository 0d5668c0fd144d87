// What the engine needs of the operating system: clocks and time zone,
// threads, advisory file locks, shared objects loaded on demand. Card
// discovery and raw volume access have their own header (platform/volume.h).
//
// One implementation per operating system (posix/ here). Safe for
// concurrent use by multiple threads unless a function says otherwise.
#ifndef PLATFORM_OS_H
#define PLATFORM_OS_H

#include <cstdint>
#include <string>

// Wall clock: milliseconds since 1970-01-01 UTC.
int64_t os_clock_utc_ms();

// Bias of the local standard time in minutes: UTC = local time + bias
// (a zone 8 hours ahead of UTC gives -480). Daylight saving is ignored.
int32_t os_zone_bias_minutes();

// The local time zone's name for people ("America/New_York"): the TZ
// setting, else the system's zone; "the local time zone" when neither
// names one.
std::string os_zone_name();

// A monotonic millisecond count that never goes backwards in the process.
uint64_t os_monotonic_ms();

// Starts routine(data) on a new detached thread. Returns a non-zero thread
// id, or 0 with errno set.
using os_thread_routine = uint32_t (*)(void *);
uint64_t os_thread_start(os_thread_routine routine, void *data);

// Advisory lock on the first byte of an open file, shared against other
// processes. exclusive: write lock, else read lock; wait: block until
// granted, else fail at once. Returns 0, or -1 with errno set.
int os_file_lock(int fd, bool exclusive, bool wait);
// Releases the lock on the first byte. Returns 0, or -1 with errno set.
int os_file_unlock(int fd);

// The exclusive whole-file lock that flock(1) and scripts take, which the
// lock above does not see. Fails at once (EWOULDBLOCK) while another holds
// it; released when the descriptor is closed. Returns 0, or -1 with errno.
int os_file_lock_whole(int fd);

// The folder holding the running program (symbolic links resolved), or ""
// when the system does not say.
std::string os_program_dir();

// Loads the shared object at path (and what it links) for the rest of the
// process. Returns its handle, or nullptr with the loader's reason in
// *error.
void *os_library_load(const std::string &path, std::string *error);
// The address of the symbol `name` in a loaded object, or nullptr.
void *os_library_symbol(void *library, const char *name);

#endif  // PLATFORM_OS_H
