// Linux: child processes through posix_spawn, in a process group of their own, with standard
// output read through a pipe and the exit watched through a pidfd; at the time limit the whole
// group is killed.
#include "platform/process.hpp"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace mm::platform {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// After the child has ended, output is still read while it keeps coming; a grandchild that holds
// the pipe open but writes nothing more for this long does not hold the caller.
constexpr milliseconds kDrainGrace{100};
// Without a pidfd (kernels before 5.3) the exit is checked at this interval.
constexpr milliseconds kExitPollInterval{10};

std::string errnoText(int error) {
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);
}

// The signal's description in lower case, as "killed" or "segmentation fault".
std::string signalName(int signal) {
  const char* description = ::sigdescr_np(signal);
  if (description == nullptr) return "signal " + std::to_string(signal);
  std::string name(description);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { Reset(); }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  void Reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // Standard output into `output_fd`, standard input and error on the null device, nothing else
  // inherited; own process group; no blocked signal and every signal at its default action (the
  // caller blocks the stop signals in all its threads).
  int Prepare(int output_fd) {
    int rc = ::posix_spawn_file_actions_adddup2(&actions_, output_fd, STDOUT_FILENO);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions_, STDERR_FILENO + 1);
    if (rc != 0) return rc;
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    rc = ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr_, 0);
    if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr_, &none);
    if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr_, &all);
    return rc;
  }

  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// Reads what the pipe holds now; false at end of file or on a read error.
bool readAvailable(int fd, std::string& output) {
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      output.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
}

int waitChild(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

class LinuxProcessRunner final : public ProcessRunner {
 public:
  // ProcessRunner
  ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                    const ProcessOptions& options) override {
    ProcessResult result;
    const auto deadline = Clock::now() + options.time_limit;

    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      result.error = Error("fork/exec " + program + ": " + errnoText(errno));
      return result;
    }
    FileDescriptor read_end(pipe_fds[0]);
    FileDescriptor write_end(pipe_fds[1]);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    pid_t pid = -1;
    int rc = setup.Prepare(write_end.get());
    if (rc == 0) {
      const bool search = options.search_path && program.find('/') == std::string::npos;
      rc = search ? ::posix_spawnp(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ)
                  : ::posix_spawn(&pid, program.c_str(), setup.actions(), setup.attr(), argv.data(), environ);
    }
    write_end.Reset();
    if (rc != 0) {
      result.error = Error("fork/exec " + program + ": " + errnoText(rc));
      return result;
    }
    ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);

    // pidfds are always close-on-exec.
    FileDescriptor exit_fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    bool pipe_open = true;
    bool exited = false;
    bool timed_out = false;
    int status = 0;
    while (!exited) {
      pollfd fds[2] = {{read_end.get(), POLLIN, 0}, {exit_fd.get(), POLLIN, 0}};
      int timeout = remainingMs(deadline);
      if (exit_fd.get() < 0 && timeout > kExitPollInterval.count()) timeout = static_cast<int>(kExitPollInterval.count());
      // A closed pipe is left out of the poll (a negative descriptor is skipped).
      if (!pipe_open) fds[0].fd = -1;
      const int ready = ::poll(fds, 2, timeout);
      if (ready < 0 && errno != EINTR) break;
      if (pipe_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
        pipe_open = readAvailable(read_end.get(), result.output);
      }
      if (fds[1].revents & POLLIN) {
        status = waitChild(pid);
        exited = true;
      } else if (exit_fd.get() < 0) {
        int polled = 0;
        const pid_t done = ::waitpid(pid, &polled, WNOHANG);
        if (done == pid) {
          status = polled;
          exited = true;
        }
      }
      if (!exited && Clock::now() >= deadline) {
        ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        status = waitChild(pid);
        exited = true;
        timed_out = true;
      }
    }
    if (!exited) {
      // poll itself failed: end the child rather than leave it unreaped.
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      status = waitChild(pid);
    }
    if (pipe_open) drain(read_end.get(), deadline, result.output);

    if (timed_out) {
      result.error = Error("process " + program + " did not end within " +
                           FormatSeconds(options.time_limit) + " and was killed");
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
      result.error = Error("exit status " + std::to_string(WEXITSTATUS(status)));
    } else if (WIFSIGNALED(status)) {
      result.error = Error("signal: " + signalName(WTERMSIG(status)));
    }
    return result;
  }

 private:
  // Reads the output that is still on its way after the child ended: until end of file, until
  // nothing has come for kDrainGrace, or until the deadline.
  static void drain(int fd, Clock::time_point deadline, std::string& output) {
    for (;;) {
      pollfd pfd{fd, POLLIN, 0};
      int wait = static_cast<int>(kDrainGrace.count());
      const int left = remainingMs(deadline);
      if (left < wait) wait = left;
      const int ready = ::poll(&pfd, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      if (!readAvailable(fd, output)) return;
    }
  }
};

}  // namespace

std::unique_ptr<ProcessRunner> MakeProcessRunner() { return std::make_unique<LinuxProcessRunner>(); }

}  // namespace mm::platform
