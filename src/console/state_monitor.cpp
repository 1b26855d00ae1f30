// The collector state pair, its checks and the state messages.
#include "console/state_monitor.hpp"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include "logging/logger.hpp"
#include "web/json_answer.hpp"

namespace mm::console {
namespace {

constexpr char kNotInstallWord[] = "NOT_INSTALL";
constexpr char kCheckErrorWord[] = "CHECK_ERROR";
constexpr char kUnknownVersion[] = "UNKNOWN";
constexpr std::string_view kManagerPrefix = "movrik-manage_";

// Two separate locks: readers of the pair never wait on the hook setters, and hooks are copied out
// under hooks_mutex and called with no lock held.
struct Monitor {
  std::mutex pair_mutex;
  CollectorState pair;  // guarded by pair_mutex

  std::mutex hooks_mutex;  // guards the three below
  std::function<void(const std::string&)> broadcaster;
  std::function<void(std::function<void()>)> runner;
  StatusSource source;
};

// A function-local static, built on first use. Its initialization is thread-safe under the
// language rules.
Monitor& monitor() {
  static Monitor instance;
  return instance;
}

// `text` as the inside of a JSON string: quotes, backslashes and control characters escaped (and
// <, >, & as everywhere in the console's JSON), invalid UTF-8 replaced.
std::string escaped(const std::string& text) {
  // Encodes the text as a JSON string, then drops the surrounding quotes. For example, a"b becomes
  // "a\"b" and then a\"b, ready to sit between the quotes written by the message builders.
  const std::string quoted = web::EncodeJson(nlohmann::json(text));
  return quoted.substr(1, quoted.size() - 2);
}

}  // namespace

// Returns a copy, so the caller holds no lock while using it.
CollectorState CurrentState() {
  std::lock_guard lock(monitor().pair_mutex);
  return monitor().pair;
}

// Only the word changes; the version keeps the value from the last check. The next check
// overwrites both.
void SetStateWord(const std::string& word) {
  std::lock_guard lock(monitor().pair_mutex);
  monitor().pair.state = word;
}

std::string StateMessage(const CollectorState& state) {
  return "{\"state\": \"" + escaped(state.state) + "\", \"version\":\"" + escaped(state.version) + "\"}";
}

std::string FirstStateMessage(const CollectorState& state, const std::string& manager_version) {
  std::string short_version = manager_version;
  // Only the first occurrence of the prefix is removed, wherever it stands. For example,
  // "movrik-manage_1.2" becomes "1.2", and a text without the prefix is sent unchanged.
  if (const auto at = short_version.find(kManagerPrefix); at != std::string::npos) {
    short_version.erase(at, kManagerPrefix.size());
  }
  return "{\"state\": \"" + escaped(state.state) + "\", \"version\":\"" + escaped(state.version) +
         "\", \"mVersion\":\"" + escaped(short_version) + "\"}";
}

void checkMovrikStatus() {
  // The source is copied under the lock and called outside it, so a slow collector query never
  // holds hooks_mutex. Empty members fall back to the collector adapter calls.
  StatusSource source;
  {
    std::lock_guard lock(monitor().hooks_mutex);
    source = monitor().source;
  }
  if (!source.status) source.status = [] { return collector::Status(); };
  if (!source.version) source.version = [] { return collector::Version(); };

  CollectorState next;
  auto status = source.status();
  // A not-installed error gives NOT_INSTALL without logging; any other error is logged and gives
  // CHECK_ERROR. The version is UNKNOWN in both cases.
  if (!status.ok()) {
    if (collector::IsNotInstalled(status.error())) {
      next.state = kNotInstallWord;
    } else {
      logging::Global().Error("获取采集服务程序状态发生异常:", {{"error", status.error().message()}});
      next.state = kCheckErrorWord;
    }
    next.version = kUnknownVersion;
  } else {
    next.state = status.value();
    auto version = source.version();
    // A failing version query changes only the version to UNKNOWN. The state word from the status
    // query stays.
    next.version = version.error ? std::string(kUnknownVersion) : std::move(version.output);
  }

  {
    std::lock_guard lock(monitor().pair_mutex);
    // The whole pair is replaced at once, so CurrentState never sees a state from one check and a
    // version from another.
    monitor().pair = next;
  }

  // The broadcaster is copied and called without any lock held. It can therefore take its time, or
  // call the setters, without blocking or deadlocking them.
  std::function<void(const std::string&)> broadcaster;
  {
    std::lock_guard lock(monitor().hooks_mutex);
    broadcaster = monitor().broadcaster;
  }
  if (broadcaster) broadcaster(StateMessage(next));
}

void StartStateCheck() {
  std::function<void(std::function<void()>)> runner;
  {
    std::lock_guard lock(monitor().hooks_mutex);
    runner = monitor().runner;
  }
  if (runner) {
    runner(checkMovrikStatus);
    return;
  }
  try {
    // The std::thread constructor throws std::system_error when no thread can be started.
    std::thread(checkMovrikStatus).detach();
  } catch (const std::system_error&) {
    checkMovrikStatus();  // no thread to be had: the check still happens, on the caller's task
  }
}

void SetStateBroadcaster(std::function<void(const std::string& message)> broadcaster) {
  std::lock_guard lock(monitor().hooks_mutex);
  monitor().broadcaster = std::move(broadcaster);
}

void SetTaskRunner(std::function<void(std::function<void()>)> runner) {
  std::lock_guard lock(monitor().hooks_mutex);
  monitor().runner = std::move(runner);
}

void SetStatusSource(StatusSource source) {
  std::lock_guard lock(monitor().hooks_mutex);
  monitor().source = std::move(source);
}

}  // namespace mm::console
