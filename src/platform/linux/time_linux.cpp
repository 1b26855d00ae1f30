// Linux: calendar conversions with localtime_r/gmtime_r (TZ and /etc/localtime apply).
#include "platform/time.hpp"

namespace mm::platform {

std::tm LocalTime(std::time_t t) {
  std::tm out{};
  ::localtime_r(&t, &out);
  return out;
}

std::tm UtcTime(std::time_t t) {
  std::tm out{};
  ::gmtime_r(&t, &out);
  return out;
}

long UtcOffsetSeconds(std::time_t t) { return LocalTime(t).tm_gmtoff; }

}  // namespace mm::platform
