// The web console upgrade: uploads built as archives in the test, each outcome with its answer,
// log line and the state of "ui.zip", "webnew", "web" and "back_web" afterwards.
#include "console/ui_upgrade.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "console/console_fixture.hpp"
#include "tools/test_zip.hpp"

namespace mm::console {
namespace {

namespace fs = std::filesystem;
using test::ZipDirectory;
using test::ZipFile;

constexpr char kUiVersion[] = "movrik-ui_v1.0.0_20250310093908";

struct UiRow {
  const char* name;
  std::optional<std::vector<test::ZipEntry>> archive;  // else `raw` is the upload
  std::string raw;
  int code;
  const char* message;
  std::string log;  // the last line
  bool error_field;
  // Afterwards: the "page" file of each directory ("-" when the directory is missing, empty when
  // the page is).
  const char* web_after;
  const char* back_after;
  const char* webnew_after;
};

void PrintTo(const UiRow& row, std::ostream* os) { *os << row.name; }

class UiUpgradeTest : public ::testing::TestWithParam<UiRow> {
 protected:
  void SetUp() override {
    tools::SetRootDir(root_.str());
    logging::SetGlobal(logger_);
    // The live console and the backup of an earlier upgrade.
    test::WriteFile(root_ / "web" / "page", "live");
    test::WriteFile(root_ / "back_web" / "page", "earlier");
  }
  void TearDown() override { logging::SetGlobal(std::make_shared<test::LogRecorder>()); }

  std::string PageOf(const char* dir) const {
    if (!fs::exists(root_ / dir)) return "-";
    return test::ReadFile(root_ / dir / "page");
  }

  web::Context Upload(const UiRow& row) {
    std::string content = row.raw;
    if (row.archive) {
      test::WriteZip(root_ / "built.zip", *row.archive);
      content = test::ReadFile(root_ / "built.zip");
    }
    return test::UploadRequest(content);
  }

  test::TempRoot root_;
  std::shared_ptr<test::LogRecorder> logger_ = std::make_shared<test::LogRecorder>();
};

TEST_P(UiUpgradeTest, Outcome) {
  const UiRow& row = GetParam();
  web::Context ctx = Upload(row);
  UpdateUi(ctx);

  test::ExpectAnswer(ctx, 200, row.code, row.message);
  const auto lines = logger_->Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front().message, "采集服务UI升级文件将保存到：" + (root_ / "ui.zip").string());
  EXPECT_EQ(lines.back().message, row.log);
  EXPECT_EQ(lines.back().level, row.code == 200 ? logging::Level::kInfo : logging::Level::kError);
  EXPECT_EQ(lines.back().fields.count("error"), row.error_field ? 1u : 0u);
  EXPECT_EQ(test::ReadFile(root_ / "ui.zip"), ctx.request.form->File("file")->memory) << "kept whatever the outcome";
  EXPECT_EQ(PageOf("web"), row.web_after);
  EXPECT_EQ(PageOf("back_web"), row.back_after);
  EXPECT_EQ(PageOf("webnew"), row.webnew_after);
  // Nothing is written beside these (an escaping entry in particular).
  for (const auto& entry : fs::directory_iterator(root_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "ui.zip" || name == "built.zip" || name == "web" || name == "back_web" || name == "webnew")
        << name;
  }
}

std::vector<test::ZipEntry> console(const std::string& version, const std::string& page = "new") {
  return {ZipFile("version", version), ZipDirectory("css/"), ZipFile("css/site.css", "body{}"), ZipFile("page", page)};
}

constexpr char kBadLength[] = "采集管理服务UI升级文件版本信息长度不合规，请检查升级文件，获取到的版本信息：";
constexpr char kBadVersion[] = "采集管理服务UI升级文件版本信息不合规，请检查升级文件，获取到的版本信息：";
constexpr char kBadVersionAnswer[] = "采集管理服务UI升级文件版本信息不合规，请检查升级文件";

const UiRow kUiRows[] = {
    {"EmptyUpload", std::nullopt, "", 500, "判断采集服务UI升级文件是否是zip文件发生异常，升级失败",
     "判断采集服务UI升级文件是否是zip文件发生异常", true, "live", "earlier", "-"},
    {"ThreeBytes", std::nullopt, std::string("PK\x03", 3), 500, "采集服务UI升级文件不是zip文件，无法进行升级操作",
     "采集服务UI升级文件不是zip文件，无法进行升级操作", false, "live", "earlier", "-"},
    {"NotAnArchive", std::nullopt, "<html></html>", 500, "采集服务UI升级文件不是zip文件，无法进行升级操作",
     "采集服务UI升级文件不是zip文件，无法进行升级操作", false, "live", "earlier", "-"},
    {"SignatureWithoutArchive", std::nullopt, std::string("PK\x03\x04garbage", 11), 500,
     "解压采集服务UI升级文件发生异常，升级失败", "解压采集服务UI升级文件发生异常", true, "live", "earlier", "-"},
    {"NoVersionEntry", std::vector<test::ZipEntry>{ZipFile("page", "new")}, "", 500, "采集服务UI升级文件不合法，请检查升级文件",
     "采集服务UI升级文件的version文件不存在，不进行升级", false, "live", "earlier", "new"},
    {"EmptyVersionEntry", console(""), "", 500, "读取采集管理服务UI升级文件版本信息发生异常，请检查升级文件",
     "读取采集管理服务UI升级文件版本信息发生异常", true, "live", "earlier", "new"},
    // The whole 31-byte buffer goes to the log: 30 bytes and a zero byte.
    {"ThirtyByteVersion", console("movrik-ui_v1.0.0_2025031009390"), "", 500, kBadVersionAnswer,
     std::string(kBadLength) + "movrik-ui_v1.0.0_2025031009390" + std::string(1, '\0'), false, "live", "earlier", "new"},
    {"CollectorVersionText", console("v1.0.0_20250310093908"), "", 500, kBadVersionAnswer,
     std::string(kBadLength) + "v1.0.0_20250310093908" + std::string(10, '\0'), false, "live", "earlier", "new"},
    // Only 31 bytes are read, and those of a manager's version text do not match.
    {"ManagerVersionText", console("movrik-manage_v1.0.0_20250310093908"), "", 500, kBadVersionAnswer,
     std::string(kBadVersion) + "movrik-manage_v1.0.0_2025031009", false, "live", "earlier", "new"},
    {"EscapingEntry", std::vector<test::ZipEntry>{ZipFile("version", kUiVersion), ZipFile("../escaped", "x")}, "", 500,
     "解压采集服务UI升级文件发生异常，升级失败", "解压采集服务UI升级文件发生异常", true, "live", "earlier", ""},
    // Anything after the 31 bytes is not read.
    {"VersionWithLineFeed", console(std::string(kUiVersion) + "\n"), "", 200, "升级采集管理服务UI成功",
     "升级采集管理服务UI成功", false, "new", "live", "-"},
    // No directory entries at all: the directories are made for the files.
    {"FilesWithoutDirectoryEntries",
     std::vector<test::ZipEntry>{ZipFile("assets/js/app.js", "js"), ZipFile("version", kUiVersion), ZipFile("page", "new")},
     "", 200, "升级采集管理服务UI成功", "升级采集管理服务UI成功", false, "new", "live", "-"},
};

INSTANTIATE_TEST_SUITE_P(UiUpgrades, UiUpgradeTest, ::testing::ValuesIn(kUiRows),
                         [](const ::testing::TestParamInfo<UiRow>& param) { return std::string(param.param.name); });

class UiUpgradeSequenceTest : public UiUpgradeTest {};

TEST_F(UiUpgradeSequenceTest, TwoUpgradesInARowKeepOnlyTheFirstAsBackup) {
  UiRow first{"first", console(kUiVersion, "first"), "", 0, "", "", false, "", "", ""};
  UiRow second{"second", console(kUiVersion, "second"), "", 0, "", "", false, "", "", ""};
  web::Context one = Upload(first);
  UpdateUi(one);
  test::ExpectAnswer(one, 200, 200, "升级采集管理服务UI成功");
  web::Context two = Upload(second);
  UpdateUi(two);
  test::ExpectAnswer(two, 200, 200, "升级采集管理服务UI成功");

  EXPECT_EQ(PageOf("web"), "second");
  EXPECT_EQ(PageOf("back_web"), "first");
  EXPECT_FALSE(fs::exists(root_ / "webnew"));
  EXPECT_EQ(test::ReadFile(root_ / "web" / "css" / "site.css"), "body{}");
  const auto messages = logger_->Messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "成功删除采集管理服务UI的备份文件"), 2);
}

TEST_F(UiUpgradeSequenceTest, LeftoversOfAFailedAttemptBecomePartOfTheConsole) {
  web::Context failed = Upload({"failed", std::vector<test::ZipEntry>{ZipFile("stale.js", "stale"), ZipFile("page", "a much longer page")},
                                "", 0, "", "", false, "", "", ""});
  UpdateUi(failed);
  test::ExpectAnswer(failed, 200, 500, "采集服务UI升级文件不合法，请检查升级文件");

  web::Context next = Upload({"next", console(kUiVersion, "short"), "", 0, "", "", false, "", "", ""});
  UpdateUi(next);
  test::ExpectAnswer(next, 200, 200, "升级采集管理服务UI成功");
  EXPECT_EQ(test::ReadFile(root_ / "web" / "stale.js"), "stale");
  EXPECT_EQ(PageOf("web"), "short");
}

// The last copy of the console is never deleted: with "web" missing (a swap that failed half way)
// the backup stays and the new console comes in beside it.
TEST_F(UiUpgradeSequenceTest, BackupStaysWhileThereIsNoLiveConsole) {
  fs::remove_all(root_ / "web");
  web::Context ctx = Upload({"new", console(kUiVersion, "new"), "", 0, "", "", false, "", "", ""});
  UpdateUi(ctx);
  test::ExpectAnswer(ctx, 200, 200, "升级采集管理服务UI成功");
  EXPECT_EQ(PageOf("web"), "new");
  EXPECT_EQ(PageOf("back_web"), "earlier");
}

}  // namespace
}  // namespace mm::console
