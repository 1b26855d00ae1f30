// The loader: reading the file as YAML, and the watch that re-reads it when it changes.
#include "config/loader.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/wait_until.hpp"
#include "support/temp_root.hpp"

namespace mm::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::WaitUntil;
using test::WriteFile;

// apikeyOf decodes the loader's current tree into a fresh Server and returns its apikey; Decode
// must return an empty Error.
class LoaderTest : public testing::Test {
 protected:
  std::string apikeyOf(const Loader& loader) {
    Server server;
    EXPECT_FALSE(loader.Decode(server));
    return server.apikey;
  }

  test::TempRoot root_;
};

// The extension does not choose the format; a ".conf" file is parsed as YAML.
TEST_F(LoaderTest, ReadsAnyExtensionAsYaml) {
  WriteFile(root_ / "config.conf", "apikey: k\n");
  auto loader = Loader::Load((root_ / "config.conf").string());
  ASSERT_TRUE(loader.ok()) << loader.error().message();
  EXPECT_EQ(apikeyOf(*loader.value()), "k");
}

TEST_F(LoaderTest, EmptyFileLoadsAndChangesNothing) {
  WriteFile(root_ / "config.yaml", "");
  auto loader = Loader::Load((root_ / "config.yaml").string());
  ASSERT_TRUE(loader.ok()) << loader.error().message();
  Server server;
  server.ntp = "kept";
  // An empty file loads as an empty tree, and decoding it leaves a field that is already set as it
  // was.
  EXPECT_FALSE(loader.value()->Decode(server));
  EXPECT_EQ(server.ntp, "kept");
}

TEST_F(LoaderTest, FailsOnMissingUnreadableOrInvalidFile) {
  WriteFile(root_ / "bad.yaml", "zap: [1\n");
  WriteFile(root_ / "list.yaml", "- a\n");
  // A directory with a config-like name, so the read fails in a different way from a missing file.
  fs::create_directories(root_ / "dir.yaml");
  const struct {
    const char* name;
    const char* part;
  } rows[] = {
      {"missing.yaml", "No such file or directory"},
      {"dir.yaml", "is a directory"},
      {"bad.yaml", "invalid YAML"},
      {"list.yaml", "not a mapping"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string path = (root_ / row.name).string();
    auto loader = Loader::Load(path);
    ASSERT_FALSE(loader.ok());
    // Every message must name the failing path as well as its cause.
    EXPECT_NE(loader.error().message().find(path), std::string::npos) << loader.error().message();
    EXPECT_NE(loader.error().message().find(row.part), std::string::npos)
        << loader.error().message();
  }
}

// When Reload fails it returns a true Error and keeps the previous tree. Here "one" survives both
// broken YAML and a removed file, and the next good write replaces it with "two".
TEST_F(LoaderTest, ReloadFailureKeepsTheOldTree) {
  const fs::path path = root_ / "config.yaml";
  WriteFile(path, "apikey: one\n");
  auto loaded = Loader::Load(path.string());
  ASSERT_TRUE(loaded.ok());
  Loader& loader = *loaded.value();
  WriteFile(path, "apikey: [\n");
  EXPECT_TRUE(loader.Reload());
  EXPECT_EQ(apikeyOf(loader), "one");
  fs::remove(path);
  EXPECT_TRUE(loader.Reload());
  EXPECT_EQ(apikeyOf(loader), "one");
  WriteFile(path, "apikey: two\n");
  EXPECT_FALSE(loader.Reload());
  EXPECT_EQ(apikeyOf(loader), "two");
}

// A watched configuration in a directory of its own; counts the change handler's runs and keeps
// the apikey that each run decoded.
class WatchTest : public testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  // Members are destroyed in reverse order, so mutex_ and seen_, which the handler uses, would go
  // before loader_. Resetting it here drops the test's loader first.
  void TearDown() override { loader_.reset(); }

  // settle is passed through to Watch; the default is 50 ms.
  void StartWatch(const std::string& content, std::chrono::milliseconds settle = 50ms) {
    WriteFile(path_, content);
    Watch(settle);
  }

  // The handler decodes the reloaded tree and records its apikey. It is called by the watch rather
  // than by the test body, so seen_ is guarded by mutex_.
  void Watch(std::chrono::milliseconds settle = 50ms) {
    auto loaded = Loader::Load(path_.string());
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    loader_ = loaded.value();
    const Error err = loader_->Watch(
        [this](const Loader& loader) {
          Server server;
          (void)loader.Decode(server);
          std::lock_guard lock(mutex_);
          seen_.push_back(server.apikey);
        },
        settle);
    ASSERT_FALSE(err) << err.message();
    // A successful Watch must leave the loader watching at once.
    ASSERT_TRUE(loader_->watching());
  }

  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Only the latest value matters, because a single write may cause more than one reload.
  bool lastSeenIs(const std::string& apikey) {
    auto all = seen();
    return !all.empty() && all.back() == apikey;
  }

  test::TempRoot root_;
  fs::path dir_ = root_ / "conf";
  fs::path path_ = dir_ / "config.yaml";
  std::shared_ptr<Loader> loader_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

TEST_F(WatchTest, WriteReloads) {
  StartWatch("apikey: one\n");
  WriteFile(path_, "apikey: two\n");
  EXPECT_TRUE(WaitUntil([&] { return lastSeenIs("two"); }));
}

TEST_F(WatchTest, OtherFilesInTheDirectoryAreIgnored) {
  StartWatch("apikey: one\n");
  WriteFile(dir_ / "other.yaml", "apikey: other\n");
  WriteFile(dir_ / "config.yaml.bak", "apikey: other\n");
  fs::remove(dir_ / "other.yaml");
  WriteFile(path_, "apikey: two\n");
  ASSERT_TRUE(WaitUntil([&] { return lastSeenIs("two"); }));
  // Every recorded reload saw "two". Writing or removing other files in the same directory,
  // including one whose name begins with "config.yaml", caused no reload.
  for (const auto& apikey : seen()) EXPECT_EQ(apikey, "two");
}

// An editor's safe save: write a temporary file, rename it over the configuration.
TEST_F(WatchTest, RenameReplaceReloads) {
  StartWatch("apikey: one\n");
  WriteFile(dir_ / ".config.yaml.swp", "apikey: renamed\n");
  // The rename replaces the directory entry, so the watch must follow the name and not the file it
  // first opened.
  fs::rename(dir_ / ".config.yaml.swp", path_);
  EXPECT_TRUE(WaitUntil([&] { return lastSeenIs("renamed"); }));
}

TEST_F(WatchTest, InvalidContentKeepsOldTreeAndStillReports) {
  StartWatch("apikey: one\n");
  WriteFile(path_, "apikey: [unclosed\n");
  ASSERT_TRUE(WaitUntil([&] { return !seen().empty(); }));
  // A broken write still runs the handler, but with the old tree kept, so the first value seen is
  // "one".
  EXPECT_EQ(seen().front(), "one");
  WriteFile(path_, "apikey: three\n");
  EXPECT_TRUE(WaitUntil([&] { return lastSeenIs("three"); }));
}

// A mounted configuration: config.yaml -> ..data/config.yaml, and ..data swapped from one data
// directory to another; no event names config.yaml itself.
TEST_F(WatchTest, ChangedLinkTargetReloads) {
  WriteFile(dir_ / "data1" / "config.yaml", "apikey: first\n");
  WriteFile(dir_ / "data2" / "config.yaml", "apikey: second\n");
  // config.yaml resolves through two links: its own link to ..data/config.yaml, and ..data
  // pointing at data1.
  fs::create_directory_symlink("data1", dir_ / "..data");
  fs::create_symlink("..data/config.yaml", path_);
  Watch();
  fs::create_directory_symlink("data2", dir_ / "..data_tmp");
  // Renaming a new link over ..data retargets it to data2 in one step. The watch must catch this,
  // although the config.yaml link itself is never touched.
  fs::rename(dir_ / "..data_tmp", dir_ / "..data");
  EXPECT_TRUE(WaitUntil([&] { return lastSeenIs("second"); }));
}

TEST_F(WatchTest, RemovalEndsTheWatchForGood) {
  StartWatch("apikey: one\n");
  fs::remove(path_);
  // Removing the watched file ends the watch. A file written again at the same path is not picked
  // up, and the loader keeps the tree it had.
  ASSERT_TRUE(WaitUntil([&] { return !loader_->watching(); }));
  WriteFile(path_, "apikey: back\n");
  // Long enough for a watch that wrongly went on to have reloaded.
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(seen().empty());
  Server server;
  EXPECT_FALSE(loader_->Decode(server));
  EXPECT_EQ(server.apikey, "one");
}

// An editor truncates, then writes; repeated quickly, the whole burst is read once, whole.
TEST_F(WatchTest, BurstGivesOneReload) {
  // A one-second settle delay groups all twenty writes, empty and full, into a single reload.
  constexpr auto kSettle = 1000ms;
  StartWatch("apikey: one\n", kSettle);
  for (int i = 0; i < 10; ++i) {
    WriteFile(path_, "");
    WriteFile(path_, "apikey: burst-" + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(WaitUntil([&] { return !seen().empty(); }));
  // Waiting two settle periods after the first report leaves room for any later reload. Exactly
  // one reload must occur, and it must see the last content, never an empty or intermediate file.
  std::this_thread::sleep_for(2 * kSettle);
  EXPECT_EQ(seen(), std::vector<std::string>{"burst-9"});
}

TEST_F(WatchTest, WatchOfMissingDirectoryFails) {
  WriteFile(path_, "apikey: one\n");
  auto loaded = Loader::Load(path_.string());
  ASSERT_TRUE(loaded.ok());
  // The directory is removed only after loading, so only Watch fails here. It returns an error and
  // leaves the loader not watching.
  fs::remove_all(dir_);
  const Error err = loaded.value()->Watch([](const Loader&) {});
  EXPECT_TRUE(err);
  EXPECT_FALSE(loaded.value()->watching());
}

}  // namespace
}  // namespace mm::config
