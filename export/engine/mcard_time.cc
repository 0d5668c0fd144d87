#include "export/engine/mcard_time.h"

#include <cctype>
#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/os.h"

namespace {

constexpr int64_t kDay = 86400;

// A clock reading: date and time of day, in no zone.
struct reading {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t days_of(int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The reading's seconds as if it were UTC.
int64_t as_utc(const reading &r) {
  return days_of(r.year, r.month, r.day) * kDay + r.hour * 3600 + r.minute * 60 + r.second;
}

struct tm local_tm(int64_t t) {
  const time_t tt = static_cast<time_t>(t);
  struct tm tm {};
  localtime_r(&tt, &tm);
  return tm;
}

int64_t offset_at(int64_t t) { return local_tm(t).tm_gmtoff; }

// The instants whose local reading is r, earliest first: none where the
// clocks skip it, two where they read it twice.
std::vector<int64_t> instants_of(const reading &r) {
  const int64_t n = as_utc(r);
  std::vector<int64_t> found;
  // Offsets lie within a day of UTC: those in force around n are all.
  for (int64_t probe = n - kDay; probe <= n + kDay; probe += kDay / 4) {
    const int64_t t = n - offset_at(probe);
    const struct tm tm = local_tm(t);
    const bool same = tm.tm_year + 1900 == r.year && tm.tm_mon + 1 == r.month && tm.tm_mday == r.day &&
                      tm.tm_hour == r.hour && tm.tm_min == r.minute && tm.tm_sec == r.second;
    bool seen = false;
    for (int64_t f : found) seen = seen || f == t;
    if (same && !seen) found.push_back(t);
  }
  if (found.size() == 2 && found[1] < found[0]) std::swap(found[0], found[1]);
  return found;
}

// The instant the offset changes between a day before n and a day after.
int64_t change_near(int64_t n) {
  int64_t lo = n - kDay, hi = n + kDay;
  const int64_t before = offset_at(lo);
  while (hi - lo > 1) {
    const int64_t mid = lo + (hi - lo) / 2;
    (offset_at(mid) == before ? lo : hi) = mid;
  }
  return hi;
}

std::string offset_text(int64_t offset) {
  char text[16];
  const int64_t a = offset < 0 ? -offset : offset;
  snprintf(text, sizeof text, "%c%02d:%02d", offset < 0 ? '-' : '+', static_cast<int>(a / 3600),
           static_cast<int>(a / 60 % 60));
  return text;
}

// "HH:MM" of the clock at t with the offset given.
std::string clock_at(int64_t t, int64_t offset) {
  const int64_t s = ((t + offset) % kDay + kDay) % kDay;
  char text[8];
  snprintf(text, sizeof text, "%02d:%02d", static_cast<int>(s / 3600), static_cast<int>(s / 60 % 60));
  return text;
}

// Reads exactly n digits at *p.
bool digits(const char **p, int n, int *value) {
  *value = 0;
  for (int i = 0; i < n; ++i, ++*p) {
    if (!isdigit(static_cast<unsigned char>(**p))) return false;
    *value = *value * 10 + (**p - '0');
  }
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

const char *const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};

// The first instant of the day d (as UTC days) in local time: midnight, or
// when the clocks skip midnight, the instant they jump.
int64_t day_start(int64_t d) {
  reading r;
  const int64_t n = d * kDay;
  const time_t t = static_cast<time_t>(n);
  struct tm tm {};
  gmtime_r(&t, &tm);
  r.year = tm.tm_year + 1900;
  r.month = tm.tm_mon + 1;
  r.day = tm.tm_mday;
  const std::vector<int64_t> at = instants_of(r);
  return at.empty() ? change_near(n) : at[0];
}

int fail(std::string *why, const std::string &text) {
  if (why != nullptr) *why = text;
  return -1;
}

}  // namespace

int mcard_time_parse(const char *text, bool end_bound, uint64_t *ms, std::string *why) {
  if (text == nullptr || ms == nullptr) return fail(why, "No time given.");
  const std::string given = text;
  const std::string form = "'" + given + "' is not a time such as '2024-03-05 14:00' (YYYY-MM-DD[ HH:MM[:SS]]).";
  const char *p = text;
  reading r;
  if (!digits(&p, 4, &r.year) || *p++ != '-' || !digits(&p, 2, &r.month) || *p++ != '-' || !digits(&p, 2, &r.day)) {
    return fail(why, form);
  }
  const bool day_only = *p == '\0';
  bool has_offset = false;
  int64_t offset = 0;
  if (!day_only) {
    if ((*p != ' ' && *p != 'T') || !digits(&++p, 2, &r.hour) || *p++ != ':' || !digits(&p, 2, &r.minute)) {
      return fail(why, form);
    }
    if (*p == ':' && !digits(&++p, 2, &r.second)) return fail(why, form);
    if (*p == 'Z' && p[1] == '\0') {
      has_offset = true;
      ++p;
    } else if (*p == '+' || *p == '-') {
      const int sign = *p++ == '-' ? -1 : 1;
      int h = 0, m = 0;
      if (!digits(&p, 2, &h)) return fail(why, form);
      if (*p == ':') ++p;
      if (!digits(&p, 2, &m) || *p != '\0') return fail(why, form);
      if (h * 60 + m > 14 * 60 || m > 59) return fail(why, "'" + given + "': a UTC offset lies between -14:00 and +14:00.");
      has_offset = true;
      offset = sign * (h * 3600 + m * 60);
    }
    if (*p != '\0') return fail(why, form);
  }
  const std::string date = given.substr(0, 10);
  if (r.month < 1 || r.month > 12) return fail(why, date + ": there is no month " + std::to_string(r.month) + ".");
  if (r.day < 1 || r.day > days_in(r.year, r.month)) {
    return fail(why, date + ": " + kMonths[r.month - 1] + " " + std::to_string(r.year) + " has " +
                         std::to_string(days_in(r.year, r.month)) + " days.");
  }
  if (r.hour > 23) return fail(why, "'" + given + "': there is no hour " + std::to_string(r.hour) + " (00 to 23).");
  if (r.minute > 59 || r.second > 59) {
    return fail(why, "'" + given + "': minutes and seconds run from 00 to 59.");
  }
  int64_t t = 0;
  if (day_only) {
    t = day_start(days_of(r.year, r.month, r.day) + (end_bound ? 1 : 0));
  } else if (has_offset) {
    t = as_utc(r) - offset;
  } else {
    const std::vector<int64_t> at = instants_of(r);
    const std::string zone = os_zone_name();
    if (at.empty()) {
      const int64_t change = change_near(as_utc(r));
      return fail(why, given + " does not exist in " + zone + " (clocks went from " +
                           clock_at(change, offset_at(change - 1)) + " to " + clock_at(change, offset_at(change)) +
                           ").");
    }
    if (at.size() == 2) {
      return fail(why, given + " occurs twice in " + zone + ": give " + given + offset_text(offset_at(at[0])) +
                           " (the first) or " + given + offset_text(offset_at(at[1])) + " (the second).");
    }
    t = at[0];
  }
  if (t < 0) return fail(why, "'" + given + "' is before 1970.");
  *ms = static_cast<uint64_t>(t) * 1000;
  return 0;
}

namespace {

std::string clock_text(const struct tm &tm, char between) {
  char text[64];
  snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, between,
           tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace

std::string mcard_local_time(uint64_t ms) {
  const int64_t t = static_cast<int64_t>(ms / 1000);
  const struct tm tm = local_tm(t);
  // The clock's offset at the day's first and last instant: a day whose
  // clocks go back repeats an hour, and every time of it carries its
  // offset. A change that day only moves these instants within the day.
  const int64_t since = tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  const bool repeats = offset_at(t - since) > offset_at(t + kDay - since - 1);
  const std::string text = clock_text(tm, ' ');
  return repeats ? text + offset_text(tm.tm_gmtoff) : text;
}

std::string mcard_utc_time(uint64_t ms) {
  const time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return clock_text(tm, 'T') + "Z";
}

std::string mcard_iso_time(uint64_t ms) {
  const struct tm tm = local_tm(static_cast<int64_t>(ms / 1000));
  return clock_text(tm, 'T') + offset_text(tm.tm_gmtoff);
}

std::string mcard_clock_text(uint64_t ms) {
  const struct tm tm = local_tm(static_cast<int64_t>(ms / 1000));
  return clock_text(tm, ' ') + " " + offset_text(tm.tm_gmtoff);
}
