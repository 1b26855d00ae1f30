// Building the manager's logger from the running configuration: the log directory, PathExists,
// the level filter, the layout choice and the targets.
#include "logging/zap.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "config/running_config.hpp"
#include "support/temp_root.hpp"
#include "tools/root_path.hpp"

namespace mm::logging {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::TempRoot;
using test::WriteFile;

// The length of the console stamp, used to check that exactly one entry reached the file.
constexpr std::size_t kStampLength = 23;  // "YYYY-MM-DD HH:MM:SS.mmm"

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(PathExistsTest, TellsDirectoriesFromOtherFilesAndMissingPaths) {
  TempRoot root;
  fs::create_directory(root / "dir");
  WriteFile(root / "file", "x");

  // A missing path is a successful false, a directory a successful true, and a regular file an
  // error.
  const Result<bool> missing = PathExists((root / "missing").string());
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing.value());

  const Result<bool> dir = PathExists((root / "dir").string());
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir.value());

  const Result<bool> file = PathExists((root / "file").string());
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().message(), "存在同名文件");

  // A status that cannot be read is an error of its own, not "missing".
  const Result<bool> below_file = PathExists((root / "file" / "x").string());
  ASSERT_FALSE(below_file.ok());
  EXPECT_NE(below_file.error().message(), "存在同名文件");
  EXPECT_TRUE(contains(below_file.error().message(), "file/x")) << below_file.error().message();
}

TEST(LogDirectoryTest, JoinsRelativeDirectoriesToTheRoot) {
  // An empty value means "log" under the root. Relative values are joined to the root and
  // normalised (trailing '/', '.' and '..' resolved), and absolute values are kept.
  const struct {
    const char* director;
    const char* expected;
  } rows[] = {
      {"", "/opt/mm/log"},
      {"log", "/opt/mm/log"},
      {"logs/", "/opt/mm/logs"},
      {"./a/../b", "/opt/mm/b"},
      {"../shared/log", "/opt/shared/log"},
      {"/var/log/mm", "/var/log/mm"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.director);
    EXPECT_EQ(LogDirectory(row.director, "/opt/mm"), row.expected);
  }
}

class ZapTest : public testing::Test {
 protected:
  // The configuration is process-wide, so each test saves it and publishes it back, keeping zap
  // settings from leaking between tests.
  void SetUp() override { saved_ = *config::Current(); }
  void TearDown() override { config::Publish(saved_); }

  static void useZap(const config::Zap& zap) {
    // Replaces only the zap section and leaves the rest of the server configuration as it was.
    config::Update([&zap](config::Server& server) { server.zap = zap; });
  }

  TempRoot root_;
  config::Server saved_;
};

TEST_F(ZapTest, CreatesTheDirectoryAndWritesEntriesAtOrAboveTheLevel) {
  const fs::path dir = root_ / "log";
  config::Zap zap;
  zap.director = dir.string();
  zap.level = "ERROR";
  // The level filter drops the Info entry, and console output is not requested, so stdout must
  // stay empty.
  zap.format = "JSON";  // not "json": console lines
  zap.prefix = "[movrik-manage]";
  zap.encode_level = "CapitalLevelEncoder";
  zap.show_line = true;
  useZap(zap);

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const auto logger = Zap("movrik-manage.log");
  logger->Info("升级成功");
  // Taken on the line just before the Error call, so it matches the caller the encoder writes.
  const auto line = logging::SourceLocation::current().line() + 1;
  logger->Error("启动失败", {{"error", "boom"}});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  const std::string plain = testing::internal::GetCapturedStderr();

  EXPECT_TRUE(contains(plain, "create " + dir.string() + " directory\n")) << plain;
  EXPECT_EQ(config::Current()->zap.director, dir.string()) << "an absolute director stays as set";
  const std::string content = ReadFile(dir / "movrik-manage.log");
  const std::string tail = "\tERROR\tlogging/zap_test.cpp:" + std::to_string(line) +
                           "\t启动失败\t{\"error\": \"boom\"}\n";
  // The length check proves that exactly one entry was written: the prefix, a 23-character stamp
  // and the expected tail.
  ASSERT_EQ(content.size(), std::string("[movrik-manage]").size() + kStampLength + tail.size())
      << content;
  EXPECT_EQ(content.substr(0, 15), "[movrik-manage]");
  EXPECT_EQ(content.substr(content.size() - tail.size()), tail);
}

TEST_F(ZapTest, AnExistingDirectoryIsNotAnnounced) {
  const fs::path dir = root_ / "log";
  fs::create_directory(dir);
  config::Zap zap;
  zap.director = dir.string();
  zap.format = "json";
  useZap(zap);

  testing::internal::CaptureStderr();
  const auto logger = Zap("movrik-manage.log");
  logger->Info("升级成功");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::string content = ReadFile(dir / "movrik-manage.log");
  // The time field starts right after its opening quote with the year's first digit; the prefix is
  // empty here.
  EXPECT_TRUE(content.starts_with("{\"level\":\"info\",\"time\":\"2")) << content;
  EXPECT_TRUE(content.ends_with("\",\"message\":\"升级成功\"}\n")) << content;
}

TEST_F(ZapTest, KeepsLoggingToStandardOutputWhenTheDirectoryIsAFile) {
  const fs::path taken = root_ / "taken";
  WriteFile(taken, "not a directory");
  config::Zap zap;
  zap.director = taken.string();
  zap.format = "json";
  // Console output is requested, so entries still reach stdout while every file write fails.
  zap.log_in_console = true;
  useZap(zap);

  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  const auto logger = Zap("movrik-manage.log");
  logger->Info("启动采集服务成功");
  logger->Error("启动采集服务失败", {{"error", "exit status 1"}});
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();

  // Creating the directory is announced and then fails because a file holds the name; the file's
  // content is left untouched.
  EXPECT_TRUE(contains(err, "create " + taken.string() + " directory\n")) << err;
  EXPECT_TRUE(contains(err, "movrik-manage.log")) << "each failed entry is reported: " << err;
  EXPECT_TRUE(contains(out, "\"message\":\"启动采集服务成功\"}\n")) << out;
  EXPECT_TRUE(contains(out, "\"message\":\"启动采集服务失败\",\"error\":\"exit status 1\"}\n"))
      << out;
  EXPECT_EQ(ReadFile(taken), "not a directory");
}

TEST_F(ZapTest, StoresARelativeDirectoryBackAsAbsolute) {
  // The name is made unique from the temporary root's name, so runs do not collide under the real
  // root directory.
  const std::string relative = "zap-test-" + root_.path().filename().string();
  const std::string expected = LogDirectory(relative, tools::GetRootAbPath());
  config::Zap zap;
  zap.director = relative;
  useZap(zap);

  testing::internal::CaptureStderr();
  const auto logger = Zap("movrik-manage.log");
  // Discards the directory-creation message so that it does not leak into the test output.
  testing::internal::GetCapturedStderr();
  logger->Error("m");

  // After the logger is built, the stored director is the absolute path that LogDirectory derives
  // from the root.
  EXPECT_EQ(config::Current()->zap.director, expected);
  EXPECT_TRUE(fs::path(expected).is_absolute());
  EXPECT_TRUE(fs::exists(fs::path(expected) / "movrik-manage.log"));
  std::error_code ignored;
  // Cleans up the directory under the real root; passing an error_code keeps a failed removal from
  // throwing.
  fs::remove_all(expected, ignored);
}

}  // namespace
}  // namespace mm::logging
