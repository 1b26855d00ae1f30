// The file follower on real files: appends, rotation, truncation, missing and re-created files.
#include "platform/file_follower.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/test_util.hpp"
#include "support/temp_root.hpp"

namespace mm::platform {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Poll interval given to every follower in these tests; LetItPoll sleeps ten of them, 100 ms, so
// several polls can happen.
constexpr milliseconds kFastPoll{10};

// The stream is opened in append mode and closed at the end of the call, so the text is flushed to
// the file before the function returns and the follower's next poll can see it.
void Append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

// Lines delivered by a follower, in order.
class Received {
 public:
  // The handler captures this, so the Received must outlive every follower it is given to. The
  // lock is needed because the follower calls the handler on its own thread while the test reads.
  FileFollower::LineHandler Handler() {
    return [this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    };
  }
  // Returns a copy taken under the lock, so callers can inspect it while the follower keeps
  // appending.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::size_t Count() const { return Lines().size(); }
  // Waits until `line` has arrived; true when it did.
  bool WaitFor(const std::string& line) const {
    // Each check takes a fresh snapshot through Lines(), so the lock is never held between checks.
    return test_util::WaitUntil([&] {
      const auto lines = Lines();
      return std::find(lines.begin(), lines.end(), line) != lines.end();
    });
  }

 private:
  // Mutable so that the const readers Lines and WaitFor can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class FileFollowerTest : public ::testing::Test {
 protected:
  // On failure the expectation records the error text and nullptr is returned, so each caller must
  // ASSERT_TRUE on the result before using it.
  std::unique_ptr<FileFollower> Follow(const fs::path& path) {
    auto follower = FileFollower::Start(path.string(), received_.Handler(), kFastPoll);
    EXPECT_TRUE(follower.ok()) << follower.error().message();
    return follower.ok() ? std::move(follower.value()) : nullptr;
  }
  // Several polls' time, for checks that something did NOT happen (never a speed check).
  static void LetItPoll() { std::this_thread::sleep_for(kFastPoll * 10); }

  // Members are initialised in declaration order, so root_ exists before log_ is built from it.
  // Followers are locals of the test bodies, so they are destroyed before received_, whose handler
  // they hold.
  test::TempRoot root_;
  fs::path log_ = root_ / "app.log";
  Received received_;
};

TEST_F(FileFollowerTest, DeliversLinesAppendedAfterTheStart) {
  // The existing text ends without a line feed. Nothing before the start is delivered, so the "\n"
  // appended next completes an empty line, not "old tail without feed".
  test::WriteFile(log_, "old 1\nold 2\nold tail without feed");
  auto follower = Follow(log_);
  ASSERT_TRUE(follower);
  // Expected to give "", "a\r", "" and "b": the leading feed closes an empty line, CRLF keeps its
  // "\r", and "\n\n" closes another empty line.
  Append(log_, "\na\r\n\nb\n");
  Append(log_, "par");
  // Lets the follower poll between the two halves, so "par" is seen alone and has to be held back.
  LetItPoll();
  Append(log_, "tial\nend\n");
  // "end" is the last line, so once it arrives every earlier line has been handled. Stop comes
  // before Lines() so nothing more is appended during the comparison.
  ASSERT_TRUE(received_.WaitFor("end"));
  follower->Stop();
  // What was there before the start is not delivered; the line feed completing it ends an empty
  // line; a carriage return stays; a partial line waits for its line feed.
  EXPECT_EQ(received_.Lines(), (std::vector<std::string>{"", "a\r", "", "b", "partial", "end"}));
}

TEST_F(FileFollowerTest, HoldsAPartialLineUntilItsLineFeed) {
  test::WriteFile(log_, "");
  auto follower = Follow(log_);
  ASSERT_TRUE(follower);
  Append(log_, "no feed yet");
  // Long enough for a partial line that was not held back to have arrived.
  LetItPoll();
  EXPECT_EQ(received_.Count(), 0u);
  Append(log_, ", now\n");
  ASSERT_TRUE(received_.WaitFor("no feed yet, now"));
}

TEST_F(FileFollowerTest, DeliversLongLinesWhole) {
  test::WriteFile(log_, "");
  auto follower = Follow(log_);
  ASSERT_TRUE(follower);
  // 1 << 20 = 1048576 bytes, written as 100000 bytes and then the remaining 948576 plus a feed, so
  // the line spans two appends.
  const std::string long_line(1 << 20, 'x');
  Append(log_, long_line.substr(0, 100000));
  Append(log_, long_line.substr(100000) + "\nend\n");
  ASSERT_TRUE(received_.WaitFor("end"));
  // Exactly two lines are expected: the long line must not be cut into pieces.
  ASSERT_EQ(received_.Count(), 2u);
  EXPECT_EQ(received_.Lines()[0], long_line);
}

TEST_F(FileFollowerTest, FollowsRenameRotationWithoutLosingLines) {
  test::WriteFile(log_, "");
  auto follower = Follow(log_);
  ASSERT_TRUE(follower);
  std::vector<std::string> expected;
  // Eight rounds of 50 old-file lines plus one new-file line each give 408 expected lines,
  // compared in order at the end.
  for (int round = 0; round < 8; ++round) {
    // Lines appended right before the rotation, the last one without its line feed, must all
    // arrive before the new file's lines.
    std::string text;
    for (int i = 0; i < 50; ++i) {
      expected.push_back("round " + std::to_string(round) + " line " + std::to_string(i));
      text += expected.back() + (i < 49 ? "\n" : "");
    }
    Append(log_, text);
    // Rename keeps the same file under a new name, so the follower still has to drain it before it
    // switches to the new app.log.
    fs::rename(log_, root_ / ("app.log." + std::to_string(round)));
    expected.push_back("new file " + std::to_string(round));
    test::WriteFile(log_, expected.back() + "\n");
    // Waiting for each round's new-file line before the next rotation keeps the rotations from
    // outrunning the poll.
    ASSERT_TRUE(received_.WaitFor(expected.back()));
  }
  follower->Stop();
  EXPECT_EQ(received_.Lines(), expected);
}

TEST_F(FileFollowerTest, StartsOverAfterTruncation) {
  // 201 bytes exist before the start and are not delivered.
  test::WriteFile(log_, std::string(200, 'o') + "\n");
  auto follower = Follow(log_);
  ASSERT_TRUE(follower);
  Append(log_, "before\n");
  ASSERT_TRUE(received_.WaitFor("before"));
  // The file shrinks to 8 bytes, below the 208 (201 + 7 for "before\n") already read, so the
  // follower has to notice and read again from offset 0.
  std::ofstream(log_, std::ios::binary | std::ios::trunc) << "after 1\n";
  ASSERT_TRUE(received_.WaitFor("after 1"));
  Append(log_, "after 2\n");
  ASSERT_TRUE(received_.WaitFor("after 2"));
  follower->Stop();
  EXPECT_EQ(received_.Lines(), (std::vector<std::string>{"before", "after 1", "after 2"}));
}

TEST_F(FileFollowerTest, WaitsForAMissingFileAndReadsItFromItsBeginning) {
  // Neither the directory nor the file exists yet, and Start is still expected to succeed.
  const fs::path later = root_ / "not-yet" / "app.log";
  auto follower = Follow(later);
  ASSERT_TRUE(follower);
  LetItPoll();
  fs::create_directories(later.parent_path());
  // Unlike a file present at the start, a file that appears later is read from offset 0, so both
  // lines arrive.
  test::WriteFile(later, "first\nsecond\n");
  ASSERT_TRUE(received_.WaitFor("second"));
  follower->Stop();
  EXPECT_EQ(received_.Lines(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(FileFollowerTest, FollowsAFileDeletedAndCreatedAgain) {
  // The same scenario runs twice: once re-created before the follower may have polled, and once
  // after a pause in which it can see the file missing.
  for (const bool pause : {false, true}) {
    SCOPED_TRACE(pause ? "re-created after a pause" : "re-created at once");
    // A fresh Received each round, so lines from the first round are not part of the second
    // round's comparison.
    Received received;
    test::WriteFile(log_, "old\n");
    auto follower = FileFollower::Start(log_.string(), received.Handler(), kFastPoll);
    ASSERT_TRUE(follower.ok());
    // Unterminated text at the end of the file about to be deleted. It is expected as a line,
    // while "old\n", written before the start, is not.
    Append(log_, "last of the old file");
    fs::remove(log_);
    if (pause) LetItPoll();
    test::WriteFile(log_, "first of the new file\n");
    ASSERT_TRUE(received.WaitFor("first of the new file"));
    // Stopped before the next round rewrites log_, so this follower does not see that write.
    follower.value()->Stop();
    EXPECT_EQ(received.Lines(), (std::vector<std::string>{"last of the old file", "first of the new file"}));
  }
}

TEST_F(FileFollowerTest, NoCallbackAfterStopReturns) {
  test::WriteFile(log_, "");
  // Set only after Stop has returned; any callback that sees it true counts as a late call.
  std::atomic<bool> stopped{false};
  std::atomic<int> late_calls{0};
  auto follower = FileFollower::Start(
      log_.string(),
      [&](std::string) {
        if (stopped.load()) ++late_calls;
      },
      milliseconds(1));
  ASSERT_TRUE(follower.ok());
  std::atomic<bool> writing{true};
  std::thread writer([&] {
    while (writing.load()) Append(log_, std::string(100, 'w') + "\n");
  });
  std::this_thread::sleep_for(milliseconds(50));
  follower.value()->Stop();
  stopped = true;
  // The writer keeps going for another 100 ms, so a follower still running after Stop would
  // deliver more lines.
  LetItPoll();
  writing = false;
  writer.join();
  follower.value()->Stop();  // a second Stop is harmless
  EXPECT_EQ(late_calls.load(), 0);
}

TEST_F(FileFollowerTest, StopFromInsideTheCallback) {
  test::WriteFile(log_, "");
  // Declared before Start so the callback can capture it by reference.
  std::unique_ptr<FileFollower> follower;
  std::mutex mutex;
  std::vector<std::string> lines;
  auto started = FileFollower::Start(
      log_.string(),
      [&](std::string line) {
        std::lock_guard lock(mutex);
        lines.push_back(line);
        // The callback stops its own follower from the follower's thread. This call must return,
        // and no further line may follow.
        follower->Stop();
      },
      kFastPoll);
  ASSERT_TRUE(started.ok());
  {
    // Assigned under the mutex the callback takes, which orders this write with the callback's
    // read.
    std::lock_guard lock(mutex);
    follower = std::move(started.value());
  }
  Append(log_, "one\ntwo\nthree\n");
  ASSERT_TRUE(test_util::WaitUntil([&] {
    std::lock_guard lock(mutex);
    return !lines.empty();
  }));
  // Time in which "two" and "three" would have been delivered had the follower kept running.
  LetItPoll();
  // Destroys the follower that has already stopped itself, before the lines are compared.
  follower.reset();
  EXPECT_EQ(lines, std::vector<std::string>{"one"});
}

TEST_F(FileFollowerTest, DescriptorIsNotInherited) {
  test::WriteFile(log_, "");
  auto follower = Follow(log_);
  ASSERT_TRUE(follower);
  int found = 0;
  // Each entry is a symlink naming what that descriptor refers to; the entries that resolve to the
  // log file belong to the follower.
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    // On error read_symlink with an error_code returns an empty path, which never equals the
    // canonical log path, so such entries are skipped.
    if (fs::read_symlink(entry.path(), ec) != fs::canonical(log_)) continue;
    const int fd = std::stoi(entry.path().filename().string());
    // FD_CLOEXEC makes exec close the descriptor, so child processes never inherit it.
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    ++found;
  }
  // Exactly one open descriptor on the log file is expected.
  EXPECT_EQ(found, 1);
}

TEST_F(FileFollowerTest, RefusesADirectory) {
  // root_ is a directory, and Start must refuse it.
  EXPECT_FALSE(FileFollower::Start(root_.str(), received_.Handler(), kFastPoll).ok());
}

TEST_F(FileFollowerTest, RefusesAFileItMayNotRead) {
  test::WriteFile(log_, "secret\n");
  // perms::none clears every permission bit.
  fs::permissions(log_, fs::perms::none);
  // A process allowed to read anything, such as root, can read the file despite its bits, so the
  // check would prove nothing. access tells which case applies.
  if (::access(log_.c_str(), R_OK) == 0) GTEST_SKIP() << "running with permission to read anything";
  EXPECT_FALSE(FileFollower::Start(log_.string(), received_.Handler(), kFastPoll).ok());
}

}  // namespace
}  // namespace mm::platform
