// Viper's parts: the choice of the file, the first load into the running configuration, and the
// change handler that keeps the running configuration up to date.
#include "config/viper.hpp"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/plain_log.hpp"
#include "config/running_config.hpp"
#include "config/wait_until.hpp"
#include "support/temp_root.hpp"

namespace mm::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ReadFile;
using test::WaitUntil;
using test::WriteFile;

constexpr char kUsage[] = "Usage of prog:\n  -c string\n    \tchoose config file.\n";

// The test passes two explicit values and expects the first to be chosen. The "-x" argument, which
// on its own ends with exit status 2 (see ParserVerdictEndsTheChoice), must be ignored here. An
// exit_status of -1 means the parser gave no verdict.
TEST(ChooseConfigPathTest, ExplicitPathWinsAndSkipsTheCommandLine) {
  const ConfigChoice choice = ChooseConfigPath({"/etc/a.yaml", "/ignored"}, "prog", {"-x"}, "/r");
  EXPECT_EQ(choice.options.exit_status, -1);
  EXPECT_EQ(choice.path, "/etc/a.yaml");
  EXPECT_EQ(choice.message, "您正在使用func Viper()传递的值,config的路径为/etc/a.yaml\n");
}

// Every row expects exit_status -1. A separate value after "-c" and the "--c=" form both choose
// the option's path. No arguments, an empty "-c=" value, or flags that come after a leading
// non-flag word ("install") all fall back to the root "/r" joined with config.yaml.
TEST(ChooseConfigPathTest, OptionOrDefault) {
  const struct {
    std::vector<std::string> args;
    std::string path;
    std::string message;
  } rows[] = {
      {{"-c", "other.conf"}, "other.conf",
       "您正在使用命令行的-c参数传递的值,config的路径为other.conf\n"},
      {{"--c=/x/y.yaml"}, "/x/y.yaml", "您正在使用命令行的-c参数传递的值,config的路径为/x/y.yaml\n"},
      {{}, "/r/config.yaml", "您正在使用默认的配置文件路径,config的路径为/r/config.yaml\n"},
      {{"-c="}, "/r/config.yaml", "您正在使用默认的配置文件路径,config的路径为/r/config.yaml\n"},
      {{"install", "-c", "x"}, "/r/config.yaml",
       "您正在使用默认的配置文件路径,config的路径为/r/config.yaml\n"},
  };
  for (const auto& row : rows) {
    // The trace labels a failure with the expected path. The last three rows share one, so a
    // failure among them is told apart only by its message.
    SCOPED_TRACE(row.path);
    const ConfigChoice choice = ChooseConfigPath({}, "prog", row.args, "/r");
    EXPECT_EQ(choice.options.exit_status, -1);
    EXPECT_EQ(choice.path, row.path);
    EXPECT_EQ(choice.message, row.message);
  }
}

// An undefined flag gives status 2, with the error line written before the usage text. "-help"
// gives status 0 with the bare usage text. In both cases the choice ends with the parser's
// verdict.
TEST(ChooseConfigPathTest, ParserVerdictEndsTheChoice) {
  const ConfigChoice unknown = ChooseConfigPath({}, "prog", {"-x"}, "/r");
  EXPECT_EQ(unknown.options.exit_status, 2);
  EXPECT_EQ(unknown.options.usage_output,
            std::string("flag provided but not defined: -x\n") + kUsage);
  const ConfigChoice help = ChooseConfigPath({}, "prog", {"-help"}, "/r");
  EXPECT_EQ(help.options.exit_status, 0);
  EXPECT_EQ(help.options.usage_output, kUsage);
}

// LoadAndWatch on a configuration in a directory of its own, with the plain logger and the
// change lines captured.
class LoadAndWatchTest : public testing::Test {
 protected:
  // Plain log output goes to a file so that plainLog can read it back. Publishing an empty Server
  // resets the running configuration, so records left by other tests cannot leak in. TearDown
  // publishes an empty Server again.
  void SetUp() override {
    fs::create_directories(dir_);
    plain_ = std::fopen(plain_path_.string().c_str(), "w");
    ASSERT_NE(plain_, nullptr);
    RedirectPlain(plain_);
    Publish(Server{});
  }

  void TearDown() override {
    // The loader is released first, while the plain logger still points at an open file. Only
    // after that is the logger unhooked and its file closed.
    loader_.reset();
    RedirectPlain(nullptr);
    std::fclose(plain_);
    Publish(Server{});
  }

  // The file must exist before LoadAndWatch, because the first load reads it. The tests wait for
  // change lines with WaitUntil, and the callback takes mutex_ because lines() reads lines_ at the
  // same time.
  void Start(const std::string& content) {
    WriteFile(path_, content);
    auto loaded = LoadAndWatch(path_.string(), [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
    // ASSERT_TRUE inside a helper only returns from Start. A failed load therefore leaves loader_
    // null for the test body that follows.
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    loader_ = loaded.value();
  }

  // Returns a copy taken under the lock, so the caller can inspect it while the handler keeps
  // appending.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

  std::string plainLog() { return ReadFile(plain_path_); }

  test::TempRoot root_;
  fs::path dir_ = root_ / "conf";
  fs::path path_ = dir_ / "config.yaml";
  fs::path plain_path_ = root_ / "NoZap.log";
  std::FILE* plain_ = nullptr;
  std::shared_ptr<Loader> loader_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The load merges into the current record. The file's keys overwrite (apikey goes from "old" to
// "new"), while ntp, which the file lacks, keeps the value set by Update. A clean first load
// writes neither a change line nor a plain log line.
TEST_F(LoadAndWatchTest, FirstLoadStartsFromTheCurrentRecord) {
  Update([](Server& s) {
    s.ntp = "kept";
    s.apikey = "old";
  });
  Start("apikey: new\nport: 8819\n");
  const auto current = Current();
  EXPECT_EQ(current->apikey, "new");
  EXPECT_EQ(current->port, "8819");
  EXPECT_EQ(current->ntp, "kept");
  EXPECT_TRUE(loader_->watching());
  EXPECT_TRUE(lines().empty());
  EXPECT_EQ(plainLog(), "");
}

// A non-integer zap.max-size yields exactly one plain log line, and it names the key. The sibling
// zap.level and the top-level apikey are still applied.
TEST_F(LoadAndWatchTest, DecodeFailureIsOnePlainLineAndOtherKeysAreSet) {
  Start("zap:\n  max-size: abc\n  level: info\napikey: k\n");
  EXPECT_EQ(Current()->apikey, "k");
  EXPECT_EQ(Current()->zap.level, "info");
  const std::string log = plainLog();
  EXPECT_NE(log.find(" decoding failed: 'zap.max-size' cannot parse 'abc' as an integer\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
}

// The watch reports changes asynchronously, so both the new value and the change line are awaited.
// The change line is the file's path followed by a newline.
TEST_F(LoadAndWatchTest, ChangeIsReportedAndDecoded) {
  Start("apikey: one\nntp: a\n");
  WriteFile(path_, "apikey: two\n");
  ASSERT_TRUE(WaitUntil([] { return Current()->apikey == "two"; }));
  ASSERT_TRUE(WaitUntil([&] { return !lines().empty(); }));
  EXPECT_EQ(lines().front(), "config file changed: " + path_.string() + "\n");
  EXPECT_EQ(Current()->ntp, "a");  // absent from the new file: unchanged
}

// An unreadable file keeps the loader's old tree, and that tree is decoded again.
TEST_F(LoadAndWatchTest, InvalidFileReappliesTheOldTree) {
  // The in-memory value set after the load is expected to be overwritten by "one", taken from the
  // old tree. The unparsable YAML still produces a change line, yet it writes nothing to the plain
  // log.
  Start("apikey: one\n");
  Update([](Server& s) { s.apikey = "set-in-memory"; });
  WriteFile(path_, "apikey: [unclosed\n");
  ASSERT_TRUE(WaitUntil([&] { return !lines().empty(); }));
  EXPECT_TRUE(WaitUntil([] { return Current()->apikey == "one"; }));
  EXPECT_EQ(plainLog(), "");
}

// On reload the good key (apikey "two") is applied despite the bad boolean, and the decode failure
// reaches the plain log just as it does on the first load.
TEST_F(LoadAndWatchTest, DecodeFailureOnReloadIsLogged) {
  Start("apikey: one\n");
  WriteFile(path_, "apikey: two\nzap: {compress: maybe}\n");
  ASSERT_TRUE(WaitUntil([] { return Current()->apikey == "two"; }));
  ASSERT_TRUE(WaitUntil([&] { return !plainLog().empty(); }));
  EXPECT_NE(plainLog().find("'zap.compress' cannot parse 'maybe' as a boolean\n"),
            std::string::npos);
}

// LoadAndWatch is called without a change callback. The failure's message must contain the missing
// file's name.
TEST(LoadAndWatchErrorTest, MissingFileFails) {
  test::TempRoot root;
  auto loaded = LoadAndWatch((root / "none.yaml").string());
  ASSERT_FALSE(loaded.ok());
  EXPECT_NE(loaded.error().message().find("none.yaml"), std::string::npos);
}

}  // namespace
}  // namespace mm::config
