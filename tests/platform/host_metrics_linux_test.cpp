// The host metrics of the machine running the tests: only invariants, the figures themselves
// belong to the host.
#include "platform/host_metrics.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace mm::platform {
namespace {

TEST(HostMetricsLinuxTest, MemoryAndSwapAreConsistent) {
  // Reads the live host, so only relations between the figures are checked, never their values.
  const auto metrics = MakeHostMetrics();
  auto memory = metrics->Memory();
  ASSERT_TRUE(memory.ok()) << memory.error().message();
  EXPECT_GT(memory.value().total, 0u);
  EXPECT_LE(memory.value().used, memory.value().total);
  EXPECT_LE(memory.value().free, memory.value().total);
  EXPECT_GE(memory.value().used_percent, 0);
  EXPECT_LE(memory.value().used_percent, 100);

  auto swap = metrics->Swap();
  ASSERT_TRUE(swap.ok()) << swap.error().message();
  // Swap is held to exact arithmetic: used plus free equals total, which also holds on a host
  // without swap (0 + 0 = 0).
  EXPECT_EQ(swap.value().used + swap.value().free, swap.value().total);
  EXPECT_GE(swap.value().used_percent, 0);
  EXPECT_LE(swap.value().used_percent, 100);
}

TEST(HostMetricsLinuxTest, CpuPercentFromTheFirstCallOn) {
  const auto metrics = MakeHostMetrics();
  // Three calls in a row. Even the first, which has no earlier sample, must give a figure from 0
  // to 100.
  for (int call = 0; call < 3; ++call) {
    SCOPED_TRACE(call);
    auto percent = metrics->CpuBusyPercent();
    ASSERT_TRUE(percent.ok()) << percent.error().message();
    EXPECT_GE(percent.value(), 0);
    EXPECT_LE(percent.value(), 100);
  }
}

TEST(HostMetricsLinuxTest, RootIsAPartitionWithUsage) {
  const auto metrics = MakeHostMetrics();
  auto partitions = metrics->Partitions();
  ASSERT_TRUE(partitions.ok()) << partitions.error().message();
  // The root mount point "/" must be among the partitions.
  EXPECT_TRUE(std::any_of(partitions.value().begin(), partitions.value().end(),
                          [](const Partition& p) { return p.mount_point == "/"; }));

  auto usage = metrics->Usage("/");
  ASSERT_TRUE(usage.ok()) << usage.error().message();
  EXPECT_GT(usage.value().total, 0u);
  EXPECT_LE(usage.value().used, usage.value().total);
  EXPECT_LE(usage.value().free, usage.value().total);
  EXPECT_GE(usage.value().used_percent, 0);
  EXPECT_LE(usage.value().used_percent, 100);

  // A path that does not exist must give an error.
  EXPECT_FALSE(metrics->Usage("/no/such/mount/point").ok());
}

}  // namespace
}  // namespace mm::platform
