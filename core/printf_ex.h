// The process's one diagnostic log.
//
// Messages are filtered per module (one source unit) by a signed level and
// written to standard output or to a series of rotating text files. All
// configuration is read once, from environment variables whose names begin
// with "printf_ex", at the first use:
//   printf_ex_level            default level (first character - '0'), else 2
//   printf_ex                  log path: a directory ending in '/' or '\\', or
//                              directory plus file-name prefix; else stdout
//   printf_ex_switch_time      seconds per file (aligned), default 86400
//   printf_ex_switch_counts    messages per file, default 1048576
//   printf_ex_switch_size      bytes per file, default 268435456
//   printf_ex_file_max_counts  files of this run kept, 0 keeps all
//   printf_ex_level_1 .. _6    lists of module-tag prefixes (any case) that
//                              get that level; the highest match wins
//
// Severities: err = 1, warn = 2, tag = 3. A message is written when its
// module's level is at least its severity.
//
// Lines are written with "\n" ends, also when the message says "\r\n".
// Pointer values ("%p") are written as "-" unless the default level is 3
// or more.
//
// Formats follow printf, plus "%I64u" (an unsigned 64-bit value). Each
// conversion takes an argument of the width it reads on this platform
// ("%ld" a long, "%lu" an unsigned long, "%I64u"/"%llu" 64 bits); the
// PX_* macros check this at compile time.
//
// Thread safety: every function here may be called from any thread.
#ifndef CORE_PRINTF_EX_H
#define CORE_PRINTF_EX_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <ctime>

#include "core/format_check.h"

// A module's level state. Declare one per source unit with
// PRINTF_EX_MODULE(name, "lib.mlib.mcore.file").
struct printf_ex_module {
  std::atomic<int32_t> level;
  std::atomic<int32_t> registered;
  const char *tag;
};

#define PRINTF_EX_MODULE(var, tag_text) \
  static printf_ex_module var{{6}, {0}, tag_text}

// Formats and writes one message; returns the characters written or a
// negative number when formatting fails. Prefer the checked PX_* macros.
int printf_ex(const char *fmt, ...);
// The same with the arguments in ap.
int printf_ex_v(const char *fmt, va_list ap);

// Looks up the level of the module named `tag` and stores it in *level
// (the default level when tag is null); returns 0.
int printf_ex_module_level(const char *tag, std::atomic<int32_t> *level);

// Registers the module on first use; returns its level.
int32_t printf_ex_module_register(printf_ex_module *mod);

// The 29-character timestamp text "YYYY-MM-DD hh:mm:ss.mmm+hh:mm" of the
// time t (seconds since 1970, UTC), or of now when t is 0. The texts of the
// last four distinct times stay valid together, per thread.
const char *printf_ex_time_text(time_t t);

// Converts [start, end) to a 32-bit signed number ("-12", "0x1F", "1.5");
// returns 0, or -1 with *value 0 and a message on an invalid character.
int printf_ex_str_to_num(const char *start, const char *end, int32_t *value);

// Call-site guard: the arguments are evaluated only when the message will
// be written.
#define PX_GUARD(mod, sev) \
  ((mod).level.load(std::memory_order_relaxed) >= (sev) && \
   printf_ex_module_register(&(mod)) >= (sev))

// Writes FMT with its arguments, checked at compile time, without guard.
#define PX_PRINT(FMT, ...) \
  ::printf_ex_checked(PX_FORMAT(FMT), ##__VA_ARGS__)

// Core-library shape: FMT ends in "%s:%d\r\n"; unit and line are appended.
#define PX_CORE(mod, sev, unit, FMT, ...)                       \
  do {                                                          \
    if (PX_GUARD(mod, sev))                                     \
      PX_PRINT(FMT, ##__VA_ARGS__, unit, static_cast<int>(__LINE__)); \
  } while (0)

// Timestamped shape: FMT begins with "[%s]" and ends in "%s:%d\r\n" (or
// "%s:%d\n"); the timestamp text is prepended, unit and line appended.
#define PX_STAMP(mod, sev, unit, FMT, ...)                              \
  do {                                                                  \
    if (PX_GUARD(mod, sev))                                             \
      PX_PRINT(FMT, ::printf_ex_time_text(0), ##__VA_ARGS__, unit,      \
               static_cast<int>(__LINE__));                             \
  } while (0)

enum { PX_ERR = 1, PX_WARN = 2, PX_TAG = 3 };

template <class Fmt, class... Args>
inline int printf_ex_checked(Fmt, Args... args) {
  static_assert(px_format::check<Args...>(Fmt::text()),
                "log format does not match its arguments");
  return printf_ex(Fmt::text(), args...);
}

#endif  // CORE_PRINTF_EX_H
