/*
 * Splits the instant into whole seconds and a millisecond remainder, lays both out as UTC fields
 * and appends the offset as text only, without shifting the clock fields by it.
 */
#include "core/printf_ex_time.h"

#include <cstdio>
#include <cstring>
#include <ctime>

void printf_ex_time_format(char *buf, int64_t ms, char sign, int32_t magnitude) {
  const time_t secs = static_cast<time_t>(ms / 1000);
  tm utc{};
  gmtime_r(&secs, &utc);
  char text[96];  // room for any field width the compiler can imagine
  snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d%c%02d:%02d", utc.tm_year + 1900, utc.tm_mon + 1,
           utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, static_cast<int>(ms % 1000), sign,
           static_cast<int>(magnitude / 60), static_cast<int>(magnitude % 60));
  memcpy(buf, text, 29);
  buf[29] = '\0';
}
