// Follows a growing text file by polling, as `tail -F` does: new lines from the end of the file,
// across rotation, truncation and a file that does not exist yet.
// Platform specific code is in linux/file_follower_linux.cpp and win/file_follower_win.cpp.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace mm::platform {

inline constexpr std::chrono::milliseconds kFollowPollInterval{250};

class FileFollower {
 public:
  using LineHandler = std::function<void(std::string line)>;

  // Starts following `path` from its current end on a thread of its own, looking for changes
  // every `interval`. `on_line` runs on that thread, once per complete line, with the text up to
  // the line feed (a carriage return before it stays); lines are never split, whatever their
  // length. A last line without its line feed is held until the line feed arrives, or delivered
  // when the file is rotated or truncated. When the path comes to name another file (renamed away
  // and re-created, or deleted and re-created), the rest of the old file is delivered first, then
  // the new file from its beginning; when the file shrinks below what has been read, reading
  // starts again at its beginning; while the path names no file, the follower waits for one, and
  // delivers it from its beginning. A missing file is no error; an error is a path that exists
  // but cannot be opened for reading, or names a directory.
  static Result<std::unique_ptr<FileFollower>> Start(const std::string& path, LineHandler on_line,
                                                     std::chrono::milliseconds interval = kFollowPollInterval);

  // Stops following and waits for the follower's thread: once Stop returns, `on_line` runs no
  // more. Safe to call more than once, and from inside `on_line` (then it returns at once and the
  // thread ends after the current line).
  void Stop();

  ~FileFollower();  // Stop()
  FileFollower(const FileFollower&) = delete;
  FileFollower& operator=(const FileFollower&) = delete;

  struct Impl;

 private:
  explicit FileFollower(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace mm::platform
