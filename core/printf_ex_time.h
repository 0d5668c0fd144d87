// Internal: the timestamp text of the log, separated from the clock so that
// any instant and zone can be rendered.
#ifndef CORE_PRINTF_EX_TIME_H
#define CORE_PRINTF_EX_TIME_H

#include <cstdint>

// Writes the 29-character text of the UTC instant `ms` (milliseconds since
// 1970) with the zone offset `sign` and `magnitude` minutes, plus a
// terminating zero, into buf (at least 30 bytes).
void printf_ex_time_format(char *buf, int64_t ms, char sign, int32_t magnitude);

// The offset shown for a standard-time bias (UTC = local + bias): '+' when
// the bias is negative, '-' otherwise.
inline char printf_ex_bias_sign(int32_t bias) { return bias < 0 ? '+' : '-'; }
inline int32_t printf_ex_bias_magnitude(int32_t bias) { return bias < 0 ? -bias : bias; }

#endif  // CORE_PRINTF_EX_TIME_H
