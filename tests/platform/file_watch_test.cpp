// Directory watch: which changes arrive as which events, and how a watch ends.
#include "platform/file_watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <vector>

#include "support/temp_root.hpp"

namespace mm::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Upper bound for each WaitFor. It only matters when an expected event never arrives.
constexpr auto kDeadline = 10s;

// Collects the events of one watch and lets the test wait for them.
class EventLog {
 public:
  // Called from the watch's thread. The return value tells the watch whether to continue, so after
  // StopAfterNext the event just logged is the last one.
  bool Add(const WatchEvent& event) {
    std::lock_guard lock(mutex_);
    events_.push_back(event);
    changed_.notify_all();
    // Read under the same lock StopAfterNext takes, so a stop requested before an event applies to
    // that event.
    return keep_watching_;
  }

  // True once an event of `kind` for `name` has arrived.
  bool WaitFor(const std::string& name, WatchEventKind kind) {
    std::unique_lock lock(mutex_);
    // The predicate is checked under the lock before waiting and after each notify, so an event
    // that arrived before this call still counts.
    return changed_.wait_for(lock, kDeadline, [&] { return HasLocked(name, kind); });
  }

  bool Has(const std::string& name, WatchEventKind kind) {
    std::lock_guard lock(mutex_);
    return HasLocked(name, kind);
  }

  std::size_t Count() {
    std::lock_guard lock(mutex_);
    return events_.size();
  }

  void StopAfterNext() {
    std::lock_guard lock(mutex_);
    keep_watching_ = false;
  }

 private:
  // The caller must hold mutex_.
  bool HasLocked(const std::string& name, WatchEventKind kind) const {
    for (const auto& event : events_) {
      if (event.name == name && event.kind == kind) return true;
    }
    return false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WatchEvent> events_;
  // Starts true; only StopAfterNext clears it, and nothing sets it back.
  bool keep_watching_ = true;
};

class DirectoryWatchTest : public ::testing::Test {
 protected:
  std::unique_ptr<DirectoryWatch> Watch() {
    // The callback uses the fixture's log_, so each test keeps the watch in a local, which is
    // destroyed before the fixture.
    auto watch = WatchDirectory(dir_.str(), [this](const WatchEvent& e) { return log_.Add(e); });
    EXPECT_TRUE(watch.ok()) << watch.error().message();
    return watch.ok() ? std::move(watch).value() : nullptr;
  }

  test::TempRoot dir_;
  EventLog log_;
};

TEST_F(DirectoryWatchTest, ReportsEachKindOfChange) {
  auto watch = Watch();
  ASSERT_NE(watch, nullptr);

  test::WriteFile(dir_ / "config.yaml", "a: 1\n");
  EXPECT_TRUE(log_.WaitFor("config.yaml", WatchEventKind::kCreate));
  // A newly written file is expected to give both a create and a write event under the same name.
  EXPECT_TRUE(log_.WaitFor("config.yaml", WatchEventKind::kWrite));

  fs::rename(dir_ / "config.yaml", dir_ / "moved.yaml");
  // A rename inside the watched directory shows as a rename of the old name and a create of the
  // new one.
  EXPECT_TRUE(log_.WaitFor("config.yaml", WatchEventKind::kRename));
  EXPECT_TRUE(log_.WaitFor("moved.yaml", WatchEventKind::kCreate));

  fs::remove(dir_ / "moved.yaml");
  EXPECT_TRUE(log_.WaitFor("moved.yaml", WatchEventKind::kRemove));

  // A file moved in from elsewhere appears as created.
  test::TempRoot other;
  test::WriteFile(other / "incoming", "x");
  // other is a separate temporary root, outside the watched directory.
  fs::rename(other / "incoming", dir_ / "incoming");
  EXPECT_TRUE(log_.WaitFor("incoming", WatchEventKind::kCreate));
}

TEST_F(DirectoryWatchTest, EndsWhenTheCallbackReturnsFalse) {
  auto watch = Watch();
  ASSERT_NE(watch, nullptr);
  // Set before any change, so the first event ends the watch.
  log_.StopAfterNext();
  test::WriteFile(dir_ / "first", "1");
  ASSERT_TRUE(log_.WaitFor("first", WatchEventKind::kCreate));
  // Only the create arrived; the write of the same file, which would otherwise follow, must not be
  // delivered.
  EXPECT_EQ(log_.Count(), 1u);

  // A second watch on the same directory receives the next change at the same moment; once it
  // has, the ended watch would have had it too.
  EventLog sentinel;
  auto second = WatchDirectory(dir_.str(), [&](const WatchEvent& e) { return sentinel.Add(e); });
  ASSERT_TRUE(second.ok());
  test::WriteFile(dir_ / "second", "2");
  ASSERT_TRUE(sentinel.WaitFor("second", WatchEventKind::kWrite));
  EXPECT_EQ(log_.Count(), 1u);
}

TEST_F(DirectoryWatchTest, EndsWhenTheDirectoryIsRemoved) {
  const fs::path sub = dir_ / "sub";
  fs::create_directories(sub);
  EventLog log;
  // A subdirectory is watched, so removing it leaves the fixture's root in place.
  auto watch = WatchDirectory(sub.string(), [&](const WatchEvent& e) { return log.Add(e); });
  ASSERT_TRUE(watch.ok()) << watch.error().message();
  test::WriteFile(sub / "file", "x");
  ASSERT_TRUE(log.WaitFor("file", WatchEventKind::kCreate));
  fs::remove_all(sub);
  // remove_all deletes the file before its directory, so the file's remove event comes before the
  // watch ends.
  EXPECT_TRUE(log.WaitFor("file", WatchEventKind::kRemove));
  // Destruction joins the ended thread.
  watch.value().reset();
}

TEST_F(DirectoryWatchTest, DestroyingAnIdleWatchReturns) {
  auto watch = Watch();
  ASSERT_NE(watch, nullptr);
  // Destroying a watch with no event pending must return; after that the callback is not reached.
  watch.reset();
  test::WriteFile(dir_ / "late", "x");
  EXPECT_EQ(log_.Count(), 0u);
}

TEST_F(DirectoryWatchTest, CallbackMayDestroyItsOwnWatch) {
  std::unique_ptr<DirectoryWatch> watch;
  std::mutex mutex;
  std::condition_variable done;
  bool destroyed = false;
  // The callback resets the unique_ptr that owns its own watch, on the watch's own thread. The
  // destructor must not wait for that thread to finish.
  auto made = WatchDirectory(dir_.str(), [&](const WatchEvent&) {
    std::lock_guard lock(mutex);
    watch.reset();
    destroyed = true;
    done.notify_all();
    return true;
  });
  ASSERT_TRUE(made.ok());
  {
    std::lock_guard lock(mutex);
    // Moved in under the mutex the callback locks, which orders this assignment with the reset
    // inside the callback.
    watch = std::move(made).value();
  }
  test::WriteFile(dir_ / "x", "x");
  std::unique_lock lock(mutex);
  // If destroying the watch inside its callback hung, destroyed would never be set and this wait
  // would time out after kDeadline.
  EXPECT_TRUE(done.wait_for(lock, kDeadline, [&] { return destroyed; }));
}

TEST(WatchDirectoryTest, FailsForAMissingDirectoryOrAFile) {
  test::TempRoot root;
  test::WriteFile(root / "plain", "x");
  // A missing path and a regular file must both fail, with an error text that names the path.
  for (const char* name : {"missing", "plain"}) {
    SCOPED_TRACE(name);
    const std::string path = (root / name).string();
    auto watch = WatchDirectory(path, [](const WatchEvent&) { return true; });
    ASSERT_FALSE(watch.ok());
    EXPECT_NE(watch.error().message().find(path), std::string::npos) << watch.error().message();
  }
}

}  // namespace
}  // namespace mm::platform
