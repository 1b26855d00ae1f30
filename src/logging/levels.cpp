// Level words, level settings and the terminal colours of the colour level encoders.
#include "logging/levels.hpp"

#include <array>
#include <cctype>

namespace mm::logging {
namespace {

struct LevelNames {
  Level level;
  std::string_view lower;
  std::string_view capital;
  int colour;  // ANSI foreground colour number
};

// Each lookup scans this table in order and the first match wins; entry 1, info, is the fallback
// for both lookups.
constexpr std::array<LevelNames, 7> kLevels{{
    {Level::kDebug, "debug", "DEBUG", 35},
    {Level::kInfo, "info", "INFO", 34},
    {Level::kWarn, "warn", "WARN", 33},
    {Level::kError, "error", "ERROR", 31},
    {Level::kDPanic, "dpanic", "DPANIC", 31},
    {Level::kPanic, "panic", "PANIC", 31},
    {Level::kFatal, "fatal", "FATAL", 31},
}};

const LevelNames& namesOf(Level level) {
  for (const auto& names : kLevels) {
    if (names.level == level) return names;
  }
  // A Level value missing from the table gets info's words and colour.
  return kLevels[1];
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

Level TransportLevel(const config::Zap& zap) {
  // The word is lowercased first, so "WARN" or "Warn" matches "warn"; an empty or unknown word,
  // such as "warning", gives info.
  const std::string word = asciiLower(zap.level);
  for (const auto& names : kLevels) {
    if (names.lower == word) return names.level;
  }
  return Level::kInfo;
}

LevelEncoder ZapEncodeLevel(const config::Zap& zap) {
  // The comparisons are exact and case-sensitive; any other name falls back to plain lowercase.
  if (zap.encode_level == "LowercaseLevelEncoder") return LevelEncoder::kLowercase;
  if (zap.encode_level == "LowercaseColorLevelEncoder") return LevelEncoder::kLowercaseColor;
  if (zap.encode_level == "CapitalLevelEncoder") return LevelEncoder::kCapital;
  if (zap.encode_level == "CapitalColorLevelEncoder") return LevelEncoder::kCapitalColor;
  return LevelEncoder::kLowercase;
}

std::string EncodeLevel(Level level, LevelEncoder encoder) {
  const LevelNames& names = namesOf(level);
  const bool capital = encoder == LevelEncoder::kCapital || encoder == LevelEncoder::kCapitalColor;
  const std::string_view word = capital ? names.capital : names.lower;
  // The plain encoders return the bare word. The colour encoders wrap it in an SGR escape and a
  // reset, so warn becomes ESC[33m, warn, ESC[0m.
  if (encoder == LevelEncoder::kLowercase || encoder == LevelEncoder::kCapital) {
    return std::string(word);
  }
  std::string out = "\x1b[" + std::to_string(names.colour) + "m";
  out.append(word);
  out.append("\x1b[0m");
  return out;
}

}  // namespace mm::logging
