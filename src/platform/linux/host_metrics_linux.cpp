// Linux: host metrics read from /proc/stat, /proc/meminfo and /proc/self/mountinfo, and statvfs
// for partition usage. Parsing lives in proc_parse.cpp.
#include "platform/host_metrics.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/linux/proc_parse.hpp"

namespace mm::platform {
namespace {

// This strerror_r returns a char* that may point at a static message rather than at `buffer`; it
// is copied into the string.
std::string errnoText(int error) {
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);
}

// The whole of a /proc file (their size is reported as 0, so read until the end).
Result<std::string> readProcFile(const char* path) {
  // /proc files report size 0, so the loop reads 8 KiB pieces until read returns 0. EINTR is
  // retried; any other error closes the descriptor and returns the saved errno.
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error(std::string("open ") + path + ": " + errnoText(errno));
  std::string text;
  char buffer[8192];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      const int saved = errno;
      ::close(fd);
      return Error(std::string("read ") + path + ": " + errnoText(saved));
    }
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return text;
}

Result<CpuTimes> sampleCpu() {
  auto text = readProcFile("/proc/stat");
  if (!text.ok()) return text.error();
  return ParseProcStat(text.value());
}

class LinuxHostMetrics final : public HostMetrics {
 public:
  // When /proc/stat cannot be read, last_cpu_ stays empty.
  LinuxHostMetrics() {
    if (auto sample = sampleCpu(); sample.ok()) last_cpu_ = sample.value();
  }

  // HostMetrics
  Result<double> CpuBusyPercent() override {
    // Sampled under the lock, so that concurrent callers' windows follow each other.
    std::lock_guard lock(cpu_mutex_);
    // A failed read returns before last_cpu_ changes, so the next window still starts at the last
    // good sample.
    auto sample = sampleCpu();
    if (!sample.ok()) return sample.error();
    const std::optional<CpuTimes> before = last_cpu_;
    // The new sample is stored even when `before` is empty, so the window after that error starts
    // here.
    last_cpu_ = sample.value();
    if (!before) return Error("cpu percent: no earlier sample");
    return BusyPercentBetween(*before, sample.value());
  }

  Result<MemoryFigures> Memory() override {
    auto text = readProcFile("/proc/meminfo");
    if (!text.ok()) return text.error();
    return ParseMeminfoMemory(text.value());
  }

  Result<MemoryFigures> Swap() override {
    auto text = readProcFile("/proc/meminfo");
    if (!text.ok()) return text.error();
    return ParseMeminfoSwap(text.value());
  }

  Result<std::vector<Partition>> Partitions() override {
    auto text = readProcFile("/proc/self/mountinfo");
    if (!text.ok()) return text.error();
    return ParseMountinfo(text.value());
  }

  Result<DiskUsage> Usage(const std::string& mount_point) override {
    struct statvfs info {};
    int rc;
    // statvfs is retried while a signal interrupts it.
    do {
      rc = ::statvfs(mount_point.c_str(), &info);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return Error("statvfs " + mount_point + ": " + errnoText(errno));
    // f_frsize is the unit of f_blocks, f_bfree and f_bavail; f_bavail leaves out root-reserved
    // blocks and becomes `free`.
    return DiskUsageFromBlocks(info.f_blocks, info.f_bfree, info.f_bavail, info.f_frsize);
  }

 private:
  std::mutex cpu_mutex_;
  // std::nullopt until some sample succeeds.
  std::optional<CpuTimes> last_cpu_;  // guarded by cpu_mutex_
};

}  // namespace

std::unique_ptr<HostMetrics> MakeHostMetrics() { return std::make_unique<LinuxHostMetrics>(); }

}  // namespace mm::platform
