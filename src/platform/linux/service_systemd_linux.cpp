// Linux: services as systemd units, driven through `systemctl` (found through the search path)
// and unit files written to the unit directory.
#include "platform/service.hpp"

#include "platform/files.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <filesystem>
#include <thread>
#include <unistd.h>

#include "platform/process.hpp"

namespace mm::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Appends ".service", so the name "collector" gives the unit "collector.service"; every systemctl
// call and the unit file's name go through here.
std::string unitName(const std::string& name) { return name + ".service"; }

// One word of a command line in a unit file: double-quoted with C-style escapes (systemd.syntax),
// "%" doubled against specifier expansion and "$" doubled against variable expansion.
std::string quoteWord(const std::string& word) {
  // The quotes keep a word with spaces as one argument; for example, the word a"b%c is written as
  // "a\"b%%c".
  std::string out = "\"";
  for (const char c : word) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A one-line setting value: line breaks would start new settings, "%" starts a specifier.
std::string settingValue(const std::string& value) {
  std::string out;
  for (const char c : value) {
    // A line break is replaced by a space, so a value spanning two lines still fits on the one
    // Description line.
    if (c == '\n' || c == '\r') {
      out += ' ';
    } else if (c == '%') {
      out += "%%";
    } else {
      out += c;
    }
  }
  return out;
}

// ExecStart is the quoted executable followed by each quoted argument, separated by spaces;
// Restart=on-failure restarts a failed service after 5 seconds, and WantedBy is what `systemctl
// enable` links the unit into.
std::string unitText(const ServiceDefinition& definition) {
  std::string exec_start = quoteWord(definition.executable);
  for (const auto& argument : definition.arguments) exec_start += " " + quoteWord(argument);
  // An empty display_name falls back to the service name.
  const std::string& description = definition.display_name.empty() ? definition.name : definition.display_name;
  return "[Unit]\n"
         "Description=" + settingValue(description) + "\n"
         "After=network.target\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + exec_start + "\n"
         "Restart=on-failure\n"
         "RestartSec=5\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

// Mode 0644 lets the owner write the unit file and everyone read it.
Error writeUnitFile(const fs::path& path, const std::string& text) {
  return WriteFileAtomically(path.string(), text, 0644);
}

// The unit's state as `systemctl show` gives it.
struct UnitState {
  std::string load_state;
  std::string active_state;
  std::string sub_state;

  // Any load state other than "not-found" counts as existing, so a unit that loaded with an error
  // still blocks Install.
  bool Exists() const { return load_state != "not-found"; }
  // "activating" and "reloading" count as running, matching kRunning's "start pending".
  bool Running() const {
    return active_state == "active" || active_state == "activating" || active_state == "reloading";
  }
  // "deactivating" is neither running nor stopped, so Stop keeps polling through it.
  bool Stopped() const { return active_state == "inactive" || active_state == "failed"; }
};

// Runs systemctl under the default 30s time limit; any failure, such as a non-zero exit, is
// returned with the whole command line in front, as in "systemctl enable x.service: exit status
// 1", and the output is then dropped.
Result<std::string> systemctl(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.search_path = true;
  ProcessResult result = Processes().Run("systemctl", args, options);
  if (result.error) {
    std::string command = "systemctl";
    for (const auto& arg : args) command += " " + arg;
    return Error(command + ": " + result.error.message());
  }
  return std::move(result.output);
}

class SystemdServiceManager final : public ServiceManager {
 public:
  SystemdServiceManager(std::string unit_dir, std::chrono::milliseconds stop_wait_limit)
      : unit_dir_(std::move(unit_dir)), stop_wait_limit_(stop_wait_limit) {}

  // ServiceManager
  Error Install(const ServiceDefinition& definition) override {
    const std::string& name = definition.name;
    if (auto err = CheckServiceName(name)) return err;
    // Queried before writing, so an existing unit is never overwritten.
    auto state = query(name);
    if (!state.ok()) return state.error();
    if (state.value().Exists()) return Error("service " + name + " already exists");
    if (auto err = writeUnitFile(unitPath(name), unitText(definition))) return err;
    // daemon-reload runs before enable so that systemd has read the new file; Install never starts
    // the service, and a failed enable leaves the file in place.
    if (auto reloaded = systemctl({"daemon-reload"}); !reloaded.ok()) return reloaded.error();
    if (definition.auto_start) {
      if (auto enabled = systemctl({"enable", unitName(name)}); !enabled.ok()) return enabled.error();
    }
    return {};
  }

  Error Uninstall(const std::string& name) override {
    if (auto err = CheckServiceName(name)) return err;
    std::error_code ec;
    // Only a file in unit_dir_ counts as installed here, unlike the query in Install; an error
    // while checking also counts as absent.
    if (!fs::exists(unitPath(name), ec)) return Error("service " + name + " is not installed");
    if (auto disabled = systemctl({"disable", unitName(name)}); !disabled.ok()) return disabled.error();
    // When remove returns false and sets no error code, the file was already gone, and that is
    // accepted.
    if (!fs::remove(unitPath(name), ec) && ec) {
      return Error("remove " + unitPath(name).string() + ": " + ec.message());
    }
    if (auto reloaded = systemctl({"daemon-reload"}); !reloaded.ok()) return reloaded.error();
    return {};
  }

  Error Start(const std::string& name) override {
    if (auto err = CheckServiceName(name)) return err;
    auto state = query(name);
    if (!state.ok()) return state.error();
    if (!state.value().Exists()) return Error("service " + name + " is not installed");
    if (state.value().Running()) return Error(std::string(kServiceAlreadyRunning));
    // --no-block returns once the start job is queued, without waiting for the unit to run.
    if (auto started = systemctl({"start", "--no-block", unitName(name)}); !started.ok()) return started.error();
    return {};
  }

  Error Stop(const std::string& name) override {
    if (auto err = CheckServiceName(name)) return err;
    auto state = query(name);
    if (!state.ok()) return state.error();
    if (!state.value().Exists()) return Error("service " + name + " is not installed");
    if (!state.value().Running()) return Error(std::string(kServiceNotStarted));
    // --no-block plus polling here bounds the wait by stop_wait_limit_; with the default 20100 ms
    // and 50 ms polls, that is roughly 400 queries before the timeout error.
    if (auto stopped = systemctl({"stop", "--no-block", unitName(name)}); !stopped.ok()) return stopped.error();

    // Stopped means inactive or failed; "deactivating" (stop pending) is still waited for.
    const auto deadline = Clock::now() + stop_wait_limit_;
    for (;;) {
      state = query(name);
      if (!state.ok()) return state.error();
      if (state.value().Stopped()) return {};
      // The deadline is checked only after a query, so a service that stops just before the
      // deadline still returns success.
      if (Clock::now() >= deadline) return StopTimeoutError(name, stop_wait_limit_);
      std::this_thread::sleep_for(kStopPollInterval);
    }
  }

  Error Restart(const std::string& name) override {
    // A failed Stop returns its error without calling Start.
    if (auto err = Stop(name)) return err;
    return Start(name);
  }

  // Stopping a unit ends every process of its control group, the caller's helper included, so
  // systemd runs the whole restart as one job of its own.
  Error RestartUnattended(const std::string& name) override {
    if (auto err = CheckServiceName(name)) return err;
    auto state = query(name);
    if (!state.ok()) return state.error();
    if (!state.value().Exists()) return Error("service " + name + " is not installed");
    if (!state.value().Running()) return Error(std::string(kServiceNotStarted));
    // A single restart job does both the stop and the start, so the job completes even after the
    // calling helper has ended.
    if (auto restarted = systemctl({"restart", "--no-block", unitName(name)}); !restarted.ok()) {
      return restarted.error();
    }
    return {};
  }

  Result<ServiceState> Status(const std::string& name) override {
    if (auto err = CheckServiceName(name)) return err;
    auto state = query(name);
    if (!state.ok()) return state.error();
    const UnitState& unit = state.value();
    if (!unit.Exists()) return Error(std::string(kServiceNotInstalled));
    if (unit.Running()) return ServiceState::kRunning;
    // "deactivating" maps to kStopped as a pending stop; any other active state gives kOther.
    if (unit.Stopped() || unit.active_state == "deactivating") return ServiceState::kStopped;
    return ServiceState::kOther;
  }

  std::vector<std::string> ProbeCommand(const std::string& name) const override {
    // The name is not checked here.
    return {"systemctl", "cat", unitName(name)};
  }

  std::string_view Kind() const override { return "systemd"; }

 private:
  // For example, unit_dir_ "/etc/systemd/system" and name "x" give
  // "/etc/systemd/system/x.service".
  fs::path unitPath(const std::string& name) const { return fs::path(unit_dir_) / unitName(name); }

  // Parses "Key=Value" lines, splitting at the first "=" so that later "=" signs stay in the
  // value; lines without "=" and unknown keys are skipped.
  static Result<UnitState> query(const std::string& name) {
    auto output = systemctl({"show", unitName(name), "-p", "LoadState", "-p", "ActiveState", "-p", "SubState"});
    if (!output.ok()) return output.error();
    UnitState state;
    const std::string& text = output.value();
    std::size_t begin = 0;
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      // A last line without a trailing newline is still read; begin then passes the end and the
      // loop stops.
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(begin, end - begin);
      begin = end + 1;
      const std::size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      const std::string key = line.substr(0, equals);
      const std::string value = line.substr(equals + 1);
      if (key == "LoadState") state.load_state = value;
      if (key == "ActiveState") state.active_state = value;
      if (key == "SubState") state.sub_state = value;
    }
    // SubState may stay empty, but without LoadState or ActiveState the output cannot be judged.
    if (state.load_state.empty() || state.active_state.empty()) {
      return Error("systemctl show " + unitName(name) + ": unexpected output \"" + text + "\"");
    }
    return state;
  }

  // Where unit files are written, and where Uninstall checks for them.
  std::string unit_dir_;
  // The bound on Stop's wait.
  std::chrono::milliseconds stop_wait_limit_;
};

}  // namespace

std::unique_ptr<ServiceManager> MakeSystemdServiceManager(const std::string& unit_dir) {
  // Uses the shared default of 20.1 s.
  return MakeSystemdServiceManager(unit_dir, kStopWaitLimit);
}

std::unique_ptr<ServiceManager> MakeSystemdServiceManager(const std::string& unit_dir,
                                                          std::chrono::milliseconds stop_wait_limit) {
  return std::make_unique<SystemdServiceManager>(unit_dir, stop_wait_limit);
}

}  // namespace mm::platform
