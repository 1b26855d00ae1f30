// Host resource snapshots over a fake host, their exact JSON text, and the pusher's cadence.
#include "tools/server_info.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace mm::tools {
namespace {

using namespace std::chrono_literals;

// Each field is the Result one HostMetrics call returns, so a test can swap any figure for an
// Error; Usage answers only for mount points in usage and fails for the rest.
class FakeHost final : public platform::HostMetrics {
 public:
  Result<double> cpu = 12.5;
  // Read as total, used, free and used percent: the JSON below shows 1000, 400, 600 and 40 in
  // those members.
  Result<platform::MemoryFigures> memory = platform::MemoryFigures{1000, 400, 600, 40};
  Result<platform::MemoryFigures> swap = platform::MemoryFigures{200, 50, 150, 25};
  Result<std::vector<platform::Partition>> partitions = std::vector<platform::Partition>{};
  std::map<std::string, Result<platform::DiskUsage>> usage;

  // HostMetrics
  Result<double> CpuBusyPercent() override { return cpu; }
  Result<platform::MemoryFigures> Memory() override { return memory; }
  Result<platform::MemoryFigures> Swap() override { return swap; }
  Result<std::vector<platform::Partition>> Partitions() override { return partitions; }
  Result<platform::DiskUsage> Usage(const std::string& mount_point) override {
    const auto it = usage.find(mount_point);
    return it == usage.end() ? Result<platform::DiskUsage>(Error("no such mount")) : it->second;
  }
};

class ServerInfoTest : public ::testing::Test {
 protected:
  // The fake is installed before each test and removed afterwards, so other tests never read it.
  void SetUp() override { SetHostMetrics(host_); }
  void TearDown() override { SetHostMetrics(nullptr); }
  std::shared_ptr<FakeHost> host_ = std::make_shared<FakeHost>();
};

TEST_F(ServerInfoTest, SnapshotOfAHealthyHost) {
  // Of the four mounts, /proc has total 0 and /mnt/gone has no usage entry; both are left out,
  // leaving only "/" and "/data".
  host_->partitions = std::vector<platform::Partition>{
      {"/dev/sda1", "/", "ext4"}, {"proc", "/proc", "proc"}, {"//nas/x", "/mnt/gone", "cifs"},
      {"/dev/sdb1", "/data", "xfs"}};
  // DiskUsage is ordered total, free, used, used percent, which differs from MemoryFigures.
  host_->usage.emplace("/", platform::DiskUsage{100, 30, 60, 66.66666666666667});
  host_->usage.emplace("/proc", platform::DiskUsage{0, 0, 0, 0});  // total 0: left out
  host_->usage.emplace("/data", platform::DiskUsage{10, 10, 0, 0});
  const ServerBaseInfo info = GetServerBaseInfo();
  auto text = EncodeServerBaseInfo(info);
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(text.value(),
            R"({"cpuPercent":12.5,)"
            R"("memBaseInfo":{"total":1000,"available":0,"used":400,"usedPercent":40,"free":600},)"
            R"("swapBaseInfo":{"total":200,"available":0,"used":50,"usedPercent":25,"free":150},)"
            R"("diskBaseInfoMap":{"/":{"total":100,"free":30,"used":60,"usedPercent":66.66666666666667},)"
            R"("/data":{"total":10,"free":10,"used":0,"usedPercent":0}}})");
}

TEST_F(ServerInfoTest, FailuresLeaveTheRestEmpty) {
  struct Row {
    const char* name;
    bool memory_fails;
    bool swap_fails;
    bool partitions_fail;
    const char* expected;
  };
  // One failure ends the snapshot: unreadable memory also zeroes swap and leaves the disk map
  // null. Failed partitions give an empty object, not null, so null means the disks were never
  // reached.
  const Row rows[] = {
      {"memory unreadable", true, false, false,
       R"({"cpuPercent":12.5,"memBaseInfo":{"total":0,"available":0,"used":0,"usedPercent":0,"free":0},)"
       R"("swapBaseInfo":{"total":0,"available":0,"used":0,"usedPercent":0,"free":0},"diskBaseInfoMap":null})"},
      {"swap unreadable", false, true, false,
       R"({"cpuPercent":12.5,"memBaseInfo":{"total":1000,"available":0,"used":400,"usedPercent":40,"free":600},)"
       R"("swapBaseInfo":{"total":0,"available":0,"used":0,"usedPercent":0,"free":0},"diskBaseInfoMap":null})"},
      {"partitions unreadable", false, false, true,
       R"({"cpuPercent":12.5,"memBaseInfo":{"total":1000,"available":0,"used":400,"usedPercent":40,"free":600},)"
       R"("swapBaseInfo":{"total":200,"available":0,"used":50,"usedPercent":25,"free":150},"diskBaseInfoMap":{}})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    *host_ = FakeHost();
    if (row.memory_fails) host_->memory = Error("no meminfo");
    if (row.swap_fails) host_->swap = Error("no swap figures");
    if (row.partitions_fail) host_->partitions = Error("no mountinfo");
    auto text = EncodeServerBaseInfo(GetServerBaseInfo());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(), row.expected);
  }
}

TEST_F(ServerInfoTest, CpuPercentWithoutAFigureIsZero) {
  host_->cpu = Error("no earlier sample");
  // A CPU reading that fails counts as 0 rather than an error.
  EXPECT_EQ(GetCpuPercent(), 0);
  host_->cpu = 99.5;
  EXPECT_EQ(GetCpuPercent(), 99.5);
}

TEST(ServerInfoEncodingTest, FloatsInTheirShortestForm) {
  struct Row {
    double value;
    const char* text;
  };
  // Shortest round-trip text, plain decimals from 1e-6 up to below 1e21 and exponents outside that
  // range, with no leading zeros in the exponent and "+" on positive ones.
  const Row rows[] = {
      {0, "0"},
      {100, "100"},
      {0.1, "0.1"},
      {33.333333333333336, "33.333333333333336"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {5e-324, "5e-324"},
      {-0.5, "-0.5"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    ServerBaseInfo info;
    info.cpu_percent = row.value;
    auto text = EncodeServerBaseInfo(info);
    ASSERT_TRUE(text.ok());
    // Compares only the text before the first comma, that is the cpuPercent member.
    EXPECT_EQ(text.value().substr(0, text.value().find(',')), std::string(R"({"cpuPercent":)") + row.text);
  }
}

TEST(ServerInfoEncodingTest, NonFiniteFiguresAreErrors) {
  struct Row {
    double value;
    const char* message;
  };
  // A non-finite value anywhere fails the whole encoding, whether it is the top-level CPU figure
  // or a percent nested in the disk map.
  const Row rows[] = {
      {std::numeric_limits<double>::quiet_NaN(), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.message);
    ServerBaseInfo in_cpu;
    in_cpu.cpu_percent = row.value;
    ServerBaseInfo in_disk;
    // emplace turns the empty optional into an empty map, so the map is encoded instead of null.
    in_disk.disk_base_info_map.emplace();
    (*in_disk.disk_base_info_map)["/"].used_percent = row.value;
    for (const auto& info : {in_cpu, in_disk}) {
      auto text = EncodeServerBaseInfo(info);
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(text.error().message(), row.message);
    }
  }
}

TEST(ServerInfoEncodingTest, MountPointsEscapedAndSortedByBytes) {
  ServerBaseInfo info;
  info.disk_base_info_map.emplace();
  auto& disks = *info.disk_base_info_map;
  const DiskBaseInfo one{1, 0, 1, 100};
  for (const std::string key :
       {"/b", "/B", "/a b", "/q\"\\", "/<&>", "/\x01\t", "/\xE2\x80\xA8", "/\xFF", "/\xE4\xB8\xAD"}) {
    disks[key] = one;
  }
  auto text = EncodeServerBaseInfo(info);
  ASSERT_TRUE(text.ok());
  const std::string disk = R"({"total":1,"free":0,"used":1,"usedPercent":100})";
  const std::string map = R"({"/\u0001\t":)" + disk + R"(,"/\u003c\u0026\u003e":)" + disk +
                          R"(,"/B":)" + disk + R"(,"/a b":)" + disk + R"(,"/b":)" + disk +
                          R"(,"/q\"\\":)" + disk + R"(,"/\u2028":)" + disk + "," + "\"/\xE4\xB8\xAD\":" +
                          disk + R"(,"/\ufffd":)" + disk + "}";
  // 18 is the length of the quoted member name plus its colon; the extra "}" closes the outer
  // object.
  EXPECT_EQ(text.value().substr(text.value().find("\"diskBaseInfoMap\":") + 18), map + "}");
}

// Drives the pusher with a fake clock: the snapshot hook advances time as a slow host would.
class ResourcePusherTest : public ::testing::Test {
 protected:
  // The hooks are tied to the fixture: snapshot moves now_ forward by snapshot_cost_ as a slow
  // measurement would, numbers each snapshot, and fails while encodable_ is false.
  ResourcePusher::Hooks Hooks() {
    ResourcePusher::Hooks hooks;
    hooks.has_clients = [this] { return clients_ > 0; };
    hooks.broadcast = [this](const std::string& text) { sent_.push_back(text); };
    hooks.log_error = [this](const std::string& message) { logged_.push_back(message); };
    hooks.snapshot = [this]() -> Result<std::string> {
      ++snapshots_;
      now_ += snapshot_cost_;
      if (!encodable_) return Error("json: unsupported value: NaN");
      return std::string("snapshot ") + std::to_string(snapshots_);
    };
    hooks.now = [this] { return now_; };
    return hooks;
  }

  int clients_ = 0;
  bool encodable_ = true;
  ResourcePusher::Clock::duration snapshot_cost_ = 2s;
  ResourcePusher::Clock::time_point now_{};
  int snapshots_ = 0;
  std::vector<std::string> sent_;
  std::vector<std::string> logged_;
};

// Cycles are timed from start to start over 5 s: a 2 s snapshot leaves 3 s. When the snapshot
// takes 5 s or more, Cycle asks for 1 ns instead of zero or a negative pause.
TEST_F(ResourcePusherTest, CadenceFromStartToStart) {
  ResourcePusher pusher(Hooks());
  // No client: nothing measured, another look in 5 s.
  EXPECT_EQ(pusher.Cycle(), 5s);
  EXPECT_EQ(snapshots_, 0);

  clients_ = 2;
  EXPECT_EQ(pusher.Cycle(), 3s);  // a 2 s cycle leaves 3 s
  snapshot_cost_ = 5s;
  EXPECT_EQ(pusher.Cycle(), 1ns);  // exactly 5 s: go again after 1 ns
  snapshot_cost_ = 7s;
  EXPECT_EQ(pusher.Cycle(), 1ns);
  EXPECT_EQ(sent_, (std::vector<std::string>{"snapshot 1", "snapshot 2", "snapshot 3"}));

  clients_ = 0;  // everybody gone: idle, but still looking
  EXPECT_EQ(pusher.Cycle(), 5s);
  EXPECT_EQ(snapshots_, 3);
  EXPECT_TRUE(logged_.empty());
}

TEST_F(ResourcePusherTest, UnencodableSnapshotIsLoggedAndSkipped) {
  ResourcePusher pusher(Hooks());
  clients_ = 1;
  encodable_ = false;
  // The failed snapshot still counts as a 2 s cycle, so the pause is 3 s; its error is logged with
  // a fixed prefix and nothing is broadcast.
  EXPECT_EQ(pusher.Cycle(), 3s);
  EXPECT_TRUE(sent_.empty());
  EXPECT_EQ(logged_, std::vector<std::string>{"推送数据发生异常:json: unsupported value: NaN"});
  encodable_ = true;
  pusher.Cycle();
  // The counter went on through the failure, so the first message sent is numbered 2.
  EXPECT_EQ(sent_, std::vector<std::string>{"snapshot 2"});
}

// The sleep hook ends the run on the third pause. First cycle, no client: 5 s; a client arrives.
// The next two cycles each send a snapshot and return 3 s, and the third sleep returns false.
TEST_F(ResourcePusherTest, StartedOnceAndRunsUntilTold) {
  auto hooks = Hooks();
  std::vector<ResourcePusher::Clock::duration> pauses;
  hooks.sleep = [&](ResourcePusher::Clock::duration pause) {
    pauses.push_back(pause);
    clients_ = 1;  // a client arrives during the first pause
    return pauses.size() < 3;
  };
  int tasks = 0;
  hooks.start_task = [&](std::function<void()> task) {
    ++tasks;
    task();  // the whole run, here and now
  };
  ResourcePusher pusher(std::move(hooks));
  EXPECT_TRUE(pusher.StartOnce());
  // A second start is refused and does not launch another task.
  EXPECT_FALSE(pusher.StartOnce());
  EXPECT_EQ(tasks, 1);
  EXPECT_EQ(pauses, (std::vector<ResourcePusher::Clock::duration>{5s, 3s, 3s}));
  EXPECT_EQ(sent_.size(), 2u);
}

}  // namespace
}  // namespace mm::tools
