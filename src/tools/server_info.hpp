// Host resource snapshots (CPU, memory, swap, disks) over the platform's host metrics, their JSON
// text, and the cadence of the resource pusher that sends one to every resource stream client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "platform/host_metrics.hpp"

namespace mm::tools {

struct MemBaseInfo {
  std::uint64_t total = 0;      // bytes
  std::uint64_t available = 0;  // never filled: always 0
  std::uint64_t used = 0;       // bytes
  double used_percent = 0;
  std::uint64_t free = 0;       // bytes
};

struct DiskBaseInfo {
  std::uint64_t total = 0;  // bytes
  std::uint64_t free = 0;   // bytes
  std::uint64_t used = 0;   // bytes
  double used_percent = 0;
};

struct ServerBaseInfo {
  double cpu_percent = 0;
  MemBaseInfo mem_base_info;
  MemBaseInfo swap_base_info;
  // By mount point; absent (JSON null) when the snapshot stopped before the disks.
  std::optional<std::map<std::string, DiskBaseInfo>> disk_base_info_map;
};

// The process-wide host metrics facility. It is created on first use, or earlier by
// StartHostMetrics at start-up, whose CPU sample opens the first measurement window.
void StartHostMetrics();
// Replaces the facility (tests install a fake; null restores creation on next use).
void SetHostMetrics(std::shared_ptr<platform::HostMetrics> metrics);

// Busy percentage of all CPUs together since the previous call by any caller (the first call:
// since the facility was created); never waits. 0 when the facility gives no figure.
double GetCpuPercent();
Result<MemBaseInfo> GetMemBaseInfo();
Result<MemBaseInfo> GetSwapBaseInfo();
// Every partition whose usage can be read and whose total is above 0, by mount point; empty (not
// absent) when the partitions cannot be listed. Failures are not reported.
std::map<std::string, DiskBaseInfo> GetDiskBaseInfo();
// One snapshot; a failed memory reading leaves memory, swap and disks empty, a failed swap
// reading swap and disks.
ServerBaseInfo GetServerBaseInfo();

// Compact JSON, members in field order ("cpuPercent", "memBaseInfo", "swapBaseInfo",
// "diskBaseInfoMap"), disk keys in ascending byte order, each float in the shortest form that
// reads back to the same value. An error ("json: unsupported value: NaN") for a non-finite
// figure.
Result<std::string> EncodeServerBaseInfo(const ServerBaseInfo& info);

// Logged at error level, followed by the error's text, when a snapshot cannot be encoded.
inline constexpr char kPushFailedMessage[] = "推送数据发生异常:";

// The single background task of the resource stream: while the stream has clients, one encoded
// snapshot every 5 seconds counted from the start of one cycle to the start of the next (at once,
// after 1 ns, when a cycle took longer); without clients it looks again every 5 seconds. The
// stream owns the session table and supplies the hooks; clock, sleep and task start can be
// replaced so that a test drives the cycles. The pusher must outlive its task (a process-wide
// object).
class ResourcePusher {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kInterval = std::chrono::seconds(5);

  struct Hooks {
    std::function<bool()> has_clients;                    // counts the table under its lock
    std::function<void(const std::string&)> broadcast;    // queues the text for every client
    std::function<void(const std::string&)> log_error;    // the whole log message; may be empty
    // The defaults below: the encoded GetServerBaseInfo(), the steady clock, a real sleep (true:
    // go on; false ends Run), and a detached thread.
    std::function<Result<std::string>()> snapshot;
    std::function<Clock::time_point()> now;
    std::function<bool(Clock::duration)> sleep;
    std::function<void(std::function<void()>)> start_task;
  };

  explicit ResourcePusher(Hooks hooks);

  // Starts Run on a task of its own the first time it is called (the first session); later calls
  // do nothing. True when this call started it.
  bool StartOnce();
  // One cycle; gives the pause before the next.
  Clock::duration Cycle();
  // Cycles until the sleep hook says stop (never, with the real sleep).
  void Run();

 private:
  Hooks hooks_;
  std::atomic<bool> started_{false};
};

}  // namespace mm::tools
