// The process-wide child-process runner and the helpers its implementations share.
// Platform specific code is in linux/process_linux.cpp and win/process_win.cpp.
#include "platform/process.hpp"

#include <mutex>

namespace mm::platform {
namespace {

std::mutex& runnerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<ProcessRunner>& currentRunner() {
  static std::shared_ptr<ProcessRunner> runner;
  return runner;
}

// Runners replaced by SetProcesses stay alive: a caller may still hold the reference that
// Processes() gave it. Only tests replace the runner, a few times at most.
std::vector<std::shared_ptr<ProcessRunner>>& retiredRunners() {
  static std::vector<std::shared_ptr<ProcessRunner>> retired;
  return retired;
}

}  // namespace

std::string FormatSeconds(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  long long fraction = (ms < 0 ? -ms : ms) % 1000;
  if (fraction != 0) {
    std::string digits = std::to_string(fraction + 1000).substr(1);
    while (digits.back() == '0') digits.pop_back();
    if (ms < 0 && ms > -1000) text = "-0";
    text += "." + digits;
  }
  return text + "s";
}

ProcessRunner& Processes() {
  std::lock_guard lock(runnerMutex());
  auto& runner = currentRunner();
  if (!runner) runner = MakeProcessRunner();
  return *runner;
}

void SetProcesses(std::shared_ptr<ProcessRunner> runner) {
  std::lock_guard lock(runnerMutex());
  if (currentRunner()) retiredRunners().push_back(std::move(currentRunner()));
  currentRunner() = std::move(runner);
}

}  // namespace mm::platform
