// The version rule of uploaded executables and console archives: a fixed prefix, "v", three
// single-digit version numbers separated by ".", "_" and a 14-digit time stamp, nothing else.
#pragma once

#include <string_view>

namespace mm::tools {

// Prefixes of the three kinds of version text.
inline constexpr std::string_view kCollectorVersionPrefix = "";
inline constexpr std::string_view kManagerVersionPrefix = "movrik-manage_";
inline constexpr std::string_view kUiVersionPrefix = "movrik-ui_";

// True when the whole of `text` is `prefix` followed by vD.D.D_DDDDDDDDDDDDDD with ASCII digits.
// Nothing is trimmed: a line feed, a blank or a second line anywhere makes the text invalid.
bool MatchesVersionRule(std::string_view text, std::string_view prefix);

// The collector's rule, "v1.0.0_20250310093908" (21 characters).
bool IsCollectorVersion(std::string_view text);
// The manager's rule, "movrik-manage_v1.0.0_20250310093908" (35 characters).
bool IsManagerVersion(std::string_view text);
// The web console's rule, "movrik-ui_v1.0.0_20250310093908" (31 characters).
bool IsUiVersion(std::string_view text);

}  // namespace mm::tools
