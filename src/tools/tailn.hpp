// The last lines of a text file, read backwards from its end so that a large log file costs only
// the blocks that hold them.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace mm::tools {

inline constexpr std::size_t kTailBlockBytes = 4096;

// The last `n` lines of the file at `path`, oldest first, each without its line feed (a carriage
// return before it stays). Empty lines at the end of the file are neither returned nor counted,
// nor is an empty first line; empty lines between others are. A missing file (or one whose
// information cannot be read) gives no lines and no error; an error is a file that cannot be
// opened, or a failure of the last positioning in the file. No lines when `n` is not positive.
Result<std::vector<std::string>> Tailn(const std::string& path, int n);

}  // namespace mm::tools
