// Percent-encoding helpers shared by the request parsing, the router's redirects, the request
// log and the reverse proxy.
#pragma once

#include <string>
#include <string_view>

namespace mm::web {

// The value of a hexadecimal digit, or -1.
int HexValue(char c);

// A query component decoded: "+" is a blank and "%XX" a byte; malformed escapes stay as they are.
std::string DecodeQueryComponent(std::string_view text);

// A decoded path escaped for a request line or a Location: unreserved characters and the
// sub-delimiters a path may carry stay, everything else ("?" and "%" included) becomes %XX.
std::string EscapePath(std::string_view path);

}  // namespace mm::web
