/*
 * Starts test children with fork and execve and watches them by polling. BackgroundChild's
 * constructor picks two scratch files and spawns the program into its own process group, with
 * standard input from /dev/null and standard output and error written to those files. Wait reaps
 * the child with a non-blocking waitpid, and the destructor kills the group if still needed and
 * removes both files. RunChild wraps one BackgroundChild, kills it when the limit passes, and
 * reads both files before its destructor deletes them.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include "support/temp_root.hpp"

extern char** environ;

namespace mm::test {
namespace {

// Names stay unique within the run: the pid separates test processes, and the one counter
// separates files of one process, so a constructor in process 4321 gets "4321-0.out" and then
// "4321-1.err".
std::filesystem::path scratchFile(const char* kind) {
  static std::atomic<int> counter{0};
  const auto dir = std::filesystem::path(MM_TEST_BINARY_DIR) / "test-output";
  std::filesystem::create_directories(dir);
  return dir / (std::to_string(::getpid()) + "-" + std::to_string(counter++) + "." + kind);
}

// Everything is built before fork, so the child only makes system calls. The environment is the
// parent's environ copied into a map, then spec.env applied, where a nullopt removes the key.
// argv[0] is the program path itself, so execve does no PATH search.
int spawn(const ChildSpec& spec, const std::filesystem::path& out, const std::filesystem::path& err) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [key, value] : spec.env) {
    if (value) env[key] = *value; else env.erase(key);
  }
  std::vector<std::string> env_strings;
  for (const auto& [key, value] : env) env_strings.push_back(key + "=" + value);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_strings{spec.program};
  arg_strings.insert(arg_strings.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> argv;
  for (auto& s : arg_strings) argv.push_back(s.data());
  argv.push_back(nullptr);
  const std::string cwd = spec.cwd.string();

  const pid_t pid = ::fork();
  if (pid == 0) {
    // The child starts with an empty signal mask, whatever the forking thread had blocked, and
    // leads its own process group, so the destructor's kill(-pid_) also reaches anything it
    // starts.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::setpgid(0, 0);
    // Descriptors 0 to 2 become /dev/null and the two truncated files, and every descriptor from 3
    // up is closed, so the child holds none of the parent's sockets.
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::close_range(3, ~0U, 0);
    // A failed chdir exits with 126 and a failed execve with 127, which Wait then reports as
    // ordinary exit codes.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

}  // namespace

// If nothing arrives within the limit, the child is killed and given 5 more seconds to be reaped.
// exit_code stays -1 in that case, because only the first Wait's result is used.
ChildOutput RunChild(const ChildSpec& spec, std::chrono::seconds limit) {
  BackgroundChild child(spec);
  ChildOutput result;
  auto code = child.Wait(limit);
  if (!code) {
    child.Signal(SIGKILL);
    child.Wait(std::chrono::seconds(5));
  }
  result.exit_code = code.value_or(-1);
  result.out = child.Out();
  result.err = child.Err();
  return result;
}

BackgroundChild::BackgroundChild(const ChildSpec& spec)
    : out_path_(scratchFile("out")), err_path_(scratchFile("err")) {
  pid_ = spawn(spec, out_path_, err_path_);
}

// pid_ > 0 skips a failed fork. The group is killed first, then the process itself, and the
// blocking waitpid leaves no zombie. A reaped child is not signalled.
BackgroundChild::~BackgroundChild() {
  if (!reaped_ && pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  std::error_code ec;
  std::filesystem::remove(out_path_, ec);
  std::filesystem::remove(err_path_, ec);
}

std::string BackgroundChild::Out() const { return ReadFile(out_path_); }
std::string BackgroundChild::Err() const { return ReadFile(err_path_); }

void BackgroundChild::Signal(int signal) const {
  if (!reaped_ && pid_ > 0) ::kill(pid_, signal);
}

// Polls every 20 ms. status_ is kept, so calls after reaping return the same code without another
// waitpid. A child ended by a signal gives -1.
std::optional<int> BackgroundChild::Wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!reaped_) {
    const pid_t done = ::waitpid(pid_, &status_, WNOHANG);
    if (done == pid_) {
      reaped_ = true;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  return -1;
}

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (condition()) return true;
    // The condition is checked once more at the deadline, so a late success still counts.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// The state letter sits two characters after the last ')', because the name in parentheses may
// itself contain ')' or spaces. In "12 (a) b) Z 1", the 'Z' marks a zombie and gives false. An
// unreadable file also gives false.
bool ProcessAlive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content;
  if (!std::getline(stat, content)) return false;
  const auto close = content.rfind(')');
  return close != std::string::npos && close + 2 < content.size() && content[close + 2] != 'Z';
}

}  // namespace mm::test
