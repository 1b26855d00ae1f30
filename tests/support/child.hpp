// Runs the built executables from tests: with a chosen environment and working directory,
// standard output and error captured to files, in the foreground or in the background.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mm::test {

struct ChildSpec {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;                             // empty: inherit
  std::map<std::string, std::optional<std::string>> env;  // set (value) or unset (nullopt)
};

struct ChildOutput {
  int exit_code = -1;  // -1 when killed by a signal or not finished
  std::string out;
  std::string err;
};

// Runs to the end (killed after `limit`).
ChildOutput RunChild(const ChildSpec& spec, std::chrono::seconds limit = std::chrono::seconds(60));

// A child running in the background; killed (SIGKILL) if still running when destroyed.
class BackgroundChild {
 public:
  explicit BackgroundChild(const ChildSpec& spec);
  ~BackgroundChild();
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;

  int pid() const { return pid_; }
  std::string Out() const;
  std::string Err() const;
  void Signal(int signal) const;
  // Waits for the end; the exit code, or nullopt when it has not ended within `limit`.
  std::optional<int> Wait(std::chrono::milliseconds limit);

 private:
  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  std::filesystem::path out_path_;
  std::filesystem::path err_path_;
};

// Polls `condition` every 50 ms until it holds or `limit` passes; gives its last value.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds limit = std::chrono::seconds(20));

// True while a process of that id exists and is not a zombie.
bool ProcessAlive(int pid);

}  // namespace mm::test
