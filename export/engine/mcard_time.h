// Times as a person gives and reads them: local clock readings, which the
// night the clocks go back reads twice and the night they go forward
// skips, so that each is taken and shown as one instant.
#ifndef EXPORT_MCARD_TIME_H
#define EXPORT_MCARD_TIME_H

#include <cstdint>
#include <string>

// Parses "YYYY-MM-DD", or "YYYY-MM-DD HH:MM[:SS]" ('T' may stand for the
// blank) in local time, optionally followed by "Z" (UTC) or a UTC offset
// "+HH:MM"/"-HH:MM" that says which instant is meant, into ms since 1970
// UTC. A local time the zone skips, or reads twice without an offset, is
// refused. A day alone means its first instant, and as an end
// (end_bound) the first instant of the next day, so that "--to
// 2024-03-05" takes the whole day. Returns 0, or -1 with *why (when
// given) one sentence that says what is wrong.
int mcard_time_parse(const char *text, bool end_bound, uint64_t *ms, std::string *why = nullptr);

// ms as local time, "YYYY-MM-DD HH:MM:SS", followed by its UTC offset
// ("-05:00") on a day whose clocks go back (and so read an hour twice).
std::string mcard_local_time(uint64_t ms);

// ms as ISO 8601 local time with its offset, "YYYY-MM-DDTHH:MM:SS-05:00".
std::string mcard_iso_time(uint64_t ms);

// ms as ISO 8601 UTC, "YYYY-MM-DDTHH:MM:SSZ".
std::string mcard_utc_time(uint64_t ms);

// ms as the clock track shows it: "YYYY-MM-DD HH:MM:SS +01:00".
std::string mcard_clock_text(uint64_t ms);

#endif  // EXPORT_MCARD_TIME_H
