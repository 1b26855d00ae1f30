// File operations that need more than std::filesystem gives: creation modes, descriptors that
// children never inherit. Platform specific code is in linux/files_linux.cpp and win/files_win.cpp.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace mm::platform {

// Opens `path` for reading and writing, created with `mode` (before the umask) when missing and
// emptied when present; every write goes to the end of the file, so that two processes that
// share the file never write over each other. Not inherited by child processes.
Result<std::FILE*> OpenTruncatedForAppend(const std::string& path, unsigned mode);

// Opens `path` for appending, created with `mode` (before the umask) when missing; not inherited
// by child processes. Used by log writers.
Result<std::FILE*> OpenForAppend(const std::string& path, unsigned mode);

// Writes `content` to a new file `path`, created with exactly `mode` (umask not applied); fails
// when the file exists.
Error WriteNewFile(const std::string& path, std::string_view content, unsigned mode);

// Replaces the content of `path` by `content` so that a reader sees either the old or the new
// file, never a mix: a temporary file in the same directory, created with exactly `mode`, written,
// flushed to disk, then renamed over `path`. The temporary file is removed on failure.
Error WriteFileAtomically(const std::string& path, std::string_view content, unsigned mode);

}  // namespace mm::platform
