// Whole-machine figures for the resource stream: CPU busy share, memory, swap, partitions and
// their usage. Platform specific code is in linux/host_metrics_linux.cpp and
// win/host_metrics_win.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace mm::platform {

// Physical memory or swap, in bytes. used_percent is used / total * 100, or 0 when total is 0.
struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  double used_percent = 0;
};

// One mounted file system.
struct Partition {
  std::string device;       // the mount source ("/dev/sda1", "tmpfs", "C:")
  std::string mount_point;  // where it is mounted ("/", "/boot"; "C:" on Windows)
  std::string fs_type;      // "ext4", "tmpfs", "NTFS"
};

// Usage of one file system, in bytes. free is what an unprivileged user may still write, so
// used + free can be less than total (blocks reserved for root); used_percent is
// used / (used + free) * 100, or 0 when both are 0.
struct DiskUsage {
  std::uint64_t total = 0;
  std::uint64_t free = 0;
  std::uint64_t used = 0;
  double used_percent = 0;
};

// Safe to use from several threads at once.
class HostMetrics {
 public:
  virtual ~HostMetrics() = default;

  // Busy share of all CPUs together, in percent (0 to 100), over the time since the previous
  // call: the window is shared by every caller. The first call measures since the sample taken
  // when this object was created. Never waits for a sampling interval. An error when the
  // counters cannot be read, or when there is no earlier sample (the creation's sample failed);
  // the call's own sample then starts the next window.
  virtual Result<double> CpuBusyPercent() = 0;
  virtual Result<MemoryFigures> Memory() = 0;
  virtual Result<MemoryFigures> Swap() = 0;
  // Every mounted file system, pseudo file systems included, in the system's mount order.
  virtual Result<std::vector<Partition>> Partitions() = 0;
  // Usage of the file system mounted at `mount_point`.
  virtual Result<DiskUsage> Usage(const std::string& mount_point) = 0;
};

// The host's metrics; the first CPU sample is taken here.
std::unique_ptr<HostMetrics> MakeHostMetrics();

}  // namespace mm::platform
