// The resource stream with the pusher's clock, sleep and task start in the test's hands: a fresh
// snapshot for each new client, one pusher started by the first client, one snapshot per cycle for
// every client, 5 seconds from the start of one cycle to the start of the next.
#include "streams/resource_stream.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream_harness.hpp"

namespace mm::streams {
namespace {

using namespace mm::streams::test;
using Clock = tools::ResourcePusher::Clock;

constexpr char kRoute[] = "/websocket/serverinfo";
// How long the fake snapshot takes on the fake clock.
constexpr Clock::duration kSnapshotTime = 1500ms;

class ResourceStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Logs().Clear();
    ResourceStreamOptions options;
    options.pusher.snapshot = [this] {
      std::lock_guard lock(mutex_);
      now_ += kSnapshotTime;
      return Result<std::string>("snap-" + std::to_string(++snapshots_));
    };
    options.pusher.now = [this] {
      std::lock_guard lock(mutex_);
      return now_;
    };
    // Each pause is recorded, then the pusher waits for the test.
    options.pusher.sleep = [this](Clock::duration pause) {
      std::unique_lock lock(mutex_);
      pauses_.push_back(pause);
      changed_.notify_all();
      changed_.wait(lock, [&] { return stopping_ || cycles_allowed_ > 0; });
      if (stopping_) return false;
      --cycles_allowed_;
      return true;
    };
    options.pusher.start_task = [this](std::function<void()> task) {
      std::lock_guard lock(mutex_);
      ++tasks_started_;
      pusher_task_ = std::move(task);
    };
    sessions_ = std::make_unique<ResourceSessions>(std::move(options));
    server_ = std::make_unique<StreamServer>(
        std::vector<std::pair<std::string, web::ConnectionHandler>>{{kRoute, sessions_->Handler()}});
  }

  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    if (pusher_.joinable()) pusher_.join();
  }

  // Lets the pusher run its next cycle and waits until it sleeps again; gives that pause.
  Clock::duration nextCycle() {
    std::unique_lock lock(mutex_);
    const std::size_t before = pauses_.size();
    ++cycles_allowed_;
    changed_.notify_all();
    EXPECT_TRUE(changed_.wait_for(lock, kDeadline, [&] { return pauses_.size() > before; }));
    return pauses_.empty() ? Clock::duration::zero() : pauses_.back();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  Clock::time_point now_{};
  int snapshots_ = 0;
  std::vector<Clock::duration> pauses_;
  int cycles_allowed_ = 0;
  bool stopping_ = false;
  int tasks_started_ = 0;
  std::function<void()> pusher_task_;
  std::thread pusher_;

  std::unique_ptr<ResourceSessions> sessions_;
  std::unique_ptr<StreamServer> server_;
};

TEST_F(ResourceStreamTest, NewClientsGetAFreshSnapshotAndThePusherItsCycles) {
  WsClient first(server_->Port(), kRoute);
  ASSERT_TRUE(first.connected()) << first.error();
  EXPECT_EQ(first.Read().value_or(first.error()), "snap-1");
  WsClient second(server_->Port(), kRoute);
  ASSERT_TRUE(second.connected()) << second.error();
  EXPECT_EQ(second.Read().value_or(second.error()), "snap-2");
  ASSERT_TRUE(WaitFor([&] { return sessions_->Count() == 2; }));

  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(tasks_started_, 1);  // by the first client only
    task = pusher_task_;
  }
  ASSERT_TRUE(task);
  // The pusher's first cycle runs at once; each cycle's pause is 5 s minus the cycle's time.
  pusher_ = std::thread(task);
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard lock(mutex_);
    return pauses_.size() == 1;
  }));
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(pauses_[0], tools::ResourcePusher::kInterval - kSnapshotTime);
  }
  for (WsClient* client : {&first, &second}) EXPECT_EQ(client->Read().value_or(client->error()), "snap-3");

  EXPECT_EQ(nextCycle(), tools::ResourcePusher::kInterval - kSnapshotTime);
  for (WsClient* client : {&first, &second}) EXPECT_EQ(client->Read().value_or(client->error()), "snap-4");

  // Without clients the pusher keeps looking every 5 s and takes no snapshot.
  ASSERT_TRUE(first.Close(1000).has_value());
  ASSERT_TRUE(second.Close(1000).has_value());
  ASSERT_TRUE(WaitFor([&] { return sessions_->Count() == 0; }));
  EXPECT_EQ(nextCycle(), tools::ResourcePusher::kInterval);
  {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(snapshots_, 4);
    EXPECT_EQ(tasks_started_, 1);
  }
}

TEST_F(ResourceStreamTest, SnapshotThatCannotBeEncodedIsLoggedAndNotSent) {
  sessions_ = std::make_unique<ResourceSessions>(ResourceStreamOptions{
      .pusher = {.snapshot = [] { return Result<std::string>(Error("json: unsupported value: NaN")); },
                 .start_task = [](std::function<void()>) {}}});
  server_ = std::make_unique<StreamServer>(
      std::vector<std::pair<std::string, web::ConnectionHandler>>{{kRoute, sessions_->Handler()}});
  WsClient client(server_->Port(), kRoute);
  ASSERT_TRUE(client.connected()) << client.error();
  ASSERT_TRUE(WaitFor([] { return !Logs().Starting(tools::kPushFailedMessage).empty(); }));
  const auto logged = Logs().Starting(tools::kPushFailedMessage);
  EXPECT_EQ(logged[0].message, std::string(tools::kPushFailedMessage) + "json: unsupported value: NaN");
  EXPECT_EQ(logged[0].level, logging::Level::kError);
  EXPECT_EQ(client.Close(4000).value_or(0), 4000);
}

}  // namespace
}  // namespace mm::streams
