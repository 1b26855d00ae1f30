// The build's version text, kept in its own translation unit (see version.cpp).
#include "common/build_info.hpp"

namespace mm {

extern const char kVersionText[];
const char kVersionText[] = "movrik-manage_v" MM_VERSION_NUMBER "_" MM_BUILD_TIME;

}  // namespace mm
