// The configuration loader: one file's settings tree, read as YAML whatever the file's
// extension, and the watch that re-reads it when it changes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.hpp"
#include "config/server_config.hpp"
#include "config/settings_tree.hpp"
#include "platform/file_watch.hpp"

namespace mm::config {

class Loader final {
 public:
  // How long a burst of change events must have been quiet before the file is read again, so
  // that an editor's truncate-then-write is read once, whole.
  static constexpr std::chrono::milliseconds kSettleTime{50};

  // Reads and parses `path`. Fails (one line of text) when the file is missing, unreadable or
  // not a YAML mapping.
  static Result<std::shared_ptr<Loader>> Load(const std::string& path);

  // Ends the watch (waits for its threads; a pending reload is dropped).
  ~Loader();
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  // The path as given to Load.
  const std::string& path() const { return path_; }

  // Decodes the current tree into `into` (see SettingsTree::Decode).
  Error Decode(Server& into) const;

  // Reads and parses the file again. On failure the loader keeps the tree it had.
  Error Reload();

  // Watches the file's directory. Write and create events that name the file, and any event
  // after which the file's resolved link target differs from the one seen before, schedule a
  // reload; once the events have been quiet for `settle`, the file is read again (a failure
  // keeps the old tree) and `on_change` runs, on the loader's own thread. The removal of the file
  // ends the watch for good (a reload still pending runs first). Only the first call watches.
  Error Watch(std::function<void(const Loader&)> on_change,
              std::chrono::milliseconds settle = kSettleTime);

  // True from a successful Watch until the file's removal ended it.
  bool watching() const { return watching_.load(); }

 private:
  Loader(std::string path, SettingsTree tree);

  bool onEvent(const platform::WatchEvent& event);
  void scheduleReload();
  void runReloads();

  const std::string path_;
  const std::string file_name_;  // the entry's name in its directory

  mutable std::mutex tree_mutex_;
  SettingsTree tree_;

  std::function<void(const Loader&)> on_change_;
  std::chrono::milliseconds settle_{kSettleTime};
  std::string link_target_;  // the file's resolved path as last seen; watch thread only
  std::atomic<bool> watching_{false};

  std::mutex reload_mutex_;
  std::condition_variable reload_cv_;
  bool reload_pending_ = false;
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_event_;

  std::thread reloader_;
  std::unique_ptr<platform::DirectoryWatch> watch_;
};

}  // namespace mm::config
