// Builds the manager's structured logger from the logging settings of the running configuration:
// its log directory, its level, its entry layout and its targets (standard output and the
// rotating log file).
#pragma once

#include <memory>
#include <string>

#include "common/error.hpp"
#include "config/server_config.hpp"
#include "logging/encoder.hpp"
#include "logging/logger.hpp"
#include "logging/rotating_file_sink.hpp"

namespace mm::logging {

struct LoggerSettings {
  Level level = Level::kInfo;  // entries below it are dropped
  EncoderSettings encoder;
  bool to_stdout = false;  // each entry to standard output first, then to the file
  RotationSettings file;
};

// The settings that `zap` gives for the log file `file_path`.
LoggerSettings GetLoggerSettings(const config::Zap& zap, const std::string& file_path);

// A logger with the given settings. The file is opened at the first entry; write failures go to
// standard error.
std::shared_ptr<Logger> NewLogger(const LoggerSettings& settings);

// `director` (empty: "log") made absolute: a relative one is joined to `root` and cleaned.
std::string LogDirectory(const std::string& director, const std::string& root);

// Whether `path` is an existing directory: false without error when nothing is there, false
// with the error "存在同名文件" when something else of that name is there, false with the
// file system's error when its status cannot be read.
Result<bool> PathExists(const std::string& path);

// The manager's logger, writing the file `name` in the log directory of the running
// configuration. A relative log directory is stored back there as an absolute path; a missing
// one is created (one level; a failure leaves the logger writing nowhere but standard output).
std::shared_ptr<Logger> Zap(const std::string& name);

}  // namespace mm::logging
