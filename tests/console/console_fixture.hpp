// What the collector and upgrade handler tests share: a root directory of their own with the
// collector directory "movrik", the local service manager with its state in the root (movrik-sc
// on the search path for the probe), and recorders for log lines, service calls, program runs and
// state checks. Collectors are shell scripts whose behaviour each test chooses.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/running_config.hpp"
#include "console/state_monitor.hpp"
#include "logging/logger.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/service.hpp"
#include "support/child.hpp"
#include "support/temp_root.hpp"
#include "tools/root_path.hpp"
#include "web/http_types.hpp"
#include "web/json_answer.hpp"

namespace mm::test {

namespace fs = std::filesystem;

// One captured entry. Fields are keyed by name, so a repeated key keeps its last value.
struct LoggedLine {
  logging::Level level = logging::Level::kInfo;
  std::string message;
  std::map<std::string, std::string> fields;
};

class LogRecorder final : public logging::Logger {
 public:
  // Enabled reports every level, so the recorder is handed each entry regardless of level.
  bool Enabled(logging::Level) const override { return true; }
  void Write(const logging::Entry& entry) override {
    // Message and fields are copied into owned strings before the lock is taken, which keeps the
    // critical section to the push.
    LoggedLine line{entry.level, std::string(entry.message), {}};
    for (const auto& field : *entry.fields) line.fields[field.key] = field.value;
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  // Returns a snapshot copy, so readers never hold the lock while other threads log.
  std::vector<LoggedLine> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::vector<std::string> Messages() const {
    std::vector<std::string> messages;
    // Built from one Lines snapshot, so the lock is taken only once.
    for (const auto& line : Lines()) messages.push_back(line.message);
    return messages;
  }

 private:
  // mutable so the const readers Lines and All can lock it.
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

// Service calls ("Start Movrik"), program runs ("run movrik install") and state checks ("check"),
// in the order they happened.
class EventLog {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> All() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Counts exact matches in a snapshot: "check" is counted, but "Start Movrik" is not counted as
  // "Start".
  long Count(const std::string& event) const {
    const auto all = All();
    return std::count(all.begin(), all.end(), event);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Forwards each call to inner_ and records it in the shared EventLog. Install and Status are
// recorded before the call. Uninstall, Start, Stop and Restart are recorded after it, through
// record. ProbeCommand and Kind pass through unrecorded.
class RecordingServices final : public platform::ServiceManager {
 public:
  RecordingServices(std::shared_ptr<platform::ServiceManager> inner, std::shared_ptr<EventLog> events)
      : inner_(std::move(inner)), events_(std::move(events)) {}
  Error Install(const platform::ServiceDefinition& definition) override {
    // Recorded before forwarding, unlike the four operations that go through record.
    events_->Add("Install " + definition.name);
    return inner_->Install(definition);
  }
  Error Uninstall(const std::string& name) override { return record("Uninstall", name, [&] { return inner_->Uninstall(name); }); }
  Error Start(const std::string& name) override { return record("Start", name, [&] { return inner_->Start(name); }); }
  Error Stop(const std::string& name) override { return record("Stop", name, [&] { return inner_->Stop(name); }); }
  Error Restart(const std::string& name) override { return record("Restart", name, [&] { return inner_->Restart(name); }); }
  Result<platform::ServiceState> Status(const std::string& name) override {
    events_->Add("Status " + name);
    return inner_->Status(name);
  }
  std::vector<std::string> ProbeCommand(const std::string& name) const override { return inner_->ProbeCommand(name); }
  std::string_view Kind() const override { return inner_->Kind(); }

 private:
  template <class Call>
  Error record(const char* op, const std::string& name, Call call) {
    // The callable captures name by reference. Its Error is returned unchanged after the event is
    // added.
    Error err = call();
    // Recorded when the call has returned, so that order checks see its end.
    events_->Add(std::string(op) + " " + name);
    return err;
  }
  std::shared_ptr<platform::ServiceManager> inner_;
  std::shared_ptr<EventLog> events_;
};

// The host's runner with the time limit of "version" runs shortened (the product's is 30 s).
class RecordingRunner final : public platform::ProcessRunner {
 public:
  // Wraps the platform's default runner and writes into the same EventLog as RecordingServices, so
  // service calls and program runs share one order.
  RecordingRunner(std::shared_ptr<EventLog> events, std::chrono::milliseconds version_limit)
      : inner_(platform::MakeProcessRunner()), events_(std::move(events)), version_limit_(version_limit) {}
  platform::ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                              const platform::ProcessOptions& options) override {
    platform::ProcessOptions adjusted = options;
    // Only an argument list of exactly {"version"} gets the shortened limit. "install" and other
    // runs keep the caller's time_limit.
    if (args == std::vector<std::string>{"version"}) adjusted.time_limit = version_limit_;
    auto result = inner_->Run(program, args, adjusted);
    // Recorded after the run returns, with only the program's file name. For example,
    // ".../movrik/movrik" with args {"install"} becomes "run movrik install".
    std::string event = "run " + fs::path(program).filename().string();
    for (const auto& arg : args) event += " " + arg;
    events_->Add(event);
    return result;
  }

 private:
  std::unique_ptr<platform::ProcessRunner> inner_;
  std::shared_ptr<EventLog> events_;
  std::chrono::milliseconds version_limit_;
};

inline constexpr char kCollectorVersion[] = "v1.0.0_20250310093908";
// The default version command, which prints kCollectorVersion without a trailing newline.
inline constexpr char kPrintCollectorVersion[] = "printf 'v1.0.0_20250310093908'";
// Registers the service under the name Movrik, with the script's own path ($0) as its binary. The
// service therefore points at whichever file ran "install".
inline constexpr char kRegisterService[] = "exec movrik-sc create Movrik binPath= \"$0\"";
// Kept short so that a test whose version command hangs ends quickly.
inline constexpr std::chrono::milliseconds kTestVersionLimit{700};

// A collector: `tag` tells the files apart, `version` and `install` are the shell commands of its
// two command words; without a word it runs as a service until SIGTERM (at most 120 s).
inline std::string CollectorScript(const std::string& tag, const std::string& version = kPrintCollectorVersion,
                                   const std::string& install = kRegisterService) {
  // A first argument of "version" or "install" runs the matching command. Anything else execs
  // sleep, so the sleep replaces the shell and receives SIGTERM directly.
  return "#!/bin/sh\n# tag: " + tag + "\ncase \"$1\" in\n  version) " + version + " ;;\n  install) " + install +
         " ;;\n  *) exec sleep 120 ;;\nesac\n";
}

// The tag of a script written by CollectorScript; "-" when the file does not exist.
inline std::string TagOf(const fs::path& path) {
  std::error_code ec;
  // symlink_status is used so a link whose target is gone still counts as existing. Links are
  // reported as "link" before anything is read, directories as "dir", and text without a tag line
  // as "?".
  if (!fs::exists(fs::symlink_status(path, ec))) return "-";
  if (fs::is_symlink(fs::symlink_status(path, ec))) return "link";
  if (fs::is_directory(path, ec)) return "dir";
  const std::string text = ReadFile(path);
  const auto at = text.find("# tag: ");
  if (at == std::string::npos) return "?";
  // For "#!/bin/sh\n# tag: live\n…", at is 10 and the tag runs from 17 up to the next newline,
  // giving "live".
  return text.substr(at + 7, text.find('\n', at) - at - 7);
}

inline void WriteExecutable(const fs::path& path, const std::string& content) {
  WriteFile(path, content);
  // 0755 lets the runner and the local service manager execute the script.
  fs::permissions(path, static_cast<fs::perms>(0755));
}

// A request with the multipart file field "file", its content in memory or in a temporary file.
inline web::Context UploadRequest(const std::string& content, const fs::path& temp_file = {}) {
  // size always comes from content. With an empty temp_file the content stays in memory; otherwise
  // it is written to that file and only temp_path is set.
  web::Context ctx;
  auto form = std::make_shared<web::MultipartForm>();
  web::FormFile file;
  file.field = "file";
  file.filename = "upload";
  file.size = content.size();
  if (temp_file.empty()) {
    file.memory = content;
  } else {
    WriteFile(temp_file, content);
    file.temp_path = temp_file.string();
  }
  form->files.emplace("file", file);
  ctx.request.method = "POST";
  ctx.request.form = form;
  return ctx;
}

// The body is compared byte for byte with EncodeJson of {code, message}, so key order and escaping
// must match what EncodeJson produces.
inline void ExpectAnswer(const web::Context& ctx, int status, int code, const std::string& message) {
  EXPECT_EQ(ctx.response.status, status);
  EXPECT_EQ(ctx.response.headers.Get("Content-Type"), web::kJsonContentType);
  EXPECT_EQ(ctx.response.body, web::EncodeJson(nlohmann::json{{"code", code}, {"message", message}}));
}

class ConsoleFixture : public ::testing::Test {
 protected:
  // The root dir and the published Server place the collector directory at root/movrik. PATH is
  // prefixed with MM_TEST_BIN_DIR so the probe finds movrik-sc, and the environment selects the
  // local manager with its state under root/.services.
  void SetUp() override {
    services_dir_ = root_ / ".services";
    collector_dir_ = root_ / "movrik";
    tools::SetRootDir(root_.str());
    config::Server server;
    server.movrik_dir_path = collector_dir_.string();
    config::Publish(server);

    saved_path_ = platform::GetEnv("PATH");
    platform::SetEnv("PATH", std::string(MM_TEST_BIN_DIR) + ":" + saved_path_);
    platform::SetEnv("MOVRIK_SERVICES_DIR", services_dir_.string());
    platform::SetEnv("MOVRIK_SERVICE_MANAGER", "local");
    // local_ stays unwrapped, so the fixture's own registration and state checks never appear in
    // events_.
    local_ = platform::MakeLocalServiceManager(services_dir_.string(), std::chrono::seconds(10));
    platform::SetServices(std::make_shared<RecordingServices>(local_, events_));
    platform::SetProcesses(std::make_shared<RecordingRunner>(events_, kTestVersionLimit));
    logging::SetGlobal(logger_);
    // The replacement runner records "check" and drops the task, so no state check actually runs.
    console::SetTaskRunner([events = events_](std::function<void()>) { events->Add("check"); });
    console::SetStateWord("BEFORE");
  }

  void TearDown() override {
    // Stops any service still running, so no collector process outlives the test. Errors are
    // ignored because teardown must go on.
    for (const char* name : {"Movrik", "MovrikManage"}) {
      if (auto state = local_->Status(name); state.ok() && state.value() == platform::ServiceState::kRunning) {
        [[maybe_unused]] const Error ignored = local_->Stop(name);
      }
    }
    console::SetTaskRunner(nullptr);
    // A fresh recorder replaces the fixture's logger rather than leaving none set.
    logging::SetGlobal(std::make_shared<LogRecorder>());
    platform::SetProcesses(nullptr);
    platform::SetServices(nullptr);
    platform::SetEnv("PATH", saved_path_);
    platform::UnsetEnv("MOVRIK_SERVICES_DIR");
    platform::UnsetEnv("MOVRIK_SERVICE_MANAGER");
  }

  // Live is the running collector file; Backup, Upload and SetAside are the other names used in
  // the same directory.
  fs::path Live() const { return collector_dir_ / "movrik"; }
  fs::path Backup() const { return collector_dir_ / "back_movrik"; }
  fs::path Upload() const { return collector_dir_ / "new_movrik"; }
  fs::path SetAside() const { return collector_dir_ / "roll_movrik"; }

  // Registers the collector's service for the live file, and starts it when asked.
  void RegisterCollector(bool start) {
    platform::ServiceDefinition definition;
    definition.name = "Movrik";
    definition.executable = Live().string();
    ASSERT_TRUE(local_->Install(definition).ok());
    if (start) {
      ASSERT_TRUE(local_->Start("Movrik").ok());
    }
  }

  // "none", "stopped" or "running".
  std::string ServiceState(const std::string& name = "Movrik") const {
    // Any Status error counts as "none", not only a service that was never registered.
    auto state = local_->Status(name);
    if (!state.ok()) return "none";
    return state.value() == platform::ServiceState::kRunning ? "running" : "stopped";
  }

  TempRoot root_;
  fs::path services_dir_;
  fs::path collector_dir_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::shared_ptr<LogRecorder> logger_ = std::make_shared<LogRecorder>();
  std::shared_ptr<platform::ServiceManager> local_;
  std::string saved_path_;
};

}  // namespace mm::test
