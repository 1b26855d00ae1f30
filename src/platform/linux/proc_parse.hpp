// Linux /proc texts turned into host figures. Pure functions, no I/O ("exposed for testing"):
// host_metrics_linux.cpp reads the files, tests feed captured texts.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "platform/host_metrics.hpp"

namespace mm::platform {

// Cumulative time of all CPUs together since boot, in clock ticks (USER_HZ), from the "cpu"
// line of /proc/stat. guest and guest_nice are already counted in user and nice.
struct CpuTimes {
  std::uint64_t user = 0;
  std::uint64_t nice = 0;
  std::uint64_t system = 0;
  std::uint64_t idle = 0;
  std::uint64_t iowait = 0;
  std::uint64_t irq = 0;
  std::uint64_t softirq = 0;
  std::uint64_t steal = 0;
  std::uint64_t guest = 0;
  std::uint64_t guest_nice = 0;
};

// The aggregate "cpu" line of /proc/stat. Kernels before 2.6.33 print fewer columns; those
// missing are 0. An error when the line is absent or holds fewer than four numbers.
Result<CpuTimes> ParseProcStat(std::string_view text);

// Busy percentage between two samples: the share of non-idle, non-iowait time in all time
// (guests excluded, being inside user and nice). 0 when the busy time did not grow, 100 when
// the total did not grow but the busy time did; otherwise clamped to 0..100.
double BusyPercentBetween(const CpuTimes& before, const CpuTimes& after);

// Physical memory from /proc/meminfo: total MemTotal, free MemFree, used
// total - free - Buffers - (Cached + SReclaimable), never below 0. Values in the file are kB
// (1024 bytes). An error when MemTotal or MemFree is missing.
Result<MemoryFigures> ParseMeminfoMemory(std::string_view text);

// Swap from /proc/meminfo: total SwapTotal, free SwapFree, used total - free. An error when
// either is missing.
Result<MemoryFigures> ParseMeminfoSwap(std::string_view text);

// Every mount of /proc/<pid>/mountinfo in file order, with the mount point and source unescaped
// (the kernel writes space, tab, line feed and backslash as \040, \011, \012, \134). Lines that
// are not mount records are skipped.
std::vector<Partition> ParseMountinfo(std::string_view text);

// Usage from statvfs figures: total f_blocks, free f_bavail, used f_blocks - f_bfree, each times
// f_frsize.
DiskUsage DiskUsageFromBlocks(std::uint64_t blocks, std::uint64_t blocks_free,
                              std::uint64_t blocks_available, std::uint64_t fragment_size);

}  // namespace mm::platform
