// File and ZIP helpers of the upgrades: a bounded single read, the ZIP signature test, the
// extraction of a console archive, and the saving of an upload in pieces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace mm::tools {

// The local file header signature that a ZIP archive starts with.
inline constexpr std::string_view kZipSignature{"PK\x03\x04", 4};

// Uploads and archive entries are copied in pieces of this size, never held whole in memory.
inline constexpr std::size_t kCopyChunkBytes = 64 * 1024;

struct ReadResult {
  std::string buffer;  // exactly n bytes, zero past `count`; empty when the file did not open
  std::size_t count = 0;
  Error error;  // the open or read error; "EOF" when the file is empty
};

// Opens `path`, makes a buffer of `n` bytes, reads once into it and closes the file.
ReadResult ReadFile(const std::string& path, std::size_t n);

// Whether the file starts with kZipSignature. An open or read error (an empty file gives "EOF")
// comes back as the error; fewer than 4 bytes are false without an error.
Result<bool> IsZipFile(const std::string& path);

// Extracts the archive at `archive_path` into `target_dir`, entry by entry in central-directory
// order, and gives the first error met (what was written before it stays). Entries keep their
// unix mode bits (MS-DOS attributes when the archive has none), the umask applied. An entry
// whose name is absolute, climbs out of `target_dir` with "..", or is a symbolic link ends the
// extraction before anything is written for it; "\" counts as a separator like "/". Directory
// entries are created with their parents; a failure there is ignored, since a file inside then
// fails instead. Missing directories above a file entry are created with 0755.
// An empty `archive_path` gives "zip文件路径为空".
Error Uzip(const std::string& archive_path, const std::string& target_dir);

// Creates the missing directories above `path`, each with `mode` (before the umask).
Error MakeParentDirectories(const std::string& path, unsigned mode);

// Creates `path` with mode 0666 (before the umask) or empties an existing one, then writes
// `data`. A short write (a full disk) is an error; the file then holds what was written.
Error WriteWholeFile(const std::string& path, std::string_view data);

// The same with the content of the file `source`, read and written in pieces.
Error CopyIntoFile(const std::string& source, const std::string& path);

// True when `path` exists (links followed), false when it does not; an error when that cannot be
// told ("stat PATH: REASON").
Result<bool> PathExists(const std::string& path);

// Removes a file or an empty directory ("remove PATH: REASON").
Error RemovePath(const std::string& path);

// Removes `path` with everything inside it; nothing to remove is no error.
Error RemoveTree(const std::string& path);

// Renames `from` to `to`, replacing a file `to` ("rename FROM TO: REASON").
Error RenamePath(const std::string& from, const std::string& to);

// Sets the permission bits of `path` to exactly `mode` ("chmod PATH: REASON").
Error SetMode(const std::string& path, unsigned mode);

}  // namespace mm::tools
