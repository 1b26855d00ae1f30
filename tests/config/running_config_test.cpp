// The running configuration: snapshots are immutable and updates are never lost.
#include "config/running_config.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace mm::config {
namespace {

TEST(RunningConfigTest, PublishedSnapshotsStayAsTheyWere) {
  Server first;
  first.apikey = "one";
  Publish(first);
  const auto held = Current();
  Update([](Server& s) { s.apikey = "two"; });
  EXPECT_EQ(held->apikey, "one");
  EXPECT_EQ(Current()->apikey, "two");
  Publish(Server{});
  EXPECT_EQ(*Current(), Server{});
}

// Concurrent updates each see the previous one's result, and readers never see a record that
// is half old, half new (max_size and max_age always move together).
TEST(RunningConfigTest, ConcurrentUpdatesAreSerialised) {
  Publish(Server{});
  constexpr int kThreads = 4;
  constexpr int kUpdates = 500;
  std::atomic<bool> torn{false};
  std::atomic<bool> done{false};
  std::thread reader([&] {
    while (!done.load()) {
      const auto snapshot = Current();
      if (snapshot->zap.max_size != snapshot->zap.max_age) torn = true;
    }
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([] {
      for (int i = 0; i < kUpdates; ++i) {
        Update([](Server& s) {
          ++s.zap.max_size;
          std::this_thread::yield();
          ++s.zap.max_age;
        });
      }
    });
  }
  for (auto& writer : writers) writer.join();
  done = true;
  reader.join();
  EXPECT_FALSE(torn.load());
  EXPECT_EQ(Current()->zap.max_size, kThreads * kUpdates);
  EXPECT_EQ(Current()->zap.max_age, kThreads * kUpdates);
  Publish(Server{});
}

}  // namespace
}  // namespace mm::config
