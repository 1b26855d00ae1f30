// The collector state pair: checks against a fake adapter, the messages byte for byte.
#include "console/state_monitor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logger.hpp"

namespace mm::console {
namespace {

// Records each entry as one line: the message followed by " key=value" for each field, in field
// order.
class CapturingLogger final : public logging::Logger {
 public:
  bool Enabled(logging::Level) const override { return true; }
  void Write(const logging::Entry& entry) override {
    std::lock_guard lock(mutex_);
    std::string line(entry.message);
    for (const auto& field : *entry.fields) line += " " + field.key + "=" + field.value;
    lines_.push_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The prefix "movrik-manage_" is removed from this value to form mVersion. Example:
// "movrik-manage_v1.0.0_20250310093908" gives "v1.0.0_20250310093908".
constexpr char kManagerVersion[] = "movrik-manage_v1.0.0_20250310093908";

TEST(StateMessageTest, Layouts) {
  struct Row {
    const char* name;
    CollectorState state;
    std::string manager_version;
    std::string broadcast;
    std::string first;
  };
  const Row rows[] = {
      {"before the first check", {"", ""}, kManagerVersion, R"({"state": "", "version":""})",
       R"({"state": "", "version":"", "mVersion":"v1.0.0_20250310093908"})"},
      {"not installed", {"NOT_INSTALL", "UNKNOWN"}, kManagerVersion,
       R"({"state": "NOT_INSTALL", "version":"UNKNOWN"})",
       R"({"state": "NOT_INSTALL", "version":"UNKNOWN", "mVersion":"v1.0.0_20250310093908"})"},
      // The collector's output is kept whole, its line feed escaped so that the text stays JSON.
      {"version with a line feed", {"RUNNING", "v2.1.0_20250101000000\r\n"}, kManagerVersion,
       R"({"state": "RUNNING", "version":"v2.1.0_20250101000000\r\n"})",
       R"({"state": "RUNNING", "version":"v2.1.0_20250101000000\r\n", "mVersion":"v1.0.0_20250310093908"})"},
      {"version with quotes", {"STOPPED", "say \"1.0\" \\ <b>"}, kManagerVersion,
       R"({"state": "STOPPED", "version":"say \"1.0\" \\ \u003cb\u003e"})",
       R"({"state": "STOPPED", "version":"say \"1.0\" \\ \u003cb\u003e", "mVersion":"v1.0.0_20250310093908"})"},
      {"manager version without the prefix", {"UPDATING", "v1"}, "v3.0.0_x",
       R"({"state": "UPDATING", "version":"v1"})", R"({"state": "UPDATING", "version":"v1", "mVersion":"v3.0.0_x"})"},
      {"prefix twice: only the first goes", {"RUNNING", "v1"}, "movrik-manage_movrik-manage_v1",
       R"({"state": "RUNNING", "version":"v1"})",
       R"({"state": "RUNNING", "version":"v1", "mVersion":"movrik-manage_v1"})"},
      {"prefix not at the start", {"RUNNING", "v1"}, "build-movrik-manage_v1", R"({"state": "RUNNING", "version":"v1"})",
       R"({"state": "RUNNING", "version":"v1", "mVersion":"build-v1"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(StateMessage(row.state), row.broadcast);
    EXPECT_EQ(FirstStateMessage(row.state, row.manager_version), row.first);
    // Parsing the first message proves the escaped text is valid JSON that gives back the exact
    // state and version strings.
    const auto parsed = nlohmann::json::parse(FirstStateMessage(row.state, row.manager_version));
    EXPECT_EQ(parsed["state"], row.state.state);
    EXPECT_EQ(parsed["version"], row.state.version);
  }
}

// A fake adapter: what Status and Version give, and how often they were asked.
class StateCheckTest : public ::testing::Test {
 protected:
  // Installs a fake status source whose lambdas count their calls, and a broadcaster that collects
  // messages under the mutex. No task runner is set.
  void SetUp() override {
    logging::SetGlobal(logger_);
    SetStatusSource({[this] {
                       ++status_calls_;
                       return status_;
                     },
                     [this] {
                       ++version_calls_;
                       return version_;
                     }});
    SetStateBroadcaster([this](const std::string& message) {
      std::lock_guard lock(mutex_);
      sent_.push_back(message);
    });
    SetTaskRunner(nullptr);
  }
  // Resets every hook, so no lambda capturing this fixture is left installed after the test.
  void TearDown() override {
    SetStatusSource({});
    SetStateBroadcaster(nullptr);
    SetTaskRunner(nullptr);
    logging::SetGlobal(std::make_shared<CapturingLogger>());
  }
  std::vector<std::string> Sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }

  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
  // By default the collector runs, and its version output keeps a trailing line feed.
  Result<std::string> status_ = std::string("RUNNING");
  collector::CommandOutput version_{"v1.0.0_20250101000000\n", Error()};
  int status_calls_ = 0;
  int version_calls_ = 0;
  std::mutex mutex_;
  std::vector<std::string> sent_;
};

// Version is asked only when Status succeeds. A failed version becomes "UNKNOWN" without a log
// entry. The not-installed error must equal the sentinel in full to become NOT_INSTALL quietly.
// Any other error becomes CHECK_ERROR and is logged with its text as the error field.
TEST_F(StateCheckTest, Outcomes) {
  struct Row {
    const char* name;
    Result<std::string> status;
    collector::CommandOutput version;
    CollectorState stored;
    int version_calls;
    std::vector<std::string> logged;
  };
  const Row rows[] = {
      {"running", std::string("RUNNING"), {"v9\n", Error()}, {"RUNNING", "v9\n"}, 1, {}},
      {"stopped", std::string("STOPPED"), {"v9", Error()}, {"STOPPED", "v9"}, 1, {}},
      {"neither", std::string("UNKNOW"), {"v9", Error()}, {"UNKNOW", "v9"}, 1, {}},
      {"version fails quietly", std::string("RUNNING"), {"partial output", Error("exit status 1")},
       {"RUNNING", "UNKNOWN"}, 1, {}},
      {"not installed, quietly", Error(std::string(collector::kNotInstalled)), {"v9", Error()},
       {"NOT_INSTALL", "UNKNOWN"}, 0, {}},
      {"status fails", Error("sc query: access denied"), {"v9", Error()}, {"CHECK_ERROR", "UNKNOWN"}, 0,
       {"获取采集服务程序状态发生异常: error=sc query: access denied"}},
      {"sentinel inside a longer text is another error", Error("x MOVRIK_NOT_INSTALLED"), {"v9", Error()},
       {"CHECK_ERROR", "UNKNOWN"}, 0, {"获取采集服务程序状态发生异常: error=x MOVRIK_NOT_INSTALLED"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh logger, fresh values, a reset counter and an empty send list for each row keep the
    // rows independent.
    logging::SetGlobal(logger_ = std::make_shared<CapturingLogger>());
    status_ = row.status;
    version_ = row.version;
    version_calls_ = 0;
    {
      std::lock_guard lock(mutex_);
      sent_.clear();
    }
    checkMovrikStatus();
    const CollectorState now = CurrentState();
    EXPECT_EQ(now.state, row.stored.state);
    EXPECT_EQ(now.version, row.stored.version);
    EXPECT_EQ(version_calls_, row.version_calls);
    // Each check broadcasts exactly once, and the message matches the state it stored.
    EXPECT_EQ(Sent(), std::vector<std::string>{StateMessage(row.stored)});
    EXPECT_EQ(logger_->Lines(), row.logged);
  }
}

TEST_F(StateCheckTest, NotInstalledAnnouncement) {
  status_ = Error("MOVRIK_NOT_INSTALLED");
  checkMovrikStatus();
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"state": "NOT_INSTALL", "version":"UNKNOWN"})"});
}

// SetStateWord replaces the state without broadcasting and keeps the last version. New clients
// still see the word through FirstStateMessage.
TEST_F(StateCheckTest, StoredWordIsNotBroadcastAndReachesNewClients) {
  checkMovrikStatus();
  const auto before = Sent().size();
  SetStateWord("UPDATING");
  EXPECT_EQ(Sent().size(), before);
  EXPECT_EQ(CurrentState().state, "UPDATING");
  EXPECT_EQ(CurrentState().version, "v1.0.0_20250101000000\n");
  EXPECT_EQ(FirstStateMessage(CurrentState(), kManagerVersion),
            R"({"state": "UPDATING", "version":"v1.0.0_20250101000000\n", "mVersion":"v1.0.0_20250310093908"})");
}

// With a runner set, StartStateCheck queues exactly one task and does not run it. Running that
// task makes one status call and one broadcast.
TEST_F(StateCheckTest, StartStateCheckRunsOnTheTaskRunner) {
  std::vector<std::function<void()>> queued;
  SetTaskRunner([&](std::function<void()> task) { queued.push_back(std::move(task)); });
  StartStateCheck();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(status_calls_, 0);  // not run on the caller's task
  queued[0]();
  EXPECT_EQ(status_calls_, 1);
  EXPECT_EQ(Sent().size(), 1u);
}

// Without a runner the check runs on a thread of its own. The loop polls every 5 ms, for up to 30
// seconds, until the broadcast appears.
TEST_F(StateCheckTest, StartStateCheckWithoutARunnerUsesAThreadOfItsOwn) {
  StartStateCheck();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Sent().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(Sent(), std::vector<std::string>{R"({"state": "RUNNING", "version":"v1.0.0_20250101000000\n"})"});
}

}  // namespace
}  // namespace mm::console
