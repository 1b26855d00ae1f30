// The version rule: the whole untrimmed text, ASCII digits only, one rule per prefix.
#include "tools/version_rule.hpp"

#include <gtest/gtest.h>

#include <string>

namespace mm::tools {
namespace {

// One text and the answer each of the three rules must give for it. The label goes to
// SCOPED_TRACE, so a failing expectation names its case. At most one of collector, manager and ui
// is true in any row, so no text may satisfy two rules.
struct Row {
  const char* label;
  std::string text;
  bool collector;
  bool manager;
  bool ui;
};

TEST(VersionRuleTest, MatchesTheWholeTextOnly) {
  using namespace std::string_literals;
  // Neighbouring rows differ from a valid text by one change each: one more or one fewer timestamp
  // digit (13 or 15 where the rule takes 14), a two-digit version part, or a changed separator.
  // The zero-byte row needs the s suffix so the zero stays inside the string; built from a plain
  // pointer, the text would end before it.
  const Row rows[] = {
      {"collector", "v1.0.0_20250310093908", true, false, false},
      {"manager", "movrik-manage_v1.0.0_20250310093908", false, true, false},
      {"console", "movrik-ui_v9.8.7_20250310093908", false, false, true},
      {"trailing line feed", "v1.0.0_20250310093908\n", false, false, false},
      {"trailing carriage return and line feed", "v1.0.0_20250310093908\r\n", false, false, false},
      // A multiline "$" would accept the first line of these.
      {"second line", "v1.0.0_20250310093908\nv1.0.0_20250310093908", false, false, false},
      {"leading line feed", "\nv1.0.0_20250310093908", false, false, false},
      {"leading blank", " v1.0.0_20250310093908", false, false, false},
      {"capital V", "V1.0.0_20250310093908", false, false, false},
      {"two-digit version number", "v10.0.0_20250310093908", false, false, false},
      {"thirteen digits", "v1.0.0_2025031009390", false, false, false},
      {"fifteen digits", "v1.0.0_202503100939081", false, false, false},
      {"letter for a digit", "v1.0.x_20250310093908", false, false, false},
      {"comma for a dot", "v1,0.0_20250310093908", false, false, false},
      {"hyphen for the underscore", "v1.0.0-20250310093908", false, false, false},
      // U+FF11 FULLWIDTH DIGIT ONE: a digit to Unicode, not to the rule.
      {"full-width digit", "v\xEF\xBC\x91.0.0_20250310093908", false, false, false},
      {"embedded zero byte", "v1.0.0_2025031009390\0"s, false, false, false},
      {"prefix twice", "movrik-manage_movrik-manage_v1.0.0_20250310093908", false, false, false},
      {"upper-case prefix", "MOVRIK-UI_v1.0.0_20250310093908", false, false, false},
      {"empty", "", false, false, false},
  };
  // Each row is run through all three predicates, so a text taken by the wrong rule fails just as
  // a valid text refused by its own rule does.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(IsCollectorVersion(row.text), row.collector);
    EXPECT_EQ(IsManagerVersion(row.text), row.manager);
    EXPECT_EQ(IsUiVersion(row.text), row.ui);
  }
}

}  // namespace
}  // namespace mm::tools
