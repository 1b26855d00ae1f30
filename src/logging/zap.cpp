// The manager's logger: entries encoded by EncodeEntry, then handed to an spdlog logger whose
// targets are standard output (optional) and the rotating log file.
#include "logging/zap.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "common/plain_log.hpp"
#include "config/running_config.hpp"
#include "tools/root_path.hpp"

namespace mm::logging {
namespace {

namespace fs = std::filesystem;

// The directory used when the director setting is empty.
constexpr const char* kDefaultDirector = "log";
// PathExists' error when the path exists but is not a directory.
constexpr const char* kNotADirectory = "存在同名文件";

// The three highest levels, kDPanic, kPanic and kFatal, all map to critical.
spdlog::level::level_enum spdlogLevel(Level level) {
  switch (level) {
    case Level::kDebug: return spdlog::level::debug;
    case Level::kInfo: return spdlog::level::info;
    case Level::kWarn: return spdlog::level::warn;
    case Level::kError: return spdlog::level::err;
    default: return spdlog::level::critical;
  }
}

// Level filtering happens only in Enabled, because the core logger passes every level. Write
// encodes the whole entry into one line, which every target writes unchanged.
class ZapLogger final : public Logger {
 public:
  ZapLogger(Level level, EncoderSettings encoder, std::shared_ptr<spdlog::logger> core)
      : level_(level), encoder_(std::move(encoder)), core_(std::move(core)) {}

  // Logger
  bool Enabled(Level level) const override { return level >= level_; }
  void Write(const Entry& entry) override {
    const std::string line = EncodeEntry(entry, encoder_);
    core_->log(spdlogLevel(entry.level), spdlog::string_view_t(line.data(), line.size()));
  }
  void Flush() override { core_->flush(); }

 private:
  const Level level_;
  const EncoderSettings encoder_;
  const std::shared_ptr<spdlog::logger> core_;
};

}  // namespace

LoggerSettings GetLoggerSettings(const config::Zap& zap, const std::string& file_path) {
  LoggerSettings settings;
  settings.level = TransportLevel(zap);
  settings.encoder = GetEncoderConfig(zap);
  settings.to_stdout = zap.log_in_console;
  settings.file = GetRotationSettings(zap, file_path);
  return settings;
}

std::shared_ptr<Logger> NewLogger(const LoggerSettings& settings) {
  std::vector<spdlog::sink_ptr> sinks;
  if (settings.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  // The RotatingFileSink object ends with this statement, but its writer lives on through the sink
  // pointer stored in `sinks`.
  sinks.push_back(RotatingFileSink(settings.file).Sink());

  // Unnamed and not registered with spdlog, so it is reached only through the returned ZapLogger.
  auto core = std::make_shared<spdlog::logger>(std::string(), sinks.begin(), sinks.end());
  // Entries arrive encoded: every target writes the payload as is.
  core->set_formatter(std::make_unique<spdlog::pattern_formatter>(
      "%v", spdlog::pattern_time_type::local, std::string()));
  // Trace, the lowest level, lets every entry that Enabled admitted reach the targets.
  core->set_level(spdlog::level::trace);
  core->flush_on(spdlog::level::off);  // each target flushes its own writes
  // Errors spdlog reports, such as exceptions thrown inside a target, are written to standard
  // error instead of reaching the caller.
  core->set_error_handler([](const std::string& message) {
    std::fprintf(stderr, "log write error: %s\n", message.c_str());
    std::fflush(stderr);
  });
  return std::make_shared<ZapLogger>(settings.level, settings.encoder, std::move(core));
}

// Example: director "./log/" with root "/opt/mm" normalises to "/opt/mm/log/". That has no file
// name, so its parent "/opt/mm/log" drops the trailing separator.
std::string LogDirectory(const std::string& director, const std::string& root) {
  fs::path dir(director.empty() ? kDefaultDirector : director);
  if (dir.is_absolute()) return dir.string();
  dir = (fs::path(root) / dir).lexically_normal();
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  return dir.string();
}

Result<bool> PathExists(const std::string& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return false;
    return Error("stat " + path + ": " + ec.message());
  }
  if (fs::is_directory(status)) return true;
  return Error(kNotADirectory);
}

std::shared_ptr<Logger> Zap(const std::string& name) {
  // A copy taken before Update. The directory is passed separately, so the copy's possibly
  // relative director does not matter.
  const config::Zap zap = config::Current()->zap;
  std::string dir = zap.director.empty() ? kDefaultDirector : zap.director;
  if (!fs::path(dir).is_absolute()) {
    dir = LogDirectory(dir, tools::GetRootAbPath());
    // Stored back as an absolute path, so later readers of the configuration see the same
    // directory.
    config::Update([&dir](config::Server& server) { server.zap.director = dir; });
  }

  const Result<bool> exists = PathExists(dir);
  // Also runs when the status could not be read, or when a file of that name exists. A failed
  // create_directory is ignored and shows later as a failed open.
  if (!exists.ok() || !exists.value()) {
    PlainPrint("create " + dir + " directory\n");
    std::error_code ignored;
    fs::create_directory(dir, ignored);  // permission bits 0777 before the umask
  }
  return NewLogger(GetLoggerSettings(zap, (fs::path(dir) / name).string()));
}

}  // namespace mm::logging
