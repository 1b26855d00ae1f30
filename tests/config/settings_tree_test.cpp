// Lenient decoding of configuration YAML into the records, and robustness on hostile input.
#include "config/settings_tree.hpp"

#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace mm::config {
namespace {

// A record with every field set, so that a field left unchanged is told from one cleared.
Server baseRecord() {
  Server s;
  s.user = {"base-name", "base-user", "base-pass"};
  s.zap.level = "base-level";
  s.zap.prefix = "base-prefix";
  s.zap.format = "base-format";
  s.zap.director = "base-dir";
  s.zap.encode_level = "base-encode";
  s.zap.stacktrace_key = "base-stack";
  s.zap.max_size = 11;
  s.zap.max_age = 22;
  s.zap.max_backups = 33;
  s.zap.local_time = true;
  // The booleans are mixed on purpose: compress and log_in_console are false, local_time and
  // show_line are true. A row that changes them in either direction therefore shows up in the
  // comparison.
  s.zap.compress = false;
  s.zap.show_line = true;
  s.zap.log_in_console = false;
  s.port = "base-port";
  s.movrik_dir_path = "base-movrik";
  s.apikey = "base-key";
  s.ntp = "base-ntp";
  return s;
}

// Each row pairs a YAML input with the change expected on the base record and with a part of the
// expected error text.
struct DecodeRow {
  const char* name;
  const char* yaml;
  std::function<void(Server&)> expect;  // applied to the base record: the expected result
  const char* error;                    // a part of the error message; nullptr for none
};

void PrintTo(const DecodeRow& row, std::ostream* out) { *out << row.name; }

// Parameterised over kDecodeRows; each row becomes one test named after the row.
class DecodeTest : public testing::TestWithParam<DecodeRow> {};

// The expected and the decoded record both start from baseRecord, so a row without an expect
// function asserts that no field changed. The record is compared even when an error is expected,
// because one failing key must not stop the others from being set.
TEST_P(DecodeTest, ConvertsLeniently) {
  const DecodeRow& row = GetParam();
  Server expected = baseRecord();
  if (row.expect) row.expect(expected);
  Server decoded = baseRecord();
  const Error err = DecodeYaml(row.yaml, decoded);
  EXPECT_EQ(decoded, expected);
  if (row.error == nullptr) {
    EXPECT_FALSE(err) << err.message();
  } else {
    ASSERT_TRUE(err);
    EXPECT_NE(err.message().find(row.error), std::string::npos) << err.message();
    // An error message must never contain a line break, whatever the input.
    EXPECT_EQ(err.message().find('\n'), std::string::npos) << err.message();
  }
}

// Integer fields take the full int64 range, and one past the maximum is out of range. A leading
// zero is read as decimal (010 gives 10). Floats are cut toward zero (1.9 gives 1, -1.9 gives -1,
// '2.5' gives 2), and 1e3 gives 1000. Float values past the range, such as 1e30, are refused. An
// empty string gives 0 and null changes nothing. Hex, booleans, inf, nan, leading blanks and a
// double sign are errors.
constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

// Text fields take a plain integer in canonical form ("+12" gives "12", "-0" gives "0"). A leading
// zero, a huge integer, a float or a boolean word is kept as written, and quotes keep the exact
// characters. An empty value, "~" or null leaves the field alone, and a list or mapping is an
// error. Booleans accept t, T, true, True, TRUE, 1 and the matching false forms with 0. Quoted
// words also work, and an empty string gives false. "yes", "2" and "tRUE" are refused.
const DecodeRow kDecodeRows[] = {
    // Text fields.
    {"TextPlainInteger", "port: 8819", [](Server& s) { s.port = "8819"; }, nullptr},
    {"TextQuotedInteger", "port: '8819'", [](Server& s) { s.port = "8819"; }, nullptr},
    {"TextLeadingZeroAsWritten", "port: 08819", [](Server& s) { s.port = "08819"; }, nullptr},
    {"TextSignedIntegerCanonical", "port: +12", [](Server& s) { s.port = "12"; }, nullptr},
    {"TextNegativeZero", "port: -0", [](Server& s) { s.port = "0"; }, nullptr},
    {"TextQuotedSignKept", "port: '+12'", [](Server& s) { s.port = "+12"; }, nullptr},
    {"TextHugeIntegerAsWritten", "port: 99999999999999999999",
     [](Server& s) { s.port = "99999999999999999999"; }, nullptr},
    {"TextFloatAsWritten", "apikey: 1.50", [](Server& s) { s.apikey = "1.50"; }, nullptr},
    {"TextBooleanAsWritten", "apikey: True", [](Server& s) { s.apikey = "True"; }, nullptr},
    {"TextEmptyQuoted", "apikey: ''", [](Server& s) { s.apikey = ""; }, nullptr},
    {"TextQuotedNullWord", "apikey: 'null'", [](Server& s) { s.apikey = "null"; }, nullptr},
    {"TextLiteralBlock", "ntp: |\n  pool.ntp.org\n", [](Server& s) { s.ntp = "pool.ntp.org\n"; },
     nullptr},
    {"TextUtf8", "user:\n  name: 管理员\n", [](Server& s) { s.user.name = "管理员"; }, nullptr},
    {"TextBackslashPath", "movrik-dir-path: C:\\movrik",
     [](Server& s) { s.movrik_dir_path = "C:\\movrik"; }, nullptr},
    {"TextEmptyValueUnchanged", "apikey:", nullptr, nullptr},
    {"TextTildeUnchanged", "apikey: ~", nullptr, nullptr},
    {"TextNullUnchanged", "apikey: null", nullptr, nullptr},
    {"TextList", "apikey: [a]", nullptr, "'apikey' expected a text, got a list"},
    {"TextMapping", "apikey: {a: 1}", nullptr, "'apikey' expected a text, got a mapping"},
    // Integer fields.
    {"IntPlain", "zap: {max-size: 10}", [](Server& s) { s.zap.max_size = 10; }, nullptr},
    {"IntQuoted", "zap: {max-size: '10'}", [](Server& s) { s.zap.max_size = 10; }, nullptr},
    {"IntLeadingZeroDecimal", "zap: {max-size: 010}", [](Server& s) { s.zap.max_size = 10; },
     nullptr},
    {"IntNegative", "zap: {max-age: -5}", [](Server& s) { s.zap.max_age = -5; }, nullptr},
    {"IntPlus", "zap: {max-age: +7}", [](Server& s) { s.zap.max_age = 7; }, nullptr},
    {"IntFloatTruncated", "zap: {max-backups: 1.9}", [](Server& s) { s.zap.max_backups = 1; },
     nullptr},
    {"IntNegativeFloatTruncated", "zap: {max-backups: -1.9}",
     [](Server& s) { s.zap.max_backups = -1; }, nullptr},
    {"IntQuotedFloat", "zap: {max-size: '2.5'}", [](Server& s) { s.zap.max_size = 2; }, nullptr},
    {"IntExponent", "zap: {max-size: 1e3}", [](Server& s) { s.zap.max_size = 1000; }, nullptr},
    {"IntEmptyIsZero", "zap: {max-size: ''}", [](Server& s) { s.zap.max_size = 0; }, nullptr},
    {"IntNullUnchanged", "zap: {max-size: ~}", nullptr, nullptr},
    {"IntMax", "zap: {max-size: 9223372036854775807}",
     [](Server& s) { s.zap.max_size = kMaxInt; }, nullptr},
    {"IntMin", "zap: {max-size: -9223372036854775808}",
     [](Server& s) { s.zap.max_size = kMinInt; }, nullptr},
    {"IntOverflow", "zap: {max-size: 9223372036854775808}", nullptr,
     "'zap.max-size' integer '9223372036854775808' is out of range"},
    {"IntFloatOverflow", "zap: {max-size: 1e30}", nullptr, "'zap.max-size' number '1e30'"},
    {"IntWord", "zap: {max-size: abc}", nullptr,
     "'zap.max-size' cannot parse 'abc' as an integer"},
    {"IntHex", "zap: {max-size: 0x10}", nullptr, "cannot parse '0x10' as an integer"},
    {"IntBoolean", "zap: {max-size: true}", nullptr, "cannot parse 'true' as an integer"},
    {"IntInfinity", "zap: {max-size: .inf}", nullptr, "'zap.max-size'"},
    {"IntNan", "zap: {max-size: nan}", nullptr, "'zap.max-size'"},
    {"IntSpaces", "zap: {max-size: ' 1'}", nullptr, "cannot parse ' 1' as an integer"},
    {"IntDoubleSign", "zap: {max-size: +-1}", nullptr, "cannot parse '+-1' as an integer"},
    {"IntList", "zap: {max-size: [1]}", nullptr, "'zap.max-size' expected an integer, got a list"},
    // Boolean fields.
    {"BoolTrueWords", "zap: {compress: t, local-time: TRUE, show-line: True, log-in-console: 1}",
     [](Server& s) { s.zap.compress = s.zap.local_time = s.zap.show_line = s.zap.log_in_console = true; },
     nullptr},
    {"BoolTrueWordsMore", "zap: {compress: T, log-in-console: true}",
     [](Server& s) { s.zap.compress = s.zap.log_in_console = true; }, nullptr},
    {"BoolFalseWords", "zap: {local-time: f, show-line: FALSE}",
     [](Server& s) { s.zap.local_time = s.zap.show_line = false; }, nullptr},
    {"BoolFalseWordsMore", "zap: {local-time: F, show-line: False}",
     [](Server& s) { s.zap.local_time = s.zap.show_line = false; }, nullptr},
    {"BoolZeroAndFalse", "zap: {local-time: 0, show-line: false}",
     [](Server& s) { s.zap.local_time = s.zap.show_line = false; }, nullptr},
    {"BoolQuoted", "zap: {compress: 'true'}", [](Server& s) { s.zap.compress = true; }, nullptr},
    {"BoolEmptyIsFalse", "zap: {show-line: ''}", [](Server& s) { s.zap.show_line = false; },
     nullptr},
    {"BoolNullUnchanged", "zap: {show-line: null}", nullptr, nullptr},
    {"BoolYes", "zap: {compress: yes}", nullptr, "'zap.compress' cannot parse 'yes' as a boolean"},
    {"BoolTwo", "zap: {compress: 2}", nullptr, "cannot parse '2' as a boolean"},
    {"BoolMixedCase", "zap: {compress: tRUE}", nullptr, "cannot parse 'tRUE' as a boolean"},
    {"BoolMapping", "zap: {compress: {}}", nullptr, "expected a boolean, got a mapping"},
    // Nested mappings.
    {"SectionScalar", "zap: abc\napikey: k", [](Server& s) { s.apikey = "k"; },
     "'zap' expected a mapping, got the scalar 'abc'"},
    {"SectionList", "user: [1]", nullptr, "'user' expected a mapping, got a list"},
    {"SectionEmptyText", "user: ''", nullptr, "'user' expected a mapping"},
    {"SectionNullUnchanged", "zap:\nuser: ~", nullptr, nullptr},
    {"SectionEmptyMapping", "zap: {}", nullptr, nullptr},
    // Keys.
    {"KeysIgnoreCase", "ZAP:\n  Max-Size: 3\n  LEVEL: info\nApiKey: K\nUser: {NAME: n}",
     [](Server& s) {
       // Keys match regardless of case at every level, so "Max-Size" and "LEVEL" reach zap fields
       // and "User" reaches the user section.
       s.zap.max_size = 3;
       s.zap.level = "info";
       s.apikey = "K";
       // Of two keys that differ only in case, the later one wins. Unknown keys are skipped,
       // including complex and numeric keys. A zap key written at the top level, or a top-level
       // key written inside zap, is not matched.
       s.user.name = "n";
     },
     nullptr},
    {"LaterDuplicateWins", "apikey: a\nAPIKEY: b", [](Server& s) { s.apikey = "b"; }, nullptr},
    {"UnknownKeysIgnored", "foo: [1]\nzap: {bar: {x: 1}, level: debug}\n? [k]\n: v\n1: 2",
     [](Server& s) { s.zap.level = "debug"; }, nullptr},
    {"NestedKeyNotAtTop", "max-size: 5\nlevel: x", nullptr, nullptr},
    {"TopKeyNotNested", "zap: {apikey: x}", nullptr, nullptr},
    // Failures of some keys leave the others set, all in one line.
    {"FailuresKeepOtherKeys",
     "zap:\n  max-size: abc\n  level: info\n  compress: maybe\nuser:\n  name: x\n"
     "  password: [1]\nport: 1\n",
     [](Server& s) {
       // The failing keys are collected after "decoding failed:", separated by "; ", while the
       // valid keys beside them are still set. The same holds when a whole section is not a
       // mapping: "zap: abc" is an error, yet apikey still decodes.
       s.zap.level = "info";
       s.user.name = "x";
       // In messages, control characters in a value are escaped as \x and two hex digits, and a
       // long value is cut and ends in "...", which keeps every message on one line.
       s.port = "1";
     },
     "decoding failed: 'user.password' expected a text, got a list; "
     "'zap.max-size' cannot parse 'abc' as an integer; "
     "'zap.compress' cannot parse 'maybe' as a boolean"},
    {"ValueInMessageStaysOneLine", "zap: {max-age: \"a\\nb\\u0001\"}", nullptr,
     "cannot parse 'a\\x0ab\\x01' as an integer"},
    {"LongValueInMessageCut", "zap: {max-age: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa}",
     nullptr, "cannot parse 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa...' as an integer"},
    // Anchors and aliases are followed.
    {"Aliases", "base: &b {level: warn}\nzap: *b\napikey: &k secret\nntp: *k",
     [](Server& s) {
       // Aliases resolve to what their anchors hold: a mapping for zap, and one scalar for both
       // apikey and ntp. The unknown "base" key serves only to carry the anchor.
       s.zap.level = "warn";
       s.apikey = "secret";
       // An empty document, one with only comments, or "~" changes nothing, and of several
       // documents only the first is read.
       s.ntp = "secret";
     },
     nullptr},
    // Empty documents change nothing.
    {"Empty", "", nullptr, nullptr},
    {"CommentsOnly", "# nothing\n\n", nullptr, nullptr},
    {"NullDocument", "~", nullptr, nullptr},
    {"FirstDocumentOnly", "apikey: a\n---\napikey: b\n", [](Server& s) { s.apikey = "a"; },
     nullptr},
};

// Each row's name becomes its test name, so the names must be unique identifiers.
INSTANTIATE_TEST_SUITE_P(Rows, DecodeTest, testing::ValuesIn(kDecodeRows),
                         [](const testing::TestParamInfo<DecodeRow>& param) {
                           return std::string(param.param.name);
                         });

// Inputs rejected as a whole, as opposed to the key-by-key failures above.
struct ParseErrorRow {
  const char* name;
  const char* yaml;
  const char* error;
};

void PrintTo(const ParseErrorRow& row, std::ostream* out) { *out << row.name; }

class ParseErrorTest : public testing::TestWithParam<ParseErrorRow> {};

// A parse failure, or a top level that is not a mapping, leaves every field as it was: the record
// must still equal the base.
TEST_P(ParseErrorTest, FailsWithoutTouchingTheRecord) {
  const ParseErrorRow& row = GetParam();
  Server decoded = baseRecord();
  const Error err = DecodeYaml(row.yaml, decoded);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(row.error), std::string::npos) << err.message();
  EXPECT_EQ(err.message().find('\n'), std::string::npos) << err.message();
  EXPECT_EQ(decoded, baseRecord());
}

// Tab indentation, an unknown alias and inconsistent indentation all count as invalid YAML. A
// scalar at the top level is quoted in the message, and a list is named as such.
const ParseErrorRow kParseErrorRows[] = {
    {"TopScalar", "just text", "the top level is the scalar 'just text', not a mapping"},
    {"TopList", "- a\n- b", "the top level is a list"},
    {"UnclosedFlow", "zap: [1\n", "invalid YAML"},
    {"TabIndent", "zap:\n\tlevel: info\n", "invalid YAML"},
    {"UnknownAlias", "zap: *nothing\n", "invalid YAML"},
    {"BadIndent", "zap:\n  level: a\n level: b\n", "invalid YAML"},
};

INSTANTIATE_TEST_SUITE_P(Rows, ParseErrorTest, testing::ValuesIn(kParseErrorRows),
                         [](const testing::TestParamInfo<ParseErrorRow>& param) {
                           return std::string(param.param.name);
                         });

// One parsed tree can be decoded into several records, and each decode sets only the keys present,
// so second keeps its ntp. A default-constructed SettingsTree decodes with no error and no change.
TEST(SettingsTreeTest, DecodesOneTreeRepeatedly) {
  auto tree = SettingsTree::Parse("apikey: k\nzap: {max-size: 4}\n");
  ASSERT_TRUE(tree.ok());
  Server first;
  Server second = baseRecord();
  EXPECT_FALSE(tree.value().Decode(first));
  EXPECT_FALSE(tree.value().Decode(second));
  EXPECT_EQ(first.apikey, "k");
  EXPECT_EQ(second.apikey, "k");
  EXPECT_EQ(second.zap.max_size, 4);
  EXPECT_EQ(second.ntp, "base-ntp");
  Server untouched = baseRecord();
  EXPECT_FALSE(SettingsTree().Decode(untouched));
  EXPECT_EQ(untouched, baseRecord());
}

// Inputs built to stress the parser: deep nesting, alias bombs, huge numbers, long lines.
TEST(SettingsTreeTest, SurvivesPathologicalInput) {
  // Each level lists the previous anchor ten times, so a11 would expand to 10^12 items if followed
  // naively. zap and user.name both point at it.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i < 12; ++i) {
    const std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev + ", " + prev +
            ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev + ", " + prev +
            ", " + prev + ", " + prev + "]\n";
  }
  bomb += "zap: *a11\nuser: {name: *a11}\n";
  std::string deep_block;
  // 3000 nested block sequences on a single line.
  for (int i = 0; i < 3000; ++i) deep_block += "- ";
  deep_block += "x\n";
  // The inputs include 100000 nested brackets, an unclosed run of braces, a 5000-digit integer, a
  // tiny mantissa with a huge exponent, and a one-megabyte value. There is also an embedded NUL
  // (the explicit length of 12 keeps it), a UTF-8 byte order mark, bytes that begin with a UTF-16
  // byte order mark, directives and tags, nested complex keys, and anchors that refer to
  // themselves.
  const std::string inputs[] = {
      bomb,
      std::string(100000, '[') + std::string(100000, ']'),
      "zap: " + std::string(100000, '{') + "\n",
      "zap: " + deep_block,
      "zap: {max-size: " + std::string(5000, '9') + "}",
      "zap: {max-size: 0." + std::string(5000, '0') + "1e5000}",
      "apikey: " + std::string(1 << 20, 'k'),
      std::string("apikey: a\0b\n", 12),
      "\xEF\xBB\xBFzap: {level: info}\n",
      std::string("\xFF\xFE\x00z\x00a\x00p\x00", 8),
      "%YAML 1.2\n%TAG ! tag:x,2000:\n--- !foo\nzap: !bar {level: !!int x}\n",
      "? ? ? ? a\n",
      "&a [*a]\n",
      "zap: &z {level: *z}\n",
  };
  for (const std::string& input : inputs) {
    SCOPED_TRACE(input.substr(0, 60));
    Server decoded;
    const Error err = DecodeYaml(input, decoded);
    // The only check is that any message is one line; returning at all is the survival check.
    EXPECT_EQ(err.message().find('\n'), std::string::npos);
  }
}

// A few hundred random inputs, byte garbage and shuffled YAML tokens: no crash, no hang, and an
// error is always one line.
TEST(SettingsTreeTest, SurvivesRandomInput) {
  // The tokens mix key names, YAML punctuation, indentation, tabs, anchors, aliases, tags,
  // directives, overflowing numbers and invalid UTF-8 bytes, so that shuffled sequences reach many
  // parser paths.
  static constexpr const char* kTokens[] = {
      "zap", "user", "max-size", "level", "apikey", "name", ":", ": ", "- ", "-", "[", "]", "{",
      "}", ",", "\n", "\n  ", "\n    ", "\t", " ", "&a ", "*a", "&b ", "*b", "!!str ", "!!int ",
      "!x ", "? ", "#", "'", "\"", "|", ">", "~", "null", "true", "1e999", "-9223372036854775809",
      "%YAML 1.2\n", "---\n", "...\n", "\\", "\x00", "\xC3", "\xFF", "管理员", "0x", ".5", "<<"};
  // A fixed seed gives the same inputs on every run, so a failing round can be reproduced from its
  // number.
  std::mt19937 random(20250310);
  for (int round = 0; round < 400; ++round) {
    std::string input;
    // Every fourth round is raw bytes, 0 to 300 of them; the other rounds join 1 to 80 tokens.
    if (round % 4 == 0) {
      std::uniform_int_distribution<int> byte(0, 255);
      const int length = std::uniform_int_distribution<int>(0, 300)(random);
      for (int i = 0; i < length; ++i) input += static_cast<char>(byte(random));
    } else {
      std::uniform_int_distribution<std::size_t> pick(0, std::size(kTokens) - 1);
      const int length = std::uniform_int_distribution<int>(1, 80)(random);
      for (int i = 0; i < length; ++i) {
        const char* token = kTokens[pick(random)];
        // The "\x00" token reads as an empty C string, so it is appended as one explicit NUL byte;
        // std::string(token) would add nothing.
        input += token[0] == '\0' ? std::string(1, '\0') : std::string(token);
      }
    }
    SCOPED_TRACE("round " + std::to_string(round));
    Server decoded;
    const Error err = DecodeYaml(input, decoded);
    EXPECT_EQ(err.message().find('\n'), std::string::npos) << err.message();
    // A carriage return would also break the line, so it is rejected as well.
    EXPECT_EQ(err.message().find('\r'), std::string::npos) << err.message();
  }
}

}  // namespace
}  // namespace mm::config
