// The "-c" option parser: Go flag-package rules for one text option.
#include "config/command_line.hpp"

#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace mm::config {
namespace {

// This is the help text expected for the program name "prog"; it ends with a newline.
constexpr char kUsage[] = "Usage of prog:\n  -c string\n    \tchoose config file.\n";

struct ParseRow {
  const char* name;
  std::vector<std::string> args;
  std::string config_path;
  // -1 means parsing succeeded and the program goes on, 0 means help was asked for, and 2 means an
  // error.
  int exit_status;
  std::string output;  // before the usage text when exit_status is 2
};

// gtest uses this to print a parameter, so a failing row shows its name instead of a raw byte
// dump.
void PrintTo(const ParseRow& row, std::ostream* out) { *out << row.name; }

class ParseCommandLineTest : public testing::TestWithParam<ParseRow> {};

// The three outcomes are checked differently. On success the path must match and nothing is
// printed. On help only the usage text is printed. On an error the row's message, a newline and
// the usage text are printed.
TEST_P(ParseCommandLineTest, FollowsFlagPackageRules) {
  const ParseRow& row = GetParam();
  const CommandLineOptions options = ParseCommandLine("prog", row.args);
  EXPECT_EQ(options.exit_status, row.exit_status);
  if (row.exit_status < 0) {
    EXPECT_EQ(options.config_path, row.config_path);
    EXPECT_EQ(options.usage_output, "");
  } else if (row.exit_status == 0) {
    EXPECT_EQ(options.usage_output, kUsage);
  } else {
    EXPECT_EQ(options.usage_output, row.output + "\n" + kUsage);
  }
}

// The value after "-c" is taken as given, even when it starts with a dash. Parsing stops at the
// first plain word, a lone "-", or after "--". Help wins over an earlier "-c". An unknown option
// placed before "-h" is reported first. Unknown names are echoed with one dash even when written
// with two, and three dashes or a leading "=" are bad syntax.
const ParseRow kParseRows[] = {
    {"NoArguments", {}, "", -1, ""},
    {"DashValue", {"-c", "a.yaml"}, "a.yaml", -1, ""},
    {"DashEquals", {"-c=a.yaml"}, "a.yaml", -1, ""},
    {"DoubleDashValue", {"--c", "a.yaml"}, "a.yaml", -1, ""},
    {"DoubleDashEquals", {"--c=a.yaml"}, "a.yaml", -1, ""},
    {"EqualsInValue", {"-c=a=b.yaml"}, "a=b.yaml", -1, ""},
    {"EmptyEqualsValue", {"-c="}, "", -1, ""},
    {"LastOneCounts", {"-c", "a", "--c=b"}, "b", -1, ""},
    {"NextArgumentTakenAsIs", {"-c", "-x"}, "-x", -1, ""},
    {"DoubleDashTakenAsValue", {"-c", "--"}, "--", -1, ""},
    {"StopsAtWord", {"run", "-c", "a"}, "", -1, ""},
    {"StopsAtLoneDash", {"-", "-c", "a"}, "", -1, ""},
    {"StopsAfterDoubleDash", {"--", "-c", "a"}, "", -1, ""},
    {"LaterOptionsIgnoredAfterWord", {"-c", "a", "extra", "-x"}, "a", -1, ""},
    {"HelpShort", {"-h"}, "", 0, ""},
    {"HelpLong", {"-help"}, "", 0, ""},
    {"HelpDoubleDash", {"--help"}, "", 0, ""},
    {"HelpShortDoubleDash", {"--h"}, "", 0, ""},
    {"HelpWithValue", {"-h=1"}, "", 0, ""},
    {"HelpAfterConfig", {"-c", "a", "-h"}, "", 0, ""},
    {"HelpBeforeUnknown", {"-h", "-x"}, "", 0, ""},
    {"Unknown", {"-x"}, "", 2, "flag provided but not defined: -x"},
    {"UnknownWithValue", {"-x=1"}, "", 2, "flag provided but not defined: -x"},
    {"UnknownLong", {"--xyz", "a"}, "", 2, "flag provided but not defined: -xyz"},
    {"CaseMatters", {"-C", "a"}, "", 2, "flag provided but not defined: -C"},
    {"UnknownBeforeHelp", {"-x", "-h"}, "", 2, "flag provided but not defined: -x"},
    {"MissingValue", {"-c"}, "", 2, "flag needs an argument: -c"},
    {"MissingValueDoubleDash", {"--c"}, "", 2, "flag needs an argument: -c"},
    {"ThreeDashes", {"---c"}, "", 2, "bad flag syntax: ---c"},
    {"EqualsFirst", {"-=c"}, "", 2, "bad flag syntax: -=c"},
};

// The name generator turns each row's name into its test name, so the names must be unique and
// usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Rows, ParseCommandLineTest, testing::ValuesIn(kParseRows),
                         [](const testing::TestParamInfo<ParseRow>& param) {
                           return std::string(param.param.name);
                         });

// The argument list and the program name are held process-wide, so the test clears both at the
// end. With an empty program name, ProgramName still returns something non-empty.
TEST(CommandLineTest, RecordsArgumentsAndProgramName) {
  SetCommandLine({"-c", "x.yaml"});
  SetProgramName("movrik-manage");
  EXPECT_EQ(CommandLineArgs(), (std::vector<std::string>{"-c", "x.yaml"}));
  EXPECT_EQ(ProgramName(), "movrik-manage");
  SetCommandLine({});
  SetProgramName("");
  EXPECT_FALSE(ProgramName().empty());  // falls back to the executable's path
}

}  // namespace
}  // namespace mm::config
