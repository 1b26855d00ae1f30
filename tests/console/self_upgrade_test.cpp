// The manager's self-upgrade: every outcome with HTTP 200 and the files it leaves, the hand-over
// of the restart to a detached helper, and the helper itself (the built movrik-manage with its
// internal word) restarting a stand-in of the manager's service.
#include "console/self_upgrade.hpp"

#include <gtest/gtest.h>

#include <sstream>

#include "console/console_fixture.hpp"

namespace mm::console {
namespace {

namespace fs = std::filesystem;
using test::TagOf;

constexpr char kManagerVersion[] = "printf 'movrik-manage_v1.0.0_20250310093908'";

// An uploaded manager: `version` is its "version" command; started with the helper's word it
// records its arguments beside itself.
std::string managerScript(const std::string& tag, const std::string& version = kManagerVersion) {
  return "#!/bin/sh\n# tag: " + tag + "\ncase \"$1\" in\n  version) " + version +
         " ;;\n  __restart-service) printf '%s' \"$*\" > \"$(dirname \"$0\")/restart-request\" ;;\nesac\n";
}

enum class Service { kNone, kStopped, kRunning };

struct SelfRow {
  const char* name;
  const char* live;  // tag of the manager executable before; "-" none
  Service service;
  bool file_field;
  const char* version;
  int code;
  const char* message;
  std::vector<std::string> logs;  // "%N" stands for the upload's path
  const char* error;              // a part of the last line's error field; nullptr: none
  const char* live_after;
  const char* backup_after;
  const char* upload_after;
};

void PrintTo(const SelfRow& row, std::ostream* os) { *os << row.name; }

class SelfUpgradeTest : public test::ConsoleFixture {
 protected:
  void SetUp() override {
    test::ConsoleFixture::SetUp();
    name_ = platform::ExecutableName("movrik-manage");
  }
  fs::path ManagerLive() const { return root_ / name_; }
  fs::path ManagerBackup() const { return root_ / ("back_" + name_); }
  fs::path ManagerUpload() const { return root_ / ("new_" + name_); }
  fs::path Pids() const { return root_ / "standin-pids"; }

  // The manager's service, played by a script that notes its process id and sleeps.
  void RegisterStandIn(bool start) {
    const fs::path standin = root_ / "standin";
    test::WriteExecutable(standin, "#!/bin/sh\necho $$ >> '" + Pids().string() + "'\nexec sleep 120\n");
    platform::ServiceDefinition definition;
    definition.name = "MovrikManage";
    definition.executable = standin.string();
    ASSERT_TRUE(local_->Install(definition).ok());
    if (start) {
      ASSERT_TRUE(local_->Start("MovrikManage").ok());
      ASSERT_TRUE(test::WaitFor([&] { return lineCount(Pids()) == 1; }));
    }
  }

  static std::size_t lineCount(const fs::path& path) {
    const std::string text = test::ReadFile(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // The built manager, linked into the root so that the root is its directory.
  void PlaceBuiltManager(const fs::path& path) {
    const fs::path built = fs::path(MM_TEST_BIN_DIR) / name_;
    ASSERT_TRUE(fs::exists(built)) << built;
    std::error_code ec;
    fs::create_hard_link(built, path, ec);
    if (ec) fs::copy_file(built, path);
  }

  std::string name_;
};

class SelfUpgradeOutcomeTest : public SelfUpgradeTest, public ::testing::WithParamInterface<SelfRow> {};

TEST_P(SelfUpgradeOutcomeTest, Outcome) {
  const SelfRow& row = GetParam();
  if (std::string(row.live) != "-") test::WriteExecutable(ManagerLive(), managerScript(row.live));
  test::WriteExecutable(ManagerBackup(), managerScript("older"));
  if (row.service != Service::kNone) RegisterStandIn(row.service == Service::kRunning);

  web::Context ctx = test::UploadRequest(managerScript("upload", row.version));
  if (!row.file_field) ctx.request.form = std::make_shared<web::MultipartForm>();
  UpdateSelf(ctx);

  test::ExpectAnswer(ctx, 200, row.code, row.message);
  std::vector<std::string> expected;
  for (std::string line : row.logs) {
    if (const auto at = line.find("%N"); at != std::string::npos) line.replace(at, 2, ManagerUpload().string());
    expected.push_back(line);
  }
  EXPECT_EQ(logger_->Messages(), expected);
  const auto lines = logger_->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back().level, row.code == 200 ? logging::Level::kInfo : logging::Level::kError);
  if (row.error != nullptr) {
    ASSERT_EQ(lines.back().fields.count("error"), 1u);
    EXPECT_NE(lines.back().fields.at("error").find(row.error), std::string::npos) << lines.back().fields.at("error");
  } else {
    EXPECT_TRUE(lines.back().fields.empty());
  }
  EXPECT_EQ(TagOf(ManagerLive()), row.live_after);
  EXPECT_EQ(TagOf(ManagerBackup()), row.backup_after);
  EXPECT_EQ(TagOf(ManagerUpload()), row.upload_after);
  // Neither the collector's state word nor its state checks are touched.
  EXPECT_EQ(CurrentState().state, "BEFORE");
  EXPECT_EQ(events_->Count("check"), 0);
  const fs::path request = root_ / "restart-request";
  if (row.code == 200) {
    // The helper is the new executable, started with the internal word.
    ASSERT_TRUE(test::WaitFor([&] { return fs::exists(request); }));
    EXPECT_TRUE(test::WaitFor([&] { return test::ReadFile(request) == kRestartServiceWord; }));
  } else {
    EXPECT_FALSE(fs::exists(request));
  }
}

constexpr char kSaving[] = "采集服务升级文件将保存到：%N";
constexpr char kDropped[] = "成功删除采集管理程序备份文件";
constexpr char kNoService[] =
    "系统未检测到采集管理服务，无法进行升级操作，请检查是否执行了install命令安装采集管理服务";
constexpr char kBadVersion[] = "采集管理服务升级文件版本信息不合规，请检查升级文件";

const SelfRow kSelfRows[] = {
    {"RunningServiceIsHandedToTheHelper", "old", Service::kRunning, true, kManagerVersion, 200,
     "升级并重启采集管理服务成功", {kSaving, kDropped, "升级并重启采集管理服务成功"}, nullptr, "upload", "old", "-"},
    {"StoppedServiceCannotBeRestarted", "old", Service::kStopped, true, kManagerVersion, 500,
     "升级并重启采集管理服务发生异常", {kSaving, kDropped, "升级并重启采集管理服务发生异常"}, "has not been started",
     "upload", "old", "-"},
    {"ForegroundRunWithoutService", "old", Service::kNone, true, kManagerVersion, 500, kNoService,
     {kSaving, kDropped, kNoService}, nullptr, "upload", "old", "-"},
    // Another name than the usual: no live file, so no backup is made (and the old one stays).
    {"NoLiveFile", "-", Service::kRunning, true, kManagerVersion, 200, "升级并重启采集管理服务成功",
     {kSaving, "升级并重启采集管理服务成功"}, nullptr, "upload", "older", "-"},
    {"CollectorVersion", "old", Service::kRunning, true, test::kPrintCollectorVersion, 500, kBadVersion,
     {kSaving, std::string(kBadVersion) + "，获取到的版本信息：" + test::kCollectorVersion}, nullptr, "old", "older",
     "upload"},
    {"VersionWithLineFeed", "old", Service::kRunning, true, "printf 'movrik-manage_v1.0.0_20250310093908\\n'", 500,
     kBadVersion, {kSaving, std::string(kBadVersion) + "，获取到的版本信息：movrik-manage_v1.0.0_20250310093908\n"},
     nullptr, "old", "older", "upload"},
    {"VersionRunFails", "old", Service::kRunning, true, "exit 1", 500, "采集管理服务升级文件不合法，请检查升级文件",
     {kSaving, "采集管理服务升级文件不合法，请检查升级文件"}, "exit status 1", "old", "older", "upload"},
    {"NoFileField", "old", Service::kRunning, false, kManagerVersion, 500, "采集管理服务升级文件上传发生异常",
     {"采集管理服务升级文件上传发生异常"}, "http: no such file", "old", "older", "-"},
};

INSTANTIATE_TEST_SUITE_P(SelfUpgrades, SelfUpgradeOutcomeTest, ::testing::ValuesIn(kSelfRows),
                         [](const ::testing::TestParamInfo<SelfRow>& param) { return std::string(param.param.name); });

TEST_F(SelfUpgradeTest, HelperWordRestartsTheServiceAndLogsTheOutcome) {
  RegisterStandIn(true);
  PlaceBuiltManager(ManagerLive());
  const test::ChildOutput run = test::RunChild({ManagerLive().string(), {kRestartServiceWord}, {}, {}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(lineCount(Pids()), 2u) << "stopped and started again";
  EXPECT_EQ(ServiceState("MovrikManage"), "running");
  EXPECT_NE(test::ReadFile(root_ / "NoZap.log").find("采集管理服务已重启完成"), std::string::npos);
}

TEST_F(SelfUpgradeTest, HelperWordLogsAFailedRestart) {
  RegisterStandIn(false);
  PlaceBuiltManager(ManagerLive());
  const test::ChildOutput run = test::RunChild({ManagerLive().string(), {kRestartServiceWord}, {}, {}});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(test::ReadFile(root_ / "NoZap.log").find("[Error] 采集管理服务重启发生异常:The service has not been started."),
            std::string::npos)
      << test::ReadFile(root_ / "NoZap.log");
  EXPECT_EQ(ServiceState("MovrikManage"), "stopped");
}

// The whole way: the built manager uploaded (through a temporary form file), proved by its
// version, swapped in, and the service restarted by it once this process has answered.
TEST_F(SelfUpgradeTest, UploadedManagerRestartsTheServiceAfterTheAnswer) {
  RegisterStandIn(true);
  test::WriteExecutable(ManagerLive(), managerScript("old"));
  PlaceBuiltManager(root_ / "form-part");
  web::Context ctx;
  auto form = std::make_shared<web::MultipartForm>();
  web::FormFile file;
  file.field = "file";
  file.temp_path = (root_ / "form-part").string();
  form->files.emplace("file", file);
  ctx.request.form = form;
  UpdateSelf(ctx);
  test::ExpectAnswer(ctx, 200, 200, "升级并重启采集管理服务成功");
  EXPECT_EQ(TagOf(ManagerBackup()), "old");
  EXPECT_EQ(test::ReadFile(ManagerLive()), test::ReadFile(fs::path(MM_TEST_BIN_DIR) / name_));

  ASSERT_TRUE(test::WaitFor([&] { return lineCount(Pids()) == 2; }));
  EXPECT_TRUE(test::WaitFor([&] {
    return test::ReadFile(root_ / "NoZap.log").find("采集管理服务已重启完成") != std::string::npos;
  }));
  EXPECT_EQ(ServiceState("MovrikManage"), "running");
}

}  // namespace
}  // namespace mm::console
