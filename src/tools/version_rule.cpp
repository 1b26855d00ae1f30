// The version rule, matched by hand: std::regex's "$" and "\d" depend on flags and locale, and
// the rule needs "end of the whole text" and ASCII digits only.
#include "tools/version_rule.hpp"

#include <cstddef>

namespace mm::tools {
namespace {

// What follows the prefix; '#' stands for one ASCII digit.
constexpr std::string_view kPattern = "v#.#.#_##############";

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool MatchesVersionRule(std::string_view text, std::string_view prefix) {
  if (text.size() != prefix.size() + kPattern.size()) return false;
  if (text.substr(0, prefix.size()) != prefix) return false;
  const std::string_view rest = text.substr(prefix.size());
  for (std::size_t i = 0; i < kPattern.size(); ++i) {
    const bool ok = kPattern[i] == '#' ? isAsciiDigit(rest[i]) : rest[i] == kPattern[i];
    if (!ok) return false;
  }
  return true;
}

bool IsCollectorVersion(std::string_view text) { return MatchesVersionRule(text, kCollectorVersionPrefix); }
bool IsManagerVersion(std::string_view text) { return MatchesVersionRule(text, kManagerVersionPrefix); }
bool IsUiVersion(std::string_view text) { return MatchesVersionRule(text, kUiVersionPrefix); }

}  // namespace mm::tools
