// Change notifications for the entries of one directory.
// Platform specific code is in linux/file_watch_linux.cpp and win/file_watch_win.cpp.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"

namespace mm::platform {

enum class WatchEventKind {
  kWrite,   // the entry's content changed
  kCreate,  // the entry appeared (created, or moved into the directory)
  kRemove,  // the entry was deleted
  kRename,  // the entry was moved away
};

struct WatchEvent {
  std::string name;  // the entry's name inside the directory
  WatchEventKind kind;
};

// Ends the watch when destroyed (waits for the watch thread).
class DirectoryWatch {
 public:
  virtual ~DirectoryWatch() = default;
};

// Watches `directory` on a thread of its own and calls `on_event` there for each event, in
// order, until `on_event` returns false or the watch is destroyed.
Result<std::unique_ptr<DirectoryWatch>> WatchDirectory(
    const std::string& directory, std::function<bool(const WatchEvent&)> on_event);

}  // namespace mm::platform
