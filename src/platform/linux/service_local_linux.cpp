// Linux: the local service manager, a small stand-in for a system service manager where there is
// none (containers, the demo, the tests). State lives in files below one directory; a started
// service is detached from its caller (forked twice, own session) and stopped with SIGTERM.
#include "platform/service.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "platform/files.hpp"
#include "platform/linux/detached_child_linux.hpp"

extern char** environ;

namespace mm::platform {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Files of one service, in STATE_DIR/NAME/.
constexpr char kDefinitionFile[] = "definition";  // key=value lines, see formatDefinition
constexpr char kPidFile[] = "pid";                // "PID STARTTIME" while the service runs
constexpr char kStoppingFile[] = "stopping";      // present while a stop waits
constexpr char kDeletedFile[] = "deleted";        // registration goes when the process ends
// Every access takes an exclusive flock on this file of the state directory.
constexpr char kLockFile[] = ".lock";

constexpr char kServiceNameVariable[] = "MOVRIK_SERVICE_NAME";

std::string errnoText(int error) {
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);
}

// Names become directory names: no separator, and nothing that starts with a dot (".", "..",
// the lock file).
std::optional<std::string> readText(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fd);
  return text;
}

// Replaces `path` as a whole: a reader sees the old or the new content, never a part.
Error writeTextAtomically(const fs::path& path, const std::string& text) {
  return WriteFileAtomically(path.string(), text, 0644);
}

Error touch(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Error("create " + path.string() + ": " + errnoText(errno));
  ::close(fd);
  return {};
}

// Values keep any byte but the line structure: backslash, line feed and carriage return escaped.
std::string escapeValue(const std::string& value) {
  std::string out;
  for (const char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

std::string unescapeValue(const std::string& value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    const char next = value[++i];
    out += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
  }
  return out;
}

std::string formatDefinition(const ServiceDefinition& definition) {
  std::string text;
  text += "name=" + escapeValue(definition.name) + "\n";
  text += "display_name=" + escapeValue(definition.display_name) + "\n";
  text += "description=" + escapeValue(definition.description) + "\n";
  text += "executable=" + escapeValue(definition.executable) + "\n";
  text += std::string("start=") + (definition.auto_start ? "auto" : "demand") + "\n";
  for (const auto& argument : definition.arguments) text += "arg=" + escapeValue(argument) + "\n";
  return text;
}

ServiceDefinition parseDefinition(const std::string& text) {
  ServiceDefinition definition;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(begin, end - begin);
    begin = end + 1;
    const std::size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = unescapeValue(line.substr(equals + 1));
    if (key == "name") {
      definition.name = value;
    } else if (key == "display_name") {
      definition.display_name = value;
    } else if (key == "description") {
      definition.description = value;
    } else if (key == "executable") {
      definition.executable = value;
    } else if (key == "start") {
      definition.auto_start = value == "auto";
    } else if (key == "arg") {
      definition.arguments.push_back(value);
    }
  }
  return definition;
}

// A process as recorded when it was started: the pid and the start time (field 22 of
// /proc/PID/stat, in clock ticks since boot), so that a reused pid is not taken for the service.
struct ProcessRecord {
  pid_t pid = 0;
  unsigned long long start_time = 0;
};

struct ProcessStat {
  char state = '?';
  unsigned long long start_time = 0;
};

std::optional<ProcessStat> readProcessStat(pid_t pid) {
  const auto text = readText("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // The command name (field 2) is in parentheses and may hold blanks and parentheses itself.
  const std::size_t close = text->rfind(')');
  if (close == std::string::npos || close + 2 >= text->size()) return std::nullopt;
  ProcessStat stat;
  stat.state = (*text)[close + 2];
  std::size_t position = close + 2;
  for (int field = 3; field < 22; ++field) {
    position = text->find(' ', position);
    if (position == std::string::npos) return std::nullopt;
    ++position;
  }
  stat.start_time = std::strtoull(text->c_str() + position, nullptr, 10);
  return stat;
}

// A zombie has ended; only its parent's wait is missing.
bool isRunning(const ProcessRecord& record) {
  const auto stat = readProcessStat(record.pid);
  return stat && stat->start_time == record.start_time && stat->state != 'Z' && stat->state != 'X';
}

std::optional<ProcessRecord> readPidFile(const fs::path& path) {
  const auto text = readText(path);
  if (!text) return std::nullopt;
  ProcessRecord record;
  char* end = nullptr;
  const long pid = std::strtol(text->c_str(), &end, 10);
  if (pid <= 0 || pid > INT_MAX || *end != ' ') return std::nullopt;
  record.pid = static_cast<pid_t>(pid);
  record.start_time = std::strtoull(end + 1, nullptr, 10);
  return record;
}

class StateLock {
 public:
  // Waits for the lock. `fd_` is -1 when the lock file cannot be opened; see error().
  explicit StateLock(const fs::path& state_dir) {
    const fs::path path = state_dir / kLockFile;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd_ < 0) {
      error_ = Error("open " + path.string() + ": " + errnoText(errno));
      return;
    }
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      error_ = Error("lock " + path.string() + ": " + errnoText(errno));
      break;
    }
  }
  ~StateLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  StateLock(const StateLock&) = delete;
  StateLock& operator=(const StateLock&) = delete;
  const Error& error() const { return error_; }

 private:
  int fd_ = -1;
  Error error_;
};

// One service's registration as read under the lock.
struct Snapshot {
  bool registered = false;
  bool marked_for_deletion = false;
  bool stopping = false;
  std::optional<ProcessRecord> running;
};

// What the grandchild reports back through the pipe: its pid (from the intermediate process),
// or the step that failed with its errno.
struct LaunchReport {
  enum Kind : int { kPid, kForkFailed, kChdirFailed, kExecFailed } kind;
  int value;
};

void report(int fd, LaunchReport::Kind kind, int value) {
  const LaunchReport record{kind, value};
  [[maybe_unused]] const ssize_t n = ::write(fd, &record, sizeof record);
}

// Everything the child processes use is prepared before fork: between fork and exec only
// async-signal-safe calls are made (the caller may have many threads).
struct LaunchPlan {
  std::string program;
  std::string directory;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;
  int max_fd = 1024;
};

LaunchPlan makePlan(const std::string& name, const ServiceDefinition& definition) {
  LaunchPlan plan;
  plan.program = definition.executable;
  plan.directory = fs::path(definition.executable).parent_path().string();
  if (plan.directory.empty()) plan.directory = "/";
  plan.arguments.push_back(definition.executable);
  plan.arguments.insert(plan.arguments.end(), definition.arguments.begin(), definition.arguments.end());
  const std::string marker = std::string(kServiceNameVariable) + "=";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::strncmp(*entry, marker.c_str(), marker.size()) != 0) plan.environment.emplace_back(*entry);
  }
  plan.environment.push_back(marker + name);
  for (auto& argument : plan.arguments) plan.argv.push_back(argument.data());
  plan.argv.push_back(nullptr);
  for (auto& variable : plan.environment) plan.envp.push_back(variable.data());
  plan.envp.push_back(nullptr);
  plan.max_fd = MaxDescriptorCount();
  return plan;
}

// The service process, between fork and exec: own session, the program's directory, the null
// device for standard input, output and error, no other descriptor but `report_fd` (closed by
// the exec), no blocked signal and every signal at its default action.
[[noreturn]] void execService(const LaunchPlan& plan, int report_fd) {
  DetachForExec(report_fd, plan.max_fd);
  if (::chdir(plan.directory.c_str()) != 0) {
    report(report_fd, LaunchReport::kChdirFailed, errno);
    ::_exit(127);
  }
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  report(report_fd, LaunchReport::kExecFailed, errno);
  ::_exit(127);
}

// Starts the service detached from the caller: the caller's child forks the service and ends at
// once, so the service is nobody's child here and the caller (perhaps the long-lived manager)
// has no zombie to collect. Gives the service's record, or no record when it has ended already.
Result<std::optional<ProcessRecord>> launch(const std::string& name, const ServiceDefinition& definition) {
  LaunchPlan plan = makePlan(name, definition);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Error("start " + name + ": pipe: " + errnoText(errno));
  const pid_t intermediate = ::fork();
  if (intermediate < 0) {
    const int saved = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return Error("start " + name + ": fork: " + errnoText(saved));
  }
  if (intermediate == 0) {
    ::close(pipe_fds[0]);
    const pid_t service = ::_Fork();
    if (service < 0) {
      report(pipe_fds[1], LaunchReport::kForkFailed, errno);
      ::_exit(1);
    }
    if (service == 0) execService(plan, pipe_fds[1]);
    report(pipe_fds[1], LaunchReport::kPid, service);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // End of file once the intermediate has ended and the service has executed its program.
  pid_t pid = -1;
  std::optional<LaunchReport> failure;
  LaunchReport record{};
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], &record, sizeof record);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (record.kind == LaunchReport::kPid) {
      pid = record.value;
    } else {
      failure = record;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }

  if (failure) {
    const std::string reason = errnoText(failure->value);
    switch (failure->kind) {
      case LaunchReport::kForkFailed:
        return Error("start " + name + ": fork: " + reason);
      case LaunchReport::kChdirFailed:
        return Error("start " + name + ": chdir " + plan.directory + ": " + reason);
      default:
        return Error("start " + name + ": exec " + plan.program + ": " + reason);
    }
  }
  if (pid <= 0) return Error("start " + name + ": the service process did not report its pid");
  const auto stat = readProcessStat(pid);
  if (!stat || stat->state == 'Z' || stat->state == 'X') return std::optional<ProcessRecord>();
  return std::optional<ProcessRecord>(ProcessRecord{pid, stat->start_time});
}

class LocalServiceManager final : public ServiceManager {
 public:
  LocalServiceManager(std::string state_dir, std::chrono::milliseconds stop_wait_limit)
      : state_dir_(std::move(state_dir)), stop_wait_limit_(stop_wait_limit) {}

  // ServiceManager
  Error Install(const ServiceDefinition& definition) override {
    const std::string& name = definition.name;
    if (auto err = CheckServiceName(name)) return err;
    std::error_code ec;
    fs::create_directories(state_dir_, ec);
    if (ec) return Error("create " + state_dir_.string() + ": " + ec.message());
    StateLock lock(state_dir_);
    if (lock.error()) return lock.error();
    const Snapshot snapshot = refresh(name);
    if (snapshot.marked_for_deletion) return Error(std::string(kServiceMarkedForDeletion));
    if (snapshot.registered) return Error("service " + name + " already exists");

    ServiceDefinition stored = definition;
    // The service runs in its program's directory, so a relative path is resolved now.
    if (!stored.executable.empty()) stored.executable = fs::absolute(stored.executable, ec).string();
    fs::create_directories(serviceDir(name), ec);
    if (ec) return Error("create " + serviceDir(name).string() + ": " + ec.message());
    return writeTextAtomically(serviceDir(name) / kDefinitionFile, formatDefinition(stored));
  }

  Error Uninstall(const std::string& name) override {
    if (auto err = CheckServiceName(name)) return err;
    if (!fs::is_directory(state_dir_)) return notInstalled(name);
    StateLock lock(state_dir_);
    if (lock.error()) return lock.error();
    const Snapshot snapshot = refresh(name);
    if (!snapshot.registered) return notInstalled(name);
    if (snapshot.marked_for_deletion) return Error(std::string(kServiceMarkedForDeletion));
    if (snapshot.running) return touch(serviceDir(name) / kDeletedFile);
    return removeRegistration(name);
  }

  Error Start(const std::string& name) override {
    if (auto err = CheckServiceName(name)) return err;
    if (!fs::is_directory(state_dir_)) return notInstalled(name);
    StateLock lock(state_dir_);
    if (lock.error()) return lock.error();
    const Snapshot snapshot = refresh(name);
    if (!snapshot.registered) return notInstalled(name);
    if (snapshot.marked_for_deletion) return Error(std::string(kServiceMarkedForDeletion));
    if (snapshot.running) return Error(std::string(kServiceAlreadyRunning));

    const auto text = readText(serviceDir(name) / kDefinitionFile);
    if (!text) return Error("read " + (serviceDir(name) / kDefinitionFile).string() + ": " + errnoText(errno));
    auto launched = launch(name, parseDefinition(*text));
    if (!launched.ok()) return launched.error();
    if (!launched.value()) return {};
    const ProcessRecord& record = *launched.value();
    return writeTextAtomically(serviceDir(name) / kPidFile,
                               std::to_string(record.pid) + " " + std::to_string(record.start_time) + "\n");
  }

  Error Stop(const std::string& name) override {
    if (auto err = CheckServiceName(name)) return err;
    if (!fs::is_directory(state_dir_)) return notInstalled(name);
    ProcessRecord process;
    {
      StateLock lock(state_dir_);
      if (lock.error()) return lock.error();
      const Snapshot snapshot = refresh(name);
      if (!snapshot.registered) return notInstalled(name);
      if (!snapshot.running) return Error(std::string(kServiceNotStarted));
      process = *snapshot.running;
      if (auto err = touch(serviceDir(name) / kStoppingFile)) return err;
      if (::kill(process.pid, SIGTERM) != 0 && errno != ESRCH) {
        const int saved = errno;
        std::error_code ec;
        fs::remove(serviceDir(name) / kStoppingFile, ec);
        return Error("stop " + name + ": " + errnoText(saved));
      }
    }

    const auto deadline = Clock::now() + stop_wait_limit_;
    while (isRunning(process)) {
      if (Clock::now() >= deadline) {
        // The service ignored the request and runs on: it reads as running again.
        StateLock lock(state_dir_);
        std::error_code ec;
        if (isRunning(process)) fs::remove(serviceDir(name) / kStoppingFile, ec);
        return StopTimeoutError(name, stop_wait_limit_);
      }
      std::this_thread::sleep_for(kStopPollInterval);
    }
    StateLock lock(state_dir_);
    refresh(name);
    return {};
  }

  Error Restart(const std::string& name) override {
    if (auto err = Stop(name)) return err;
    return Start(name);
  }

  Result<ServiceState> Status(const std::string& name) override {
    auto state = Query(name);
    if (!state.ok()) return state.error();
    return state.value() == LocalServiceState::kRunning ? ServiceState::kRunning : ServiceState::kStopped;
  }

  std::vector<std::string> ProbeCommand(const std::string& name) const override {
    return {"movrik-sc", "query", name};
  }

  std::string_view Kind() const override { return "local"; }

  Result<LocalServiceState> Query(const std::string& name) {
    if (auto err = CheckServiceName(name)) return err;
    if (!fs::is_directory(state_dir_)) return Error(std::string(kServiceNotInstalled));
    StateLock lock(state_dir_);
    if (lock.error()) return lock.error();
    const Snapshot snapshot = refresh(name);
    if (!snapshot.registered) return Error(std::string(kServiceNotInstalled));
    if (!snapshot.running) return LocalServiceState::kStopped;
    return snapshot.stopping ? LocalServiceState::kStopPending : LocalServiceState::kRunning;
  }

 private:
  fs::path serviceDir(const std::string& name) const { return state_dir_ / name; }

  static Error notInstalled(const std::string& name) { return Error("service " + name + " is not installed"); }

  Error removeRegistration(const std::string& name) {
    std::error_code ec;
    fs::remove_all(serviceDir(name), ec);
    if (ec) return Error("remove " + serviceDir(name).string() + ": " + ec.message());
    return {};
  }

  // Reads the registration under the lock and tidies it: the records of an ended process go,
  // and so does a registration marked for deletion once its process has ended.
  Snapshot refresh(const std::string& name) {
    Snapshot snapshot;
    const fs::path dir = serviceDir(name);
    std::error_code ec;
    if (!fs::exists(dir / kDefinitionFile, ec)) return snapshot;
    snapshot.registered = true;
    snapshot.marked_for_deletion = fs::exists(dir / kDeletedFile, ec);
    snapshot.stopping = fs::exists(dir / kStoppingFile, ec);
    const auto record = readPidFile(dir / kPidFile);
    if (record && isRunning(*record)) {
      snapshot.running = record;
      return snapshot;
    }
    fs::remove(dir / kPidFile, ec);
    fs::remove(dir / kStoppingFile, ec);
    snapshot.stopping = false;
    if (snapshot.marked_for_deletion && !removeRegistration(name)) return Snapshot{};
    return snapshot;
  }

  fs::path state_dir_;
  std::chrono::milliseconds stop_wait_limit_;
};

}  // namespace

std::unique_ptr<ServiceManager> MakeLocalServiceManager(const std::string& state_dir) {
  return MakeLocalServiceManager(state_dir, kStopWaitLimit);
}

std::unique_ptr<ServiceManager> MakeLocalServiceManager(const std::string& state_dir,
                                                        std::chrono::milliseconds stop_wait_limit) {
  return std::make_unique<LocalServiceManager>(state_dir, stop_wait_limit);
}

Result<LocalServiceState> QueryLocalService(const std::string& state_dir, const std::string& name) {
  return LocalServiceManager(state_dir, kStopWaitLimit).Query(name);
}

}  // namespace mm::platform
