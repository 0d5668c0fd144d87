/*
 * Writes log messages to stdout or to a series of files, and works out the log level of each
 * module. The logger is created and configured from environment variables on first use, then
 * shared by all threads. printf_ex passes its arguments to printf_ex_v, which adapts the format,
 * opens a new file when time, message count or size calls for it, then writes, flushes and counts
 * under the lock. Levels take another path: the first registration matches the module's tag
 * against the configured lists and keeps the result in the module.
 */
#include "core/printf_ex.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/printf_ex_time.h"
#include "platform/fs.h"
#include "platform/os.h"

PRINTF_EX_MODULE(px_self, "lib.mlib.mcore.printf_ex");

namespace {

constexpr size_t kPathMax = 1024;

// lock guards the stream and the counters. The settings are written only by configure, before
// get_logger first returns, so printf_ex_module_level reads them without it.
struct logger {
  std::recursive_mutex lock;
  bool initialising = false;
  FILE *stream = nullptr;
  std::string path;  // configured path; file names are appended to it
  bool has_path = false;
  bool path_is_dir = false;
  int64_t switch_time = 86400;
  int64_t switch_counts = 1048576;
  int64_t switch_size = 268435456;
  int64_t file_max_counts = 0;
  time_t next_switch = 0;
  int64_t msgs_since_switch = 0;
  int64_t bytes_since_switch = 0;
  long total_msgs = 0;
  // Names of the files opened by this process, one slot for each file to keep; empty when no limit
  // is set.
  std::vector<std::string> ring;
  size_t ring_next = 0;
  int32_t default_level = 2;
  std::string level_lists[6];  // printf_ex_level_1 .. _6
};

std::once_flag g_once;
logger *g_log = nullptr;

int32_t numeric_setting(const char *name, int32_t fallback) {
  const char *text = getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  int32_t value = 0;
  // Zero counts as not set, so "0" gives the fallback and does not turn a limit off.
  if (printf_ex_str_to_num(text, text + strlen(text), &value) != 0 || value == 0) return fallback;
  return value;
}

// Seconds, minutes and hours are cut as far as the switch period allows,
// so files start at whole minutes, hours or days of local time.
time_t aligned(time_t now, int64_t switch_time) {
  // With a period of 3600, 14:37:25 becomes 14:00:00: seconds and minutes are cut, the hour is
  // not, as 3600 is below 43200. tm_isdst = -1 lets mktime work out daylight saving for the cut
  // time.
  tm local{};
  localtime_r(&now, &local);
  if (switch_time > 30) local.tm_sec = 0;
  if (switch_time > 1800) local.tm_min = 0;
  if (switch_time > 43200) local.tm_hour = 0;
  local.tm_isdst = -1;
  return mktime(&local);
}

void configure(logger *lg) {
  const time_t now = time(nullptr);
  std::lock_guard<std::recursive_mutex> hold(lg->lock);
  lg->initialising = true;

  const char *level = getenv("printf_ex_level");
  // Only the first character is used: "3" gives 3.
  if (level != nullptr && *level != '\0') lg->default_level = *level - '0';

  const char *path = getenv("printf_ex");
  if (path != nullptr && *path != '\0') {
    for (size_t i = 0; path[i] != '\0' && i < kPathMax; ++i) {
      // Each '/' makes the directory named so far: /var/log/x creates /var and /var/log, and x
      // stays as the start of the file names. A leading '/', one after ':' and a repeated one add
      // no directory name, so they are passed over.
      if (path[i] == '/' && i > 0 && path[i - 1] != ':' && path[i - 1] != '/') {
        // An existing directory is fine.
        const int dir = os_fs_make_dir(OS_FS_CWD, lg->path.c_str(), 0777, nullptr);
        if (dir >= 0) os_fs_close(dir);
      }
      lg->path.push_back(path[i]);
    }
    lg->has_path = true;
    lg->path_is_dir = lg->path.back() == '/';
  }

  lg->switch_counts = numeric_setting("printf_ex_switch_counts", 1048576);
  lg->switch_size = numeric_setting("printf_ex_switch_size", 268435456);
  lg->switch_time = numeric_setting("printf_ex_switch_time", 86400);
  lg->file_max_counts = numeric_setting("printf_ex_file_max_counts", 0);
  if (lg->file_max_counts > 0) lg->ring.resize(static_cast<size_t>(lg->file_max_counts));

  static const char *const kLists[6] = {"printf_ex_level_1", "printf_ex_level_2", "printf_ex_level_3",
                                        "printf_ex_level_4", "printf_ex_level_5", "printf_ex_level_6"};
  for (int i = 0; i < 6; ++i) {
    const char *list = getenv(kLists[i]);
    if (list != nullptr) lg->level_lists[i] = list;
  }

  // Not advanced by switch_time: the first message always opens a file.
  lg->next_switch = aligned(now, lg->switch_time);
  lg->initialising = false;
}

logger *get_logger() {
  std::call_once(g_once, [] {
    g_log = new logger();  // lives until the process ends
    configure(g_log);
  });
  return g_log;
}

bool token_matches(const std::string &token, const char *tag) {
  // A token matches as a prefix, ignoring case: lib.mlib covers lib.mlib.mcore.json. An empty
  // token, as between two separators, would fit any tag, so it is refused.
  if (token.empty() || strlen(tag) < token.size()) return false;
  return strncasecmp(tag, token.c_str(), token.size()) == 0;
}

bool list_matches(const std::string &list, const char *tag) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t end = list.find_first_of(",; \t", start);
    if (end == std::string::npos) end = list.size();
    if (token_matches(list.substr(start, end - start), tag)) return true;
    start = end + 1;
  }
  return false;
}

// The caller holds the lock. The running message count in the name keeps two files opened in the
// same second apart.
void open_next_file(logger *lg, time_t now) {
  tm local{};
  localtime_r(&now, &local);
  char name[96];
  snprintf(name, sizeof name, "%s-%04d%02d%02d%02d%02d%02d-%ld.txt", lg->path_is_dir ? "printf_ex" : "",
           local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
           lg->total_msgs);
  const std::string full = lg->path + name;
  if (lg->stream != nullptr && lg->stream != stdout) fclose(lg->stream);
  // Appended to, never truncated, and never through a link someone planted.
  const int fd = os_fs_open_append(OS_FS_CWD, full.c_str(), 0644);
  // If either step fails, stream is null; printf_ex_v then falls back to stdout and, since it
  // skips switching for stdout, stays there.
  lg->stream = fd >= 0 ? fdopen(fd, "a") : nullptr;
  if (fd >= 0 && lg->stream == nullptr) os_fs_close(fd);
  lg->msgs_since_switch = 0;
  lg->bytes_since_switch = 0;
  lg->next_switch = aligned(now, lg->switch_time) + lg->switch_time;
  if (!lg->ring.empty()) {
    // The slot holds the name from ring.size() switches ago. With a limit of 3, the fourth file
    // removes the first. Files from earlier runs are not in the ring and stay.
    std::string &slot = lg->ring[lg->ring_next];
    if (!slot.empty()) os_fs_remove(OS_FS_CWD, slot.c_str(), false);
    slot = full;
    lg->ring_next = (lg->ring_next + 1) % lg->ring.size();
  }
}

// "%I64u" means an unsigned 64-bit value; glibc would read 'I' as a flag.
std::string native_format(const char *fmt) {
  std::string out;
  for (const char *p = fmt; *p != '\0'; ++p) {
    out.push_back(*p);
    // Copies %% as a pair, so that its second '%' is not taken for the start of a conversion.
    if (*p == '%' && p[1] == '%') {
      out.push_back(*++p);
      continue;
    }
    if (*p != '%') continue;
    for (++p; *p != '\0' && strchr("-+ #0123456789.*", *p) != nullptr; ++p) out.push_back(*p);
    // %5I64u becomes %5llu. Both branches leave p on the last byte dealt with, because the loop
    // steps on by one.
    if (p[0] == 'I' && p[1] == '6' && p[2] == '4') {
      out += "ll";
      p += 2;
    } else {
      --p;
    }
  }
  return out;
}

// Appends one conversion spec (with its '*' values) applied to value.
template <class T>
void append_one(std::string *out, const std::string &spec, const int *stars, int nstars, T value) {
  char buf[256];
  int n = 0;
  if (nstars == 0) n = snprintf(buf, sizeof buf, spec.c_str(), value);
  if (nstars == 1) n = snprintf(buf, sizeof buf, spec.c_str(), stars[0], value);
  if (nstars == 2) n = snprintf(buf, sizeof buf, spec.c_str(), stars[0], stars[1], value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof buf) {
    out->append(buf, static_cast<size_t>(n));
    return;
  }
  // The text did not fit in buf with its terminating zero; n is its full length, so a second pass
  // into n + 1 bytes holds it.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  if (nstars == 0) snprintf(&big[0], big.size(), spec.c_str(), value);
  if (nstars == 1) snprintf(&big[0], big.size(), spec.c_str(), stars[0], value);
  if (nstars == 2) snprintf(&big[0], big.size(), spec.c_str(), stars[0], stars[1], value);
  out->append(big, 0, static_cast<size_t>(n));
}

// The message with every pointer value written as "-": addresses say
// nothing to a reader of the log and tell an attacker where things are.
// fmt is in the native form (no "%I64u").
std::string format_without_pointers(const char *fmt, va_list ap) {
  std::string out;
  for (const char *p = fmt; *p != '\0';) {
    if (*p != '%') {
      out.push_back(*p++);
      continue;
    }
    if (p[1] == '%') {
      out.push_back('%');
      p += 2;
      continue;
    }
    std::string spec = "%";
    int stars[2] = {0, 0};
    int nstars = 0;
    for (++p; *p != '\0' && strchr("-+ #0123456789.*", *p) != nullptr; ++p) {
      // The '*' arguments come before the value in the list, so they are taken here, in order.
      if (*p == '*' && nstars < 2) stars[nstars++] = va_arg(ap, int);
      spec.push_back(*p);
    }
    std::string length;
    for (; *p != '\0' && strchr("hlLqjzt", *p) != nullptr; ++p) length.push_back(*p);
    const char conv = *p;
    if (conv == '\0') break;
    ++p;
    spec += length;
    spec.push_back(conv);
    const bool wide = length == "ll" || length == "j" || length == "q";
    const bool lng = length == "l" || length == "z" || length == "t";
    switch (conv) {
      case 'p':
        // The pointer must still be taken from ap, or the arguments after it would be read from
        // the wrong place.
        va_arg(ap, void *);
        out.push_back('-');
        break;
      case 'd':
      case 'i':
        // Types shorter than int arrive as int, so h and hh need no case of their own.
        if (wide) append_one(&out, spec, stars, nstars, va_arg(ap, long long));
        else if (lng) append_one(&out, spec, stars, nstars, va_arg(ap, long));
        else append_one(&out, spec, stars, nstars, va_arg(ap, int));
        break;
      case 'u':
      case 'x':
      case 'X':
      case 'o':
        if (wide) append_one(&out, spec, stars, nstars, va_arg(ap, unsigned long long));
        else if (lng) append_one(&out, spec, stars, nstars, va_arg(ap, unsigned long));
        else append_one(&out, spec, stars, nstars, va_arg(ap, unsigned));
        break;
      case 'c':
        append_one(&out, spec, stars, nstars, va_arg(ap, int));
        break;
      case 's':
        append_one(&out, spec, stars, nstars, va_arg(ap, const char *));
        break;
      case 'f':
      case 'e':
      case 'g':
      case 'E':
      case 'G':
        append_one(&out, spec, stars, nstars, va_arg(ap, double));
        break;
      default:
        out += spec;  // not a conversion the checked macros let through
        break;
    }
  }
  return out;
}

}  // namespace

int printf_ex_v(const char *fmt, va_list ap) {
  const time_t now = time(nullptr);
  logger *lg = get_logger();
  std::string native = strstr(fmt, "I64") != nullptr ? native_format(fmt) : std::string();
  // Lines end in "\n" here, whatever the message was written with.
  const size_t fmt_len = strlen(fmt);
  if (fmt_len >= 2 && strcmp(fmt + fmt_len - 2, "\r\n") == 0) {
    if (native.empty()) native = fmt;
    // Drops just the '\r', which is the second byte from the end.
    native.erase(native.size() - 2, 1);
  }
  const char *use = native.empty() ? fmt : native.c_str();

  std::lock_guard<std::recursive_mutex> hold(lg->lock);
  FILE *out = lg->stream;
  if (lg->initialising) {
    // Configuration problems are reported before any file may be opened.
    out = stdout;
  } else {
    // Any one of the three limits is enough. The counters do not yet include this message, so a
    // file may pass its size limit by the length of its last message.
    const bool due = lg->next_switch <= now || lg->msgs_since_switch >= lg->switch_counts ||
                     lg->bytes_since_switch >= lg->switch_size;
    if (due && lg->stream != stdout && lg->has_path) open_next_file(lg, now);
    if (lg->stream == nullptr) lg->stream = stdout;
    out = lg->stream;
  }

  int written = 0;
  // Only one branch runs, since ap can be read through just once.
  if (lg->default_level < PX_TAG && strstr(use, "%p") != nullptr) {
    const std::string text = format_without_pointers(use, ap);
    written = fputs(text.c_str(), out) < 0 ? -1 : static_cast<int>(text.size());
  } else {
    written = vfprintf(out, use, ap);
  }
  // Flushed after each message, so that what was logged is not left in the stream's buffer if the
  // process stops abruptly.
  fflush(out);

  ++lg->total_msgs;
  if (!lg->initialising) {
    ++lg->msgs_since_switch;
    // A failed write counts as a message but adds no bytes.
    if (written >= 0) lg->bytes_since_switch += written;
  }
  return written;
}

int printf_ex(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  const int written = printf_ex_v(fmt, ap);
  va_end(ap);
  return written;
}

int printf_ex_module_level(const char *tag, std::atomic<int32_t> *level) {
  logger *lg = get_logger();
  int32_t found = lg->default_level;
  if (tag != nullptr) {
    // Searches from the highest level down, so a tag found in both list 2 and list 5 gets 5.
    for (int i = 5; i >= 0; --i) {
      if (list_matches(lg->level_lists[i], tag)) {
        found = i + 1;
        break;
      }
    }
  }
  level->store(found, std::memory_order_relaxed);
  return 0;
}

int32_t printf_ex_module_register(printf_ex_module *mod) {
  // exchange lets just one caller do the lookup; later calls simply read the stored level.
  if (mod->registered.exchange(1, std::memory_order_relaxed) == 0) {
    printf_ex_module_level(mod->tag, &mod->level);
  }
  return mod->level.load(std::memory_order_relaxed);
}

// end is one past the last character. "0x1F" gives 31, "-12.7" gives -12 because decimal reading
// stops at '.', and an empty range gives 0. On failure *value is set to 0.
int printf_ex_str_to_num(const char *start, const char *end, int32_t *value) {
  uint32_t acc = 0;
  bool negative = false;
  const char *p = start;
  if (p < end && *p == '-') {
    negative = true;
    ++p;
  }
  const bool hex = end - p >= 3 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X');
  if (hex) {
    for (p += 2; p < end; ++p) {
      const char c = *p;
      uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        digit = static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        digit = static_cast<uint32_t>(c - 'A' + 10);
      } else {
        *value = 0;
        const std::string rest(p, end);
        PX_CORE(px_self, PX_ERR, "printf_ex",
                "err: convert hex string to number meet invalid number string[%10s]. %s:%d\r\n", rest.c_str());
        return -1;
      }
      acc = acc * 16 + digit;
    }
  } else {
    for (; p < end; ++p) {
      const char c = *p;
      if (c == '.') break;
      if (c < '0' || c > '9') {
        *value = 0;
        const std::string rest(p, end);
        PX_CORE(px_self, PX_ERR, "printf_ex",
                "err: convert dec string to number meet invalid number string[%10s]. %s:%d\r\n", rest.c_str());
        return -1;
      }
      acc = acc * 10 + static_cast<uint32_t>(c - '0');
    }
  }
  // Wraps like the 32-bit accumulator it models; no overflow check.
  *value = static_cast<int32_t>(negative ? 0u - acc : acc);
  return 0;
}

// Returns a text in one of four buffers of the calling thread, used in turn, so a result stays
// valid through the next three new texts on that thread. t == 0 means now; it also refreshes the
// offset, which other times then reuse.
const char *printf_ex_time_text(time_t t) {
  struct cache {
    char buffers[4][32];
    int next = 0;
    int64_t last_ms = -1;
    const char *last = nullptr;
  };
  thread_local cache c;
  // Offset of the last clock reading; "+00:00" until there is one.
  static std::atomic<int32_t> remembered_sign{'+'};
  static std::atomic<int32_t> remembered_magnitude{0};

  int64_t ms;
  if (t == 0) {
    ms = os_clock_utc_ms();
    const int32_t bias = os_zone_bias_minutes();
    remembered_sign.store(printf_ex_bias_sign(bias), std::memory_order_relaxed);
    remembered_magnitude.store(printf_ex_bias_magnitude(bias), std::memory_order_relaxed);
  } else {
    ms = static_cast<int64_t>(t) * 1000;
  }
  // The same millisecond as last time gives the same buffer again and uses up no other.
  if (ms == c.last_ms && c.last != nullptr) return c.last;
  char *buf = c.buffers[c.next];
  c.next = (c.next + 1) % 4;
  printf_ex_time_format(buf, ms, static_cast<char>(remembered_sign.load(std::memory_order_relaxed)),
                        remembered_magnitude.load(std::memory_order_relaxed));
  c.last_ms = ms;
  c.last = buf;
  return buf;
}
