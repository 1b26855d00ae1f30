// The /proc parsers on captured texts, and the figures derived from them.
#include "platform/linux/proc_parse.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/test_util.hpp"

namespace mm::platform {
namespace {

// Reads a captured text from the proc folder under MM_TEST_DATA_DIR.
std::string Captured(const char* name) {
  return test_util::Slurp(std::filesystem::path(MM_TEST_DATA_DIR) / "proc" / name);
}

// The meminfo figures are counted in kB, meaning units of 1024 bytes. The parsers return bytes, so
// expected values are scaled by this.
constexpr std::uint64_t kKiB = 1024;

TEST(ProcStatTest, ReadsTheAggregateCpuLine) {
  auto times = ParseProcStat(Captured("stat"));
  ASSERT_TRUE(times.ok()) << times.error().message();
  const CpuTimes& t = times.value();
  EXPECT_EQ(t.user, 4705u);
  EXPECT_EQ(t.nice, 356u);
  EXPECT_EQ(t.system, 584u);
  EXPECT_EQ(t.idle, 3699176u);
  EXPECT_EQ(t.iowait, 23060u);
  EXPECT_EQ(t.irq, 0u);
  EXPECT_EQ(t.softirq, 277u);
  EXPECT_EQ(t.steal, 0u);
  EXPECT_EQ(t.guest, 1024u);
  EXPECT_EQ(t.guest_nice, 12u);
}

TEST(ProcStatTest, OlderKernelsAndBrokenTexts) {
  // Kernels before 2.6.11 print four columns; the rest count as 0.
  auto old = ParseProcStat("cpu0 1 2 3 4\ncpu  10 20 30 40\nintr 5\n");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(old.value().user, 10u);
  EXPECT_EQ(old.value().idle, 40u);
  EXPECT_EQ(old.value().iowait, 0u);
  EXPECT_EQ(old.value().guest_nice, 0u);

  // Each must fail: empty text, a per-CPU line only, three columns, and columns that are not
  // numbers.
  for (const char* text : {"", "cpu0 1 2 3 4 5 6 7\n", "cpu  1 2 3\n", "cpu  x y z w\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseProcStat(text).ok());
  }
}

TEST(BusyPercentTest, Windows) {
  struct Row {
    const char* name;
    CpuTimes before;
    CpuTimes after;
    double percent;
  };
  // The starting counters for every row; each row's after state applies deltas to a copy of it.
  const CpuTimes base{100, 10, 50, 1000, 40, 5, 5, 0, 0, 0};
  // t is taken by value, changed and returned, so base itself never changes.
  auto plus = [&](CpuTimes t, auto change) {
    change(t);
    return t;
  };
  // The busy share is the busy delta over the total delta. Quarter busy: (20 + 5) / (20 + 5 + 75)
  // = 25. Guests: the 60 in user and nice counts, and guest and guest_nice add nothing, out of 60
  // + 40 = 100, giving 60. A busy delta of -10 gives 0, and +10 busy with a total that fell by 10
  // gives 100.
  const Row rows[] = {
      {"quarter busy", base, plus(base, [](CpuTimes& t) { t.user += 20; t.system += 5; t.idle += 75; }), 25},
      {"iowait counts as idle", base, plus(base, [](CpuTimes& t) { t.user += 50; t.iowait += 50; }), 50},
      {"steal and irq count as busy", base, plus(base, [](CpuTimes& t) { t.steal += 10; t.irq += 10; t.idle += 80; }), 20},
      // A guest's time is also in user and nice: it must not be counted twice.
      {"guests are inside user", base,
       plus(base, [](CpuTimes& t) { t.user += 50; t.guest += 50; t.nice += 10; t.guest_nice += 10; t.idle += 40; }),
       60},
      {"no time passed", base, base, 0},
      {"only idle", base, plus(base, [](CpuTimes& t) { t.idle += 100; }), 0},
      {"busy counter went back", base, plus(base, [](CpuTimes& t) { t.user -= 10; t.idle += 100; }), 0},
      {"busy grew, total did not", base, plus(base, [](CpuTimes& t) { t.user += 10; t.idle -= 20; }), 100},
      {"all busy", base, plus(base, [](CpuTimes& t) { t.system += 100; }), 100},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // EXPECT_DOUBLE_EQ tolerates a few units in the last place, so rounding in the division does
    // not fail a row.
    EXPECT_DOUBLE_EQ(BusyPercentBetween(row.before, row.after), row.percent);
  }
}

TEST(MeminfoTest, MemoryFromCapturedText) {
  auto memory = ParseMeminfoMemory(Captured("meminfo"));
  ASSERT_TRUE(memory.ok()) << memory.error().message();
  EXPECT_EQ(memory.value().total, 16303348 * kKiB);
  EXPECT_EQ(memory.value().free, 9260560 * kKiB);
  // total - free - Buffers - (Cached + SReclaimable)
  const std::uint64_t used_kib = 16303348 - 9260560 - 289248 - (3402420 + 302552);
  EXPECT_EQ(memory.value().used, used_kib * kKiB);
  EXPECT_DOUBLE_EQ(memory.value().used_percent, static_cast<double>(used_kib * kKiB) / (16303348.0 * kKiB) * 100);
}

TEST(MeminfoTest, SwapFromCapturedText) {
  auto swap = ParseMeminfoSwap(Captured("meminfo"));
  ASSERT_TRUE(swap.ok()) << swap.error().message();
  EXPECT_EQ(swap.value().total, 2097148 * kKiB);
  EXPECT_EQ(swap.value().free, 1835004 * kKiB);
  // used = total - free: 2097148 - 1835004 = 262144 KiB.
  EXPECT_EQ(swap.value().used, 262144 * kKiB);
  // 262144 / 2097148 * 100, a little over 12.5.
  EXPECT_DOUBLE_EQ(swap.value().used_percent, 262144.0 / 2097148.0 * 100);
}

TEST(MeminfoTest, EdgeTexts) {
  // A host without swap: 0 %, not a division by zero.
  auto no_swap = ParseMeminfoSwap("MemTotal: 100 kB\nSwapTotal:       0 kB\nSwapFree:        0 kB\n");
  ASSERT_TRUE(no_swap.ok());
  EXPECT_EQ(no_swap.value().total, 0u);
  EXPECT_EQ(no_swap.value().used_percent, 0);

  // Caches larger than what is not free (seen in some containers): used stays at 0, not 2^64 - x.
  auto odd = ParseMeminfoMemory("MemTotal: 100 kB\nMemFree: 60 kB\nBuffers: 10 kB\nCached: 50 kB\n");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd.value().used, 0u);
  EXPECT_EQ(odd.value().used_percent, 0);

  // Buffers, Cached and SReclaimable are optional.
  auto minimal = ParseMeminfoMemory("MemTotal: 200 kB\nMemFree: 50 kB\n");
  ASSERT_TRUE(minimal.ok());
  EXPECT_EQ(minimal.value().used, 150 * kKiB);
  EXPECT_DOUBLE_EQ(minimal.value().used_percent, 75);

  // Missing MemTotal, an unreadable MemFree and a missing SwapFree each fail.
  EXPECT_FALSE(ParseMeminfoMemory("MemFree: 50 kB\n").ok());
  EXPECT_FALSE(ParseMeminfoMemory("MemTotal: 50 kB\nMemFree: lots\n").ok());
  EXPECT_FALSE(ParseMeminfoSwap("MemTotal: 50 kB\nSwapTotal: 5 kB\n").ok());
}

TEST(MountinfoTest, EveryMountInOrderWithPathsUnescaped) {
  // ParseMountinfo returns the list itself, with no error result, so records it cannot read can
  // only be left out.
  const auto partitions = ParseMountinfo(Captured("mountinfo"));
  struct Expected {
    const char* mount_point;
    const char* device;
    const char* fs_type;
  };
  // Mountinfo writes special characters in paths as octal escapes, so "/mnt/backup disk" checks
  // that an escaped space is decoded. The fields after "-" supply fs_type first, then device.
  const Expected expected[] = {
      {"/sys", "sysfs", "sysfs"},
      {"/proc", "proc", "proc"},
      {"/dev", "udev", "devtmpfs"},
      {"/dev/pts", "devpts", "devpts"},
      {"/run", "tmpfs", "tmpfs"},
      {"/", "/dev/nvme0n1p2", "ext4"},
      {"/sys/kernel/security", "securityfs", "securityfs"},
      {"/dev/shm", "tmpfs", "tmpfs"},
      {"/run/lock", "tmpfs", "tmpfs"},
      {"/sys/fs/cgroup", "cgroup2", "cgroup2"},
      {"/boot/efi", "/dev/nvme0n1p1", "vfat"},
      {"/mnt/backup disk", "/dev/sda1", "ext4"},
      {"/var/lib/data", "/dev/nvme0n1p2", "ext4"},  // a bind mount: its own mount point
      {"/mnt/share", "//nas/share\\x", "cifs"},      // several optional fields before "-"
  };
  ASSERT_EQ(partitions.size(), std::size(expected));
  for (std::size_t i = 0; i < partitions.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(partitions[i].mount_point, expected[i].mount_point);
    EXPECT_EQ(partitions[i].device, expected[i].device);
    EXPECT_EQ(partitions[i].fs_type, expected[i].fs_type);
  }
}

TEST(MountinfoTest, SkipsLinesThatAreNoMountRecords) {
  // The empty line, the garbage line and the record with nothing after "-" all give no partition.
  const auto partitions = ParseMountinfo(
      "\n"
      "garbage\n"
      "1 2 3:4 / /no-separator rw - \n"
      "5 6 7:8 / /tab\\011and\\012feed rw - ext4 /dev/x rw\n"
      "9 10 11:12 / /a\\0 rw - ext4 /dev/y rw");  // no final line feed, a cut escape kept
  ASSERT_EQ(partitions.size(), 2u);
  // \011 and \012 are the octal escapes for tab and line feed.
  EXPECT_EQ(partitions[0].mount_point, "/tab\tand\nfeed");
  // "\0" has fewer than three octal digits, so it is kept as written. The last record also lacks a
  // final line feed.
  EXPECT_EQ(partitions[1].mount_point, "/a\\0");
}

TEST(DiskUsageTest, FromStatvfsFigures) {
  struct Row {
    const char* name;
    std::uint64_t blocks, bfree, bavail, frsize;
    DiskUsage usage;
  };
  // Reserved row: total 1000 * 4096 = 4096000; free uses bavail, 250 * 4096 = 1024000; used is
  // (1000 - 300) * 4096 = 2867200. The 50 reserved blocks count as neither. Zero blocks give 0 %
  // rather than a division by zero.
  const Row rows[] = {
      // 5 % reserved for root: free counts only what others may use, the share is of used + free.
      {"reserved blocks", 1000, 300, 250, 4096, {4096000, 1024000, 2867200, 2867200.0 / (2867200 + 1024000) * 100}},
      {"empty", 1000, 1000, 1000, 1024, {1024000, 1024000, 0, 0}},
      {"full", 1000, 0, 0, 512, {512000, 0, 512000, 100}},
      {"pseudo file system", 0, 0, 0, 4096, {0, 0, 0, 0}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The argument order is blocks, bfree, bavail, frsize.
    const DiskUsage usage = DiskUsageFromBlocks(row.blocks, row.bfree, row.bavail, row.frsize);
    EXPECT_EQ(usage.total, row.usage.total);
    EXPECT_EQ(usage.free, row.usage.free);
    EXPECT_EQ(usage.used, row.usage.used);
    EXPECT_DOUBLE_EQ(usage.used_percent, row.usage.used_percent);
  }
}

}  // namespace
}  // namespace mm::platform
