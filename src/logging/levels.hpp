// The two level settings of the logging configuration (level, encode-level) and the level words
// that the entry layouts write.
#pragma once

#include <string>
#include <string_view>

#include "config/server_config.hpp"
#include "logging/logger.hpp"

namespace mm::logging {

// How a level is written in an entry.
enum class LevelEncoder { kLowercase, kLowercaseColor, kCapital, kCapitalColor };

// The lowest level written: the level setting, lower-cased, looked up among "debug", "info",
// "warn", "error", "dpanic", "panic" and "fatal"; info for any other word, the empty one included.
Level TransportLevel(const config::Zap& zap);

// The level encoder named by encode-level (exact, case-sensitive match); lower-case words for any
// other name.
LevelEncoder ZapEncodeLevel(const config::Zap& zap);

// The level's word ("info", "ERROR", ...). The colour encoders wrap it as ESC "[" N "m" word
// ESC "[0m" with N = 35 for debug, 34 info, 33 warn and 31 for error and above.
std::string EncodeLevel(Level level, LevelEncoder encoder);

}  // namespace mm::logging
