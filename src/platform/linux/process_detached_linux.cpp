// Linux: detached programs. The caller's child forks the program and ends at once, so the
// program is nobody's child here and survives the caller's end; a pipe that the exec closes
// tells whether the exec succeeded.
#include "platform/process.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/detached_child_linux.hpp"

extern char** environ;

namespace mm::platform {
namespace {

// What the program's process reports when its start failed: the step and its errno.
struct StartFailure {
  enum Kind : int { kForkFailed, kExecFailed } kind;
  int error;
};

void reportFailure(int fd, StartFailure::Kind kind, int error) {
  const StartFailure failure{kind, error};
  [[maybe_unused]] const ssize_t n = ::write(fd, &failure, sizeof failure);
}

// Between fork and exec only async-signal-safe calls are made (the caller may have many
// threads): everything else is prepared before.
[[noreturn]] void execDetached(const char* program, char* const* argv, int report_fd, int max_fd) {
  DetachForExec(report_fd, max_fd);
  ::execve(program, argv, environ);
  reportFailure(report_fd, StartFailure::kExecFailed, errno);
  ::_exit(127);
}

}  // namespace

Error SpawnDetached(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> words;
  words.push_back(program);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  const int max_fd = MaxDescriptorCount();

  const auto failed = [&](int error) { return Error("fork/exec " + program + ": " + std::strerror(error)); };
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failed(errno);
  const pid_t intermediate = ::fork();
  if (intermediate < 0) {
    const int saved = errno;
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    return failed(saved);
  }
  if (intermediate == 0) {
    ::close(pipe_fds[0]);
    const pid_t detached = ::_Fork();
    if (detached < 0) {
      reportFailure(pipe_fds[1], StartFailure::kForkFailed, errno);
      ::_exit(1);
    }
    if (detached == 0) execDetached(program.c_str(), argv.data(), pipe_fds[1], max_fd);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  // End of file once the intermediate has ended and the program has been executed.
  StartFailure failure{};
  bool reported = false;
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], &failure, sizeof failure);
    if (n < 0 && errno == EINTR) continue;
    if (n == static_cast<ssize_t>(sizeof failure)) {
      reported = true;
      continue;
    }
    break;
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(intermediate, &status, 0) < 0 && errno == EINTR) {
  }
  if (reported) return failed(failure.error);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error("fork/exec " + program + ": the intermediate process failed");
  return {};
}

}  // namespace mm::platform
