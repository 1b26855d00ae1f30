// Level settings (level, encode-level) and the level words of the four level encoders.
#include "logging/levels.hpp"

#include <string>

#include <gtest/gtest.h>

namespace mm::logging {
namespace {

// Builds a config with only the two level strings set; every other setting keeps its default.
config::Zap zapWith(std::string level, std::string encode_level) {
  config::Zap zap;
  zap.level = std::move(level);
  zap.encode_level = std::move(encode_level);
  return zap;
}

TEST(TransportLevelTest, LooksUpTheLowerCasedWordAndDefaultsToInfo) {
  // The word is matched case-insensitively but not trimmed: unknown words, the empty string,
  // "warning" and " error" all fall back to info.
  const struct {
    const char* word;
    Level expected;
  } rows[] = {
      {"debug", Level::kDebug},   {"info", Level::kInfo},       {"warn", Level::kWarn},
      {"error", Level::kError},   {"dpanic", Level::kDPanic},   {"panic", Level::kPanic},
      {"fatal", Level::kFatal},   {"ERROR", Level::kError},     {"Debug", Level::kDebug},
      {"DPanic", Level::kDPanic}, {"verbose", Level::kInfo},    {"", Level::kInfo},
      {"warning", Level::kInfo},  {" error", Level::kInfo},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("level: \"") + row.word + "\"");
    EXPECT_EQ(TransportLevel(zapWith(row.word, "")), row.expected);
  }
}

TEST(ZapEncodeLevelTest, MatchesExactlyAndDefaultsToLowercase) {
  // The encoder name must match exactly, case included; any other spelling or an empty string
  // falls back to the lowercase encoder.
  const struct {
    const char* name;
    LevelEncoder expected;
  } rows[] = {
      {"LowercaseLevelEncoder", LevelEncoder::kLowercase},
      {"LowercaseColorLevelEncoder", LevelEncoder::kLowercaseColor},
      {"CapitalLevelEncoder", LevelEncoder::kCapital},
      {"CapitalColorLevelEncoder", LevelEncoder::kCapitalColor},
      {"capitalLevelEncoder", LevelEncoder::kLowercase},
      {"CAPITALCOLORLEVELENCODER", LevelEncoder::kLowercase},
      {"CapitalColour", LevelEncoder::kLowercase},
      {"", LevelEncoder::kLowercase},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("encode-level: \"") + row.name + "\"");
    EXPECT_EQ(ZapEncodeLevel(zapWith("", row.name)), row.expected);
  }
}

TEST(EncodeLevelTest, WritesEveryLevelWithEveryEncoder) {
  const struct {
    // The colour code is the ANSI SGR number: debug 35, info 34, warn 33, and 31 for error and
    // every level above it.
    Level level;
    const char* lower;
    const char* capital;
    const char* colour;
  } rows[] = {
      {Level::kDebug, "debug", "DEBUG", "35"}, {Level::kInfo, "info", "INFO", "34"},
      {Level::kWarn, "warn", "WARN", "33"},    {Level::kError, "error", "ERROR", "31"},
      {Level::kDPanic, "dpanic", "DPANIC", "31"}, {Level::kPanic, "panic", "PANIC", "31"},
      {Level::kFatal, "fatal", "FATAL", "31"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.lower);
    // A colour encoder wraps the same word the plain encoder writes in ESC[<code>m ... ESC[0m.
    const std::string open = std::string("\x1b[") + row.colour + "m";
    EXPECT_EQ(EncodeLevel(row.level, LevelEncoder::kLowercase), row.lower);
    EXPECT_EQ(EncodeLevel(row.level, LevelEncoder::kCapital), row.capital);
    EXPECT_EQ(EncodeLevel(row.level, LevelEncoder::kLowercaseColor),
              open + row.lower + "\x1b[0m");
    EXPECT_EQ(EncodeLevel(row.level, LevelEncoder::kCapitalColor),
              open + row.capital + "\x1b[0m");
  }
}

}  // namespace
}  // namespace mm::logging
