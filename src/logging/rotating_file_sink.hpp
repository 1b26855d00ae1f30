// The rotating log writer: one current file, moved aside to a time-stamped name when it would
// grow past its size limit, with the rotated files pruned (count, age) and gzipped on a
// background thread of the writer. spdlog stays inside rotating_file_sink.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "config/server_config.hpp"

namespace spdlog::sinks {
class sink;
}  // namespace spdlog::sinks

namespace mm::logging {

struct RotationSettings {
  std::string path;                       // the current log file
  std::uint64_t max_bytes = 1024 * 1024;  // largest size of one file, in bytes
  std::int64_t max_age_days = 1;          // rotated files older than this are deleted
  std::int64_t max_backups = 1;           // rotated files kept; a file and its .gz count as one
  bool local_time = false;                // rotated names carry local time instead of UTC
  bool compress = false;                  // rotated files are replaced by NAME.gz
};

// The writer settings for the log file `path` from the logging configuration: max-size in MiB
// (1 048 576 bytes), max-age in days; zero or negative size, age or backups mean 1.
RotationSettings GetRotationSettings(const config::Zap& zap, const std::string& path);

// The name that `path` gets when rotated at `unix_millis`: "-" and the time as
// "YYYY-MM-DDTHH-MM-SS.mmm" (UTC, or local time) inserted before the extension, in the same
// directory: log/movrik-manage.log -> log/movrik-manage-2025-03-10T01-39-08.123.log.
std::string RotatedFileName(const std::string& path, long long unix_millis, bool local_time);

class RotatingFileSink final {
 public:
  // Opens nothing yet: the file is opened (appended to, or created with its missing directories)
  // at the first entry. A max_bytes of 0 means 1 MiB; age and backups below 1 mean 1.
  explicit RotatingFileSink(RotationSettings settings);
  ~RotatingFileSink();
  RotatingFileSink(const RotatingFileSink&) = delete;
  RotatingFileSink& operator=(const RotatingFileSink&) = delete;

  // Appends one encoded entry. Thread-safe. An entry larger than max_bytes is dropped; every
  // failure is reported on standard error and never returned.
  void Write(std::string_view entry);
  void Flush();

  // Blocks until the pruning passes requested so far have finished.
  void WaitForPruning();

  // The same writer as an spdlog sink (spdlog::sinks::base_sink<std::mutex>), for a logger's
  // target list. Each message payload is written as is; it stays valid after this object ends.
  std::shared_ptr<spdlog::sinks::sink> Sink() const;

 private:
  class Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace mm::logging
