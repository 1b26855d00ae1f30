// The console and JSON entry layouts on exact bytes, the time stamp, the caller's short form and
// the JSON string escaping.
#include "logging/encoder.hpp"

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/time.hpp"

namespace mm::logging {
namespace {

// 2025-03-10T01:39:08.123Z
constexpr long long kEntryMillis = 1741570748123;
// Captured at namespace scope, so its line stays fixed. The layout rows expect the caller as
// "logging/encoder_test.cpp:" plus this line, which means only the last directory and the file
// name are kept.
const SourceLocation kCallSite = SourceLocation::current();

// The expected stamp, computed independently of the host's time zone.
std::string localStamp(long long unix_millis) {
  // Floor division, so negative times land on the earlier second. For -1 ms, (-1 - 999) / 1000 =
  // -1 second, and the millisecond field below is -1 - (-1000) = 999. Plain truncation would give
  // second 0 and a millisecond field of -1.
  const long long seconds = unix_millis >= 0 ? unix_millis / 1000 : (unix_millis - 999) / 1000;
  // The conversion uses the host's zone, as the encoder does, so the expected stamp matches on any
  // host.
  const std::tm t = platform::LocalTime(static_cast<std::time_t>(seconds));
  char text[48];
  // Produces the 23-character "YYYY-MM-DD HH:MM:SS.mmm" form, which fits easily in the 48-byte
  // buffer.
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(unix_millis - seconds * 1000));
  return text;
}

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text (pos + to.size()), so a replacement that itself
  // contains `from` is never expanded again and the loop ends.
  for (auto pos = text.find(from); pos != std::string::npos;
       pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

TEST(CustomTimeEncoderTest, WritesThePrefixThenTheLocalTimeWithMilliseconds) {
  EXPECT_EQ(CustomTimeEncoder("[movrik-manage]", kEntryMillis),
            "[movrik-manage]" + localStamp(kEntryMillis));
  // With 877 ms added, 123 becomes 1000, so the stamp must carry into the next second and show
  // .000; the empty prefix adds nothing.
  EXPECT_EQ(CustomTimeEncoder("", kEntryMillis + 877), localStamp(kEntryMillis + 877));
  // One millisecond before the epoch checks the floored path of localStamp.
  EXPECT_EQ(CustomTimeEncoder("p ", -1), "p " + localStamp(-1));
  // The literal bytes can only be checked where the host offset is zero; elsewhere the hour
  // differs.
  if (platform::UtcOffsetSeconds(kEntryMillis / 1000) == 0) {
    EXPECT_EQ(CustomTimeEncoder("[movrik-manage]", kEntryMillis),
              "[movrik-manage]2025-03-10 01:39:08.123");
  }
}

TEST(CallerShortFormTest, KeepsTheLastDirectoryAndTheFileName) {
  // Both '\\' and '/' count as separators and the result always uses '/'. A root-level "/zap.cpp"
  // keeps its slash, and a bare name stays as it is.
  const struct {
    const char* file;
    const char* expected;
  } rows[] = {
      {"/work/main/src/console/movrik_handlers.cpp", "console/movrik_handlers.cpp:42"},
      {"src/zap.cpp", "src/zap.cpp:42"},
      {"zap.cpp", "zap.cpp:42"},
      {"/zap.cpp", "/zap.cpp:42"},
      {"C:\\build\\src\\server\\routes.cpp", "server/routes.cpp:42"},
      {"C:/build/src\\server/routes.cpp", "server/routes.cpp:42"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file);
    EXPECT_EQ(CallerShortForm(row.file, 42), row.expected);
  }
}

TEST(AppendJsonStringTest, EscapesLikeTheStructuredLogger) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
  } rows[] = {
      {"plain", "exit status 1", "exit status 1"},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"named controls", "a\nb\rc\td", "a\\nb\\rc\\td"},
      {"other controls", std::string("\0\x01\x08\x0c\x1b\x1f", 6),
       "\\u0000\\u0001\\u0008\\u000c\\u001b\\u001f"},
      {"delete and html", "\x7f<a href='x'>&amp;</a>/", "\x7f<a href='x'>&amp;</a>/"},
      {"utf-8", "采集服务 é €", "采集服务 é €"},
      {"four-byte utf-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"replacement character kept", "\xef\xbf\xbd", "\xef\xbf\xbd"},
      {"stray bytes", "a\xff\x80z", "a\\ufffd\\ufffdz"},
      {"truncated at end", "\xe4\xb8", "\\ufffd\\ufffd"},
      {"truncated before ascii", "\xe4\xb8x", "\\ufffd\\ufffdx"},
      {"overlong", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"overlong three bytes", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The "x" seed checks that the escaper appends to `out` rather than overwriting it.
    std::string out = "x";
    AppendJsonString(out, row.text);
    EXPECT_EQ(out, "x" + row.expected);
  }
}

TEST(GetEncoderConfigTest, OnlyLowerCaseJsonSelectsJsonLines) {
  config::Zap zap;
  zap.prefix = "[movrik-manage]";
  zap.show_line = true;
  zap.encode_level = "CapitalLevelEncoder";
  // Only the exact lower-case "json" selects JSON lines; any other spelling, "console" or empty
  // gives the console layout, while the other settings are copied unchanged.
  for (const char* format : {"json", "JSON", "Json", "console", ""}) {
    SCOPED_TRACE(format);
    zap.format = format;
    const EncoderSettings settings = GetEncoderConfig(zap);
    EXPECT_EQ(settings.json, std::string(format) == "json");
    EXPECT_EQ(settings.time_prefix, "[movrik-manage]");
    EXPECT_TRUE(settings.show_caller);
    EXPECT_EQ(settings.level_encoder, LevelEncoder::kCapital);
  }
  zap.show_line = false;
  // The caller is shown only when show_line is set.
  EXPECT_FALSE(GetEncoderConfig(zap).show_caller);
}

// One layout case; in `expected`, {T} stands for the local stamp and {C} for the caller.
struct LayoutRow {
  const char* name;
  bool json;
  LevelEncoder encoder;
  const char* prefix;
  bool caller;
  Level level;
  const char* message;
  // The fields are encoded in vector order; Entry points at this vector, so the row must outlive
  // the encoding.
  std::vector<Field> fields;
  const char* expected;
};

// Gives gtest the row name for failure messages instead of a raw byte dump of the struct.
void PrintTo(const LayoutRow& row, std::ostream* os) { *os << row.name; }

class LayoutTest : public testing::TestWithParam<LayoutRow> {};

TEST_P(LayoutTest, EncodesExactBytes) {
  const LayoutRow& row = GetParam();
  Entry entry;
  entry.level = row.level;
  entry.message = row.message;
  // Entry stores a pointer to the field list; the rows live in the static kLayoutRows array, so
  // the pointer stays valid throughout the call.
  entry.fields = &row.fields;
  entry.caller = kCallSite;
  entry.unix_millis = kEntryMillis;
  EncoderSettings settings;
  settings.json = row.json;
  settings.level_encoder = row.encoder;
  settings.time_prefix = row.prefix;
  settings.show_caller = row.caller;

  // The stamp and caller depend on the host zone and on this file's line, so they are filled in at
  // run time rather than written into the rows.
  std::string expected = replaceAll(row.expected, "{T}", localStamp(kEntryMillis));
  expected = replaceAll(expected, "{C}",
                        "logging/encoder_test.cpp:" + std::to_string(kCallSite.line()));
  EXPECT_EQ(EncodeEntry(entry, settings), expected);
}

const LayoutRow kLayoutRows[] = {
    {"ConsolePlain", false, LevelEncoder::kLowercase, "[movrik-manage]", false, Level::kInfo,
     "启动采集服务成功", {}, "[movrik-manage]{T}\tinfo\t启动采集服务成功\n"},
    {"ConsoleCallerAndField", false, LevelEncoder::kLowercase, "[movrik-manage]", true,
     Level::kError, "启动采集服务失败", {{"error", "exit status 1"}},
     "[movrik-manage]{T}\terror\t{C}\t启动采集服务失败\t{\"error\": \"exit status 1\"}\n"},
    {"ConsoleFieldsEscapedAndSpaced", false, LevelEncoder::kCapital, "", false, Level::kError,
     "m", {{"error", "a\"b\\c\nd"}, {"k<>&", "中\x01\xff"}},
     "{T}\tERROR\tm\t{\"error\": \"a\\\"b\\\\c\\nd\", \"k<>&\": \"中\\u0001\\ufffd\"}\n"},
    {"ConsoleMessageRaw", false, LevelEncoder::kLowercase, "[p]", false, Level::kInfo,
     "line1\nsaid \"hi\"\t\x01\xff", {}, "[p]{T}\tinfo\tline1\nsaid \"hi\"\t\x01\xff\n"},
    {"ConsoleLowercaseColour", false, LevelEncoder::kLowercaseColor, "[p]", false,
     Level::kInfo, "m", {}, "[p]{T}\t\x1b[34minfo\x1b[0m\tm\n"},
    {"ConsoleCapitalColourWithCaller", false, LevelEncoder::kCapitalColor, "[p]", true,
     Level::kWarn, "m", {}, "[p]{T}\t\x1b[33mWARN\x1b[0m\t{C}\tm\n"},
    {"JsonPlain", true, LevelEncoder::kLowercase, "[movrik-manage]", false, Level::kInfo,
     "启动采集服务成功", {},
     "{\"level\":\"info\",\"time\":\"[movrik-manage]{T}\",\"message\":\"启动采集服务成功\"}\n"},
    {"JsonCallerAndField", true, LevelEncoder::kLowercase, "[movrik-manage]", true,
     Level::kError, "启动采集服务失败", {{"error", "exit status 1"}},
     "{\"level\":\"error\",\"time\":\"[movrik-manage]{T}\",\"caller\":\"{C}\","
     "\"message\":\"启动采集服务失败\",\"error\":\"exit status 1\"}\n"},
    {"JsonTwoFields", true, LevelEncoder::kCapital, "", false, Level::kInfo, "m",
     {{"a", "1"}, {"b", "2"}},
     "{\"level\":\"INFO\",\"time\":\"{T}\",\"message\":\"m\",\"a\":\"1\",\"b\":\"2\"}\n"},
    {"JsonEscapesEveryText", true, LevelEncoder::kLowercase, "[a\"b]", false, Level::kInfo,
     "a\"b\n<x>&\xff", {{"e\trr", "\\"}},
     "{\"level\":\"info\",\"time\":\"[a\\\"b]{T}\",\"message\":\"a\\\"b\\n<x>&\\ufffd\","
     "\"e\\trr\":\"\\\\\"}\n"},
    {"JsonCapitalColour", true, LevelEncoder::kCapitalColor, "", false, Level::kError, "m", {},
     "{\"level\":\"\\u001b[31mERROR\\u001b[0m\",\"time\":\"{T}\",\"message\":\"m\"}\n"},
};

INSTANTIATE_TEST_SUITE_P(Layouts, LayoutTest, testing::ValuesIn(kLayoutRows),
                         [](const testing::TestParamInfo<LayoutRow>& row) {
                           // The row names become the test names, so each must be unique and
                           // contain only letters, digits or underscores.
                           return std::string(row.param.name);
                         });

}  // namespace
}  // namespace mm::logging
