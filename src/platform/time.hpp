// Calendar conversions in the host's time zone.
// Platform specific code is in linux/time_linux.cpp and win/time_win.cpp.
#pragma once

#include <ctime>

namespace mm::platform {

// Broken-down local time of `t`, following the host's time-zone rules (TZ on Linux).
std::tm LocalTime(std::time_t t);
// Broken-down UTC time of `t`.
std::tm UtcTime(std::time_t t);
// Offset of local time from UTC at `t`, in seconds east of Greenwich.
long UtcOffsetSeconds(std::time_t t);

}  // namespace mm::platform
