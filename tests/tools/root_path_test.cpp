// The root directory rule.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths.hpp"
#include "support/temp_root.hpp"
#include "tools/root_path.hpp"

namespace mm::tools {
namespace {

// The source root "/src" is chosen whenever the temporary directory occurs anywhere in the
// executable's directory, as in builds run from a temporary folder; otherwise the executable's
// directory is kept.
TEST(ChooseRootPathTest, TemporaryDirectoryInsideTheExecutablePathSelectsTheSourceTree) {
  struct Row {
    const char* executable_dir;
    const char* tmp_dir;
    const char* expected;
  };
  const Row rows[] = {
      {"/opt/app", "/tmp", "/opt/app"},
      {"/tmp/go-build1/exe", "/tmp", "/src"},
      // A plain substring test, not a prefix test.
      {"/home/op/tmp/app", "/tmp", "/src"},
      {"/opt/app", "", "/opt/app"},  // no temporary directory: the executable's
      {"C:\\app", "C:\\Users\\op\\AppData\\Local\\Temp", "C:\\app"},
      {"C:\\Users\\op\\AppData\\Local\\Temp\\b1", "C:\\Users\\op\\AppData\\Local\\Temp", "/src"},
      {"", "/tmp", ""},  // unresolvable executable directory stays empty
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.executable_dir);
    EXPECT_EQ(ChooseRootPath(row.executable_dir, row.tmp_dir, "/src"), row.expected);
  }
}

// The directory part is also cleaned, dropping "." and doubled separators, and a file at the top
// keeps "/" rather than becoming empty.
TEST(DirectoryOfTest, CutsAtTheLastSeparatorOfEitherKind) {
  EXPECT_EQ(DirectoryOf("/opt/app/movrik-manage"), "/opt/app");
  EXPECT_EQ(DirectoryOf("/opt//app/./movrik-manage"), "/opt/app");
  EXPECT_EQ(DirectoryOf("/movrik-manage"), "/");
  EXPECT_EQ(DirectoryOf("C:\\app\\movrik-manage.exe"), "C:\\app");
}

// Saves TEMP and TMP, including whether they were set at all, and restores or unsets them after
// each test so changes do not leak into later tests.
class TmpDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    temp_ = platform::GetEnv("TEMP");
    tmp_ = platform::GetEnv("TMP");
    had_temp_ = platform::HasEnv("TEMP");
    had_tmp_ = platform::HasEnv("TMP");
  }
  void TearDown() override {
    restore("TEMP", had_temp_, temp_);
    restore("TMP", had_tmp_, tmp_);
  }
  static void restore(const char* name, bool had, const std::string& value) {
    if (had) platform::SetEnv(name, value); else platform::UnsetEnv(name);
  }
  test::TempRoot root_;
  std::string temp_, tmp_;
  bool had_temp_ = false, had_tmp_ = false;
};

// TEMP wins when set and non-empty, and its symbolic link is resolved to a; an empty TEMP falls
// through to TMP, and a path that cannot be resolved gives empty text.
TEST_F(TmpDirTest, TempFirstThenTmpWithLinksResolved) {
  const auto a = root_ / "a";
  const auto b = root_ / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  std::filesystem::create_directory_symlink(a, root_ / "link-to-a");

  platform::SetEnv("TEMP", (root_ / "link-to-a").string());
  platform::SetEnv("TMP", b.string());
  EXPECT_EQ(getTmpDir(), a.string());

  platform::SetEnv("TEMP", "");
  EXPECT_EQ(getTmpDir(), b.string());

  platform::UnsetEnv("TEMP");
  platform::SetEnv("TMP", (root_ / "missing").string());
  EXPECT_EQ(getTmpDir(), "");

  // TEMP that cannot be resolved gives empty text; TMP is not consulted then.
  platform::SetEnv("TEMP", (root_ / "missing").string());
  platform::SetEnv("TMP", b.string());
  EXPECT_EQ(getTmpDir(), "");

  platform::UnsetEnv("TEMP");
  platform::UnsetEnv("TMP");
  EXPECT_EQ(getTmpDir(), "");
}

TEST(GetRootAbPathTest, ExecutableDirectoryWithLinksResolved) {
  const std::string dir = GetRootAbPathByExecutable();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir, std::filesystem::canonical(dir).string());
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  // The caller-based root is expected two levels above the test data directory.
  EXPECT_EQ(GetRootAbPathByCaller(), std::filesystem::path(MM_TEST_DATA_DIR).parent_path().parent_path().string());
}

}  // namespace
}  // namespace mm::tools
