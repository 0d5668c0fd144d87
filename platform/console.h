// What a command-line program needs of its process: requests to stop
// (Ctrl-C, a kill, the terminal closing) and its standard streams.
//
// One implementation per operating system (posix/ here).
#ifndef PLATFORM_CONSOLE_H
#define PLATFORM_CONSOLE_H

#include <cstddef>
#include <cstdio>

// Why the process is asked to stop.
enum os_stop_request { OS_STOP_INTERRUPT, OS_STOP_TERMINATE, OS_STOP_HANGUP };

// Calls handler for every request to stop: Ctrl-C (interrupt), a kill
// (terminate), the terminal closing (hang-up). The handler interrupts
// whatever the process was doing: it may only use lock-free atomics,
// os_console_say and os_exit_now. Returns 0, or -1 with errno set.
using os_stop_handler = void (*)(os_stop_request why);
int os_on_stop_request(os_stop_handler handler);

// Writes len bytes of text to standard error at once, unbuffered; usable
// in a stop handler.
void os_console_say(const char *text, size_t len);

// Ends the process with code at once, without exit handlers; usable in a
// stop handler.
[[noreturn]] void os_exit_now(int code);

// True when standard error is a terminal.
bool os_stderr_is_terminal();

// Gives the caller standard output as a stream of its own and points the
// process's standard output at standard error (rest_to_stderr) or at
// nothing, so that nothing else printed there mixes with what the caller
// prints. Returns null (errno set) when that fails.
FILE *os_take_stdout(bool rest_to_stderr);

#endif  // PLATFORM_CONSOLE_H
