// The plain line logger: "2025/03/10 09:39:08 message\n" lines, first on standard error, then
// redirected to the start-up log. Command words, the configuration loader and fatal errors
// write through it.
#pragma once

#include <cstdio>
#include <string_view>

namespace mm {

// Writes one line: local date and time, a blank, the message, and a line feed unless the
// message ends with one. Thread-safe.
void PlainPrint(std::string_view message);

// PlainPrint, then ends the process with status 1.
[[noreturn]] void PlainFatal(std::string_view message);

// Sends every later line to `target` (not closed by the logger). nullptr restores stderr.
void RedirectPlain(std::FILE* target);

}  // namespace mm
