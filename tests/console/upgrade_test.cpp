// The collector upgrade and rollback: every outcome as (files and service before, upload,
// answer and log, files and service after), runs that end abruptly between the steps, and
// overlapping requests.
#include "console/upgrade.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "console/console_fixture.hpp"

namespace mm::console {
namespace {

namespace fs = std::filesystem;
using test::CollectorScript;
using test::TagOf;

// kNone leaves the collector unregistered; kStopped and kRunning call RegisterCollector with false
// or true, so the service exists either stopped or running before the request.
enum class Service { kNone, kStopped, kRunning };
// kMemory keeps the form file in memory and kTempFile backs it with root_/"form-part". kNoField
// swaps in an empty form so "file" is missing. kFullDisk turns the upload path into a link to
// /dev/full, so saving fails with "No space left on device".
enum class UploadKind { kMemory, kTempFile, kNoField, kFullDisk };

// One expected log line: ExpectLog compares `message` exactly (after "%N" is replaced) and `error`
// only as a substring of the error field.
struct LogLine {
  std::string message;  // "%N" stands for the upload's path
  const char* error = nullptr;  // a part of the error field; nullptr: no error field
};

// One upgrade case: the files and service before, the upload's two commands, the expected answer
// and log lines, and the files, service and state word after.
struct UpgradeRow {
  const char* name;
  const char* live;    // tag of the file before; "-" absent, "dir" a directory with a file inside
  // Same tags as `live`, placed at Backup() by Place.
  const char* backup;
  Service service;
  UploadKind upload;
  const char* version;  // the upload's "version" command
  const char* install;  // the upload's "install" command
  // Checked as both the HTTP status and the answer code: ExpectAnswer gets it twice.
  int status;
  const char* message;
  std::vector<LogLine> logs;
  // Tags read back with TagOf; in DiskFull the link to /dev/full stays at the upload path, hence
  // "link".
  const char* live_after;
  const char* backup_after;
  const char* upload_after;
  // Compared with ServiceState(): "none", "stopped" or "running".
  const char* service_after;
  bool swapped;  // the state word is "UPDATING" and one state check ran
};

// Lets gtest name a failing row by its name instead of dumping its fields.
void PrintTo(const UpgradeRow& row, std::ostream* os) { *os << row.name; }

// The first log line of every row but NoFileField, which fails before anything is saved.
constexpr char kSaving[] = "采集服务升级文件将保存到：%N";
// The version text follows exactly as the upload printed it; in VersionWithLineFeed that includes
// the trailing "\n".
constexpr char kBadVersion[] = "采集服务升级文件版本信息不合规，请检查升级文件，获取到的版本信息：";

// Adds to ConsoleFixture the placing of tagged files and the check of the logged lines, shared by
// the upgrade and rollback tests.
class UpgradeFixture : public test::ConsoleFixture {
 protected:
  // "-" leaves the path absent and "dir" makes a directory. Any other tag writes an executable
  // collector script carrying that tag, which TagOf reads back afterwards.
  void Place(const fs::path& path, const std::string& tag) {
    if (tag == "-") return;
    if (tag == "dir") {
      // Writing a file inside creates the directory; BackupCannotBeDeleted relies on its removal
      // failing with an error containing "remove ".
      test::WriteFile(path / "inside", "x");
      return;
    }
    test::WriteExecutable(path, CollectorScript(tag));
  }

  // The lines in order; the last one at error level when the request failed.
  void ExpectLog(const std::vector<LogLine>& expected, bool failed) {
    const auto lines = logger_->Lines();
    // The counts must match exactly, so one extra or missing line fails; the actual messages are
    // printed to show which.
    ASSERT_EQ(lines.size(), expected.size()) << ::testing::PrintToString(logger_->Messages());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      SCOPED_TRACE(i);
      std::string message = expected[i].message;
      // Only the first "%N" is replaced, and kSaving has just one.
      if (const auto at = message.find("%N"); at != std::string::npos) message.replace(at, 2, Upload().string());
      EXPECT_EQ(lines[i].message, message);
      const bool is_last = i + 1 == lines.size();
      // Only the last line may be at error level, and only when the request failed; every earlier
      // line must be info.
      EXPECT_EQ(lines[i].level, is_last && failed ? logging::Level::kError : logging::Level::kInfo);
      // A null `error` requires no fields at all on the line, not merely no "error" field.
      if (expected[i].error == nullptr) {
        EXPECT_TRUE(lines[i].fields.empty());
      } else {
        ASSERT_EQ(lines[i].fields.count("error"), 1u);
        EXPECT_NE(lines[i].fields.at("error").find(expected[i].error), std::string::npos) << lines[i].fields.at("error");
      }
    }
  }
};

class UpgradeTest : public UpgradeFixture, public ::testing::WithParamInterface<UpgradeRow> {};

TEST_P(UpgradeTest, Outcome) {
  const UpgradeRow& row = GetParam();
  Place(Live(), row.live);
  Place(Backup(), row.backup);
  // The link is made before the request, so the save writes into /dev/full; its parent directory
  // must exist first.
  if (row.upload == UploadKind::kFullDisk) {
    fs::create_directories(collector_dir_);
    fs::create_symlink("/dev/full", Upload());
  }
  if (row.service != Service::kNone) RegisterCollector(row.service == Service::kRunning);
  // Cleared after RegisterCollector so that only the request's own events count towards the
  // "check" count and the event before it.
  events_->Clear();

  // The upload is itself a collector script tagged "upload", so after a swap TagOf(Live()) reads
  // "upload".
  const std::string content = CollectorScript("upload", row.version, row.install);
  // With an empty path the form part stays in memory.
  web::Context ctx = test::UploadRequest(content, row.upload == UploadKind::kTempFile ? root_ / "form-part" : fs::path());
  if (row.upload == UploadKind::kNoField) ctx.request.form = std::make_shared<web::MultipartForm>();
  // UpdateMovrik writes its answer and log into `ctx` and `logger_`; everything below reads the
  // outcome from them and from disk.
  UpdateMovrik(ctx);

  test::ExpectAnswer(ctx, row.status, row.status, row.message);
  ExpectLog(row.logs, row.status != 200);
  EXPECT_EQ(TagOf(Live()), row.live_after);
  EXPECT_EQ(TagOf(Backup()), row.backup_after);
  EXPECT_EQ(TagOf(Upload()), row.upload_after);
  EXPECT_EQ(ServiceState(), row.service_after);
  // The state word reads "UPDATING" only when the swap happened; failures before it leave
  // "BEFORE".
  EXPECT_EQ(CurrentState().state, row.swapped ? "UPDATING" : "BEFORE");
  EXPECT_EQ(events_->Count("check"), row.swapped ? 1 : 0);
  if (row.swapped) {
    // The check follows the restart or the install run at once (a start comes after it).
    const auto events = events_->All();
    // Found when `swapped`, since the count above is then exactly 1.
    const auto check = std::find(events.begin(), events.end(), "check");
    ASSERT_NE(check, events.begin());
    // check[-1] is the event just before the check: the restart of a running service, or the
    // install run when there was none.
    EXPECT_TRUE(check[-1] == "Restart Movrik" || check[-1] == "run movrik install") << check[-1];
  }
  if (TagOf(Live()) == "upload") {
    // The saved upload must keep the owner's execute bit once it is the live file.
    EXPECT_EQ(fs::status(Live()).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
  }
}

// Rows use these except where the case is about the version or install run; with both,
// FirstUpgradeInstallsAndStarts ends with a running service.
const char* const kVersion = test::kPrintCollectorVersion;
const char* const kInstall = test::kRegisterService;

// Rows that fail before the swap (bad version, failed version run, undeletable backup) leave live,
// backup and the saved upload as tagged. InstallRefusedWithOutput answers with the install output
// itself, "refused\n"; InstallFailsSilently, with no output, gets the generic message.
const UpgradeRow kUpgradeRows[] = {
    {"FirstUpgradeInstallsAndStarts", "-", "-", Service::kNone, UploadKind::kMemory, kVersion, kInstall, 200,
     "安装并启动采集服务成功", {{kSaving}, {"安装并启动采集服务成功"}}, "upload", "-", "-", "running", true},
    {"RunningServiceIsRestartedAndTheOldBackupReplaced", "old", "older", Service::kRunning, UploadKind::kTempFile, kVersion,
     kInstall, 200, "升级并重启采集服务成功",
     {{kSaving}, {"成功删除采集程序备份文件"}, {"升级并重启采集服务成功"}}, "upload", "old", "-", "running", true},
    {"StoppedServiceFailsTheRestart", "old", "-", Service::kStopped, UploadKind::kMemory, kVersion, kInstall, 500,
     "升级并重启采集服务发生异常", {{kSaving}, {"升级并重启采集服务发生异常", "has not been started"}}, "upload", "old",
     "-", "stopped", true},
    {"VersionWithLineFeed", "old", "older", Service::kRunning, UploadKind::kMemory, "printf 'v1.0.0_20250310093908\\n'",
     kInstall, 500, "采集服务升级文件版本信息不合规，请检查升级文件",
     {{kSaving}, {std::string(kBadVersion) + "v1.0.0_20250310093908\n"}}, "old", "older", "upload", "running", false},
    {"VersionWithCapitalV", "old", "-", Service::kNone, UploadKind::kMemory, "printf 'V1.0.0_20250310093908'", kInstall, 500,
     "采集服务升级文件版本信息不合规，请检查升级文件", {{kSaving}, {std::string(kBadVersion) + "V1.0.0_20250310093908"}},
     "old", "-", "upload", "none", false},
    {"VersionWithTwoDigits", "old", "-", Service::kNone, UploadKind::kMemory, "printf 'v1.10.0_20250310093908'", kInstall,
     500, "采集服务升级文件版本信息不合规，请检查升级文件",
     {{kSaving}, {std::string(kBadVersion) + "v1.10.0_20250310093908"}}, "old", "-", "upload", "none", false},
    {"VersionWithThirteenDigits", "old", "-", Service::kNone, UploadKind::kMemory, "printf 'v1.0.0_2025031009390'", kInstall,
     500, "采集服务升级文件版本信息不合规，请检查升级文件",
     {{kSaving}, {std::string(kBadVersion) + "v1.0.0_2025031009390"}}, "old", "-", "upload", "none", false},
    {"VersionRunFails", "old", "-", Service::kNone, UploadKind::kMemory, "printf 'v1.0.0_20250310093908'; exit 3", kInstall,
     500, "采集服务升级文件不合法，请检查升级文件", {{kSaving}, {"采集服务升级文件不合法，请检查升级文件", "exit status 3"}},
     "old", "-", "upload", "none", false},
    {"VersionRunNeverEnds", "old", "-", Service::kNone, UploadKind::kMemory, "exec sleep 60", kInstall, 500,
     "采集服务升级文件不合法，请检查升级文件",
     {{kSaving}, {"采集服务升级文件不合法，请检查升级文件", "did not end within 0.7s"}}, "old", "-", "upload", "none", false},
    {"InstallRefusedWithOutput", "-", "-", Service::kNone, UploadKind::kMemory, kVersion, "printf 'refused\\n'; exit 1", 500,
     "refused\n", {{kSaving}, {"采集服务安装发生异常:refused\n"}}, "upload", "-", "-", "none", true},
    {"InstallFailsSilently", "old", "-", Service::kNone, UploadKind::kMemory, kVersion, "exit 2", 500,
     "安装并启动采集服务发生异常", {{kSaving}, {"采集服务安装发生异常", "exit status 2"}}, "upload", "old", "-", "none",
     true},
    {"StartFailsAfterInstall", "-", "-", Service::kNone, UploadKind::kMemory, kVersion,
     "exec movrik-sc create Movrik binPath= /nonexistent/movrik", 500, "安装并启动采集服务发生异常",
     {{kSaving}, {"安装并启动采集服务发生异常", "/nonexistent"}}, "upload", "-", "-", "stopped", true},
    {"BackupCannotBeDeleted", "old", "dir", Service::kNone, UploadKind::kMemory, kVersion, kInstall, 500,
     "无法删除采集程序备份文件", {{kSaving}, {"无法删除采集程序备份文件:", "remove "}}, "old", "dir", "upload", "none",
     false},
    // The backup is the last copy of a collector while the live file is missing: it stays.
    {"BackupKeptWhileTheLiveFileIsMissing", "-", "old", Service::kNone, UploadKind::kMemory, kVersion, kInstall, 200,
     "安装并启动采集服务成功", {{kSaving}, {"安装并启动采集服务成功"}}, "upload", "old", "-", "running", true},
    {"NoFileField", "old", "-", Service::kNone, UploadKind::kNoField, kVersion, kInstall, 500, "采集服务升级文件上传发生异常",
     {{"采集服务升级文件上传发生异常", "http: no such file"}}, "old", "-", "-", "none", false},
    {"DiskFull", "old", "older", Service::kRunning, UploadKind::kFullDisk, kVersion, kInstall, 500,
     "保存采集服务升级文件发生异常", {{kSaving}, {"保存采集服务升级文件发生异常", "No space left on device"}}, "old",
     "older", "link", "running", false},
};

// Test names come from the row names, e.g. Upgrades/UpgradeTest.Outcome/DiskFull.
INSTANTIATE_TEST_SUITE_P(Upgrades, UpgradeTest, ::testing::ValuesIn(kUpgradeRows),
                         [](const ::testing::TestParamInfo<UpgradeRow>& param) { return std::string(param.param.name); });

// One rollback case; `set_aside` is a third file at SetAside(). `status` and `code` differ here,
// since NoBackup answers HTTP 200 with code 500.
struct RollbackRow {
  const char* name;
  const char* live;
  const char* backup;
  const char* set_aside;
  Service service;
  int status;
  int code;
  const char* message;
  std::vector<LogLine> logs;
  const char* live_after;
  const char* backup_after;
  const char* set_aside_after;
  const char* service_after;
  bool swapped;  // the state word is "ROLLBACKING" and one state check ran
};

class RollbackTest : public UpgradeFixture {};

// All rows run in one test, each starting from directories emptied below.
TEST_F(RollbackTest, Outcome) {
  const RollbackRow rows[] = {
      {"NoBackup", "new", "-", "-", Service::kRunning, 200, 500, "采集服务已经是最旧的版本，无需再进行降级", {}, "new", "-",
       "-", "running", false},
      {"RestoresAndRestarts", "new", "old", "stale", Service::kRunning, 200, 200, "回滚并重启采集服务成功",
       {{"回滚并重启采集服务成功"}}, "old", "-", "-", "running", true},
      {"NotRegistered", "new", "old", "-", Service::kNone, 500, 500, "回滚并重启采集服务发生异常",
       {{"回滚并重启采集服务发生异常", "MOVRIK_NOT_INSTALLED"}}, "old", "-", "new", "none", true},
      {"LiveFileMissing", "-", "old", "-", Service::kNone, 500, 500, "无法删除当前运行的采集服务程序",
       {{"无法删除当前运行的采集服务程序:", "rename "}}, "-", "old", "-", "none", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both the collector files and the local service manager's state go, so no row sees another
    // row's files or registration.
    fs::remove_all(collector_dir_);
    fs::remove_all(services_dir_);
    Place(Live(), row.live);
    Place(Backup(), row.backup);
    Place(SetAside(), row.set_aside);
    if (row.service != Service::kNone) RegisterCollector(row.service == Service::kRunning);
    // Reset to "BEFORE" so "ROLLBACKING" can only come from this row's rollback.
    SetStateWord("BEFORE");
    events_->Clear();
    // Cleared so ExpectLog sees only this row's lines; NoBackup expects none at all.
    logger_->Clear();

    // Rollback reads nothing from the request, so an empty context is enough.
    web::Context ctx;
    Rollback(ctx);

    test::ExpectAnswer(ctx, row.status, row.code, row.message);
    ExpectLog(row.logs, row.code != 200);
    EXPECT_EQ(TagOf(Live()), row.live_after);
    EXPECT_EQ(TagOf(Backup()), row.backup_after);
    EXPECT_EQ(TagOf(SetAside()), row.set_aside_after);
    EXPECT_EQ(ServiceState(), row.service_after);
    EXPECT_EQ(CurrentState().state, row.swapped ? "ROLLBACKING" : "BEFORE");
    EXPECT_EQ(events_->Count("check"), row.swapped ? 1 : 0);
    if (row.swapped) {
      // A successful rollback ends with the state check; nothing runs after it.
      EXPECT_EQ(events_->All().back(), "check");
    }
    // A service left running is stopped so the next row's removal of the services directory does
    // not leave its process behind.
    if (ServiceState() == "running") {
      ASSERT_TRUE(local_->Stop("Movrik").ok());
    }
  }
}

TEST_F(RollbackTest, BackupThatCannotBeQueried) {
  // A name longer than the system allows: the query fails with something else than "missing".
  config::Server server;
  // One path component of 300 characters, which the file query rejects.
  server.movrik_dir_path = (root_ / std::string(300, 'd')).string();
  // Makes this server configuration the one Rollback reads its directory from.
  config::Publish(server);
  web::Context ctx;
  Rollback(ctx);
  test::ExpectAnswer(ctx, 500, 500, "检查采集服务程序备份是否存在发生异常");
  ASSERT_EQ(logger_->Lines().size(), 1u);
  EXPECT_EQ(logger_->Lines()[0].message, "检查采集服务程序备份是否存在发生异常:");
  EXPECT_EQ(logger_->Lines()[0].fields.count("error"), 1u);
}

TEST_F(RollbackTest, UpgradesThenTwoRollbacksKeepOneBackupAtMost) {
  // CollectorScript(tag) with no commands gives default ones that pass the version check and
  // install.
  const auto upgrade = [&](const std::string& tag) {
    web::Context ctx = test::UploadRequest(CollectorScript(tag));
    UpdateMovrik(ctx);
    return ctx.response.body;
  };
  // The first upgrade finds no service, so it installs; the later two find it running and restart
  // it.
  EXPECT_NE(upgrade("v1").find("安装并启动采集服务成功"), std::string::npos);
  EXPECT_NE(upgrade("v2").find("升级并重启采集服务成功"), std::string::npos);
  EXPECT_NE(upgrade("v3").find("升级并重启采集服务成功"), std::string::npos);
  EXPECT_EQ(TagOf(Live()), "v3");
  // v1 is gone: each upgrade drops the previous backup, so at most one is kept.
  EXPECT_EQ(TagOf(Backup()), "v2");

  web::Context first;
  Rollback(first);
  test::ExpectAnswer(first, 200, 200, "回滚并重启采集服务成功");
  EXPECT_EQ(TagOf(Live()), "v2");
  // The rollback consumes the backup rather than swapping live and backup.
  EXPECT_EQ(TagOf(Backup()), "-");
  EXPECT_EQ(ServiceState(), "running");

  web::Context second;
  Rollback(second);
  // HTTP 200 with code 500, the same answer as the NoBackup row.
  test::ExpectAnswer(second, 200, 500, "采集服务已经是最旧的版本，无需再进行降级");
  EXPECT_EQ(TagOf(Live()), "v2");
}

// Runs that end abruptly after a step: the process is forked (death test) and ends in the step
// observer; the parent then finds the files as the dead process left them.
class InterruptedUpgradeTest : public test::ConsoleFixture, public ::testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    test::ConsoleFixture::SetUp();
    // "fast" forks without re-running the test binary, so the child keeps the fixture's root and
    // configuration.
    GTEST_FLAG_SET(death_test_style, "fast");
  }
  void TearDown() override {
    // The parent may have set no observer, but the reset keeps a child's observer from reaching
    // later tests either way.
    SetUpgradeStepObserver(nullptr);
    test::ConsoleFixture::TearDown();
  }
  // Runs `request` in a child that ends right after `step`.
  void RunUntil(const std::string& step, const std::function<void()>& request) {
    // If `step` is never reached the child ends with 0 and the expectation of 7 fails, so each
    // step name must occur in the run.
    EXPECT_EXIT(
        {
          SetUpgradeStepObserver([step](std::string_view done) {
            // std::_Exit skips destructors and atexit handlers, so the files stay exactly as the
            // step left them.
            if (done == step) std::_Exit(7);
          });
          request();
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(7), "");
  }
  // Every executable that was on disk before is still somewhere: as live, backup or set-aside
  // file. `allowed_gone` may have been replaced by design (the backup that an upgrade drops).
  void ExpectNothingLost(const std::vector<std::string>& before, const std::string& allowed_gone) {
    std::vector<std::string> present;
    // The tags found at the four places a collector file may sit.
    for (const auto& path : {Live(), Backup(), Upload(), SetAside()}) present.push_back(TagOf(path));
    // At least one runnable copy must remain as live or backup.
    EXPECT_TRUE(TagOf(Live()) != "-" || TagOf(Backup()) != "-") << ::testing::PrintToString(present);
    for (const auto& tag : before) {
      if (tag == allowed_gone) continue;
      EXPECT_NE(std::find(present.begin(), present.end(), tag), present.end())
          << tag << " lost: " << ::testing::PrintToString(present);
    }
  }
};

TEST_P(InterruptedUpgradeTest, UpgradeLosesNothingAndTheNextOneCompletes) {
  const std::string step = GetParam();
  test::WriteExecutable(Live(), CollectorScript("old"));
  test::WriteExecutable(Backup(), CollectorScript("older"));

  RunUntil(step, [] {
    // "exit 0" lets the install succeed while registering no service.
    web::Context ctx = test::UploadRequest(CollectorScript("upload", test::kPrintCollectorVersion, "exit 0"));
    UpdateMovrik(ctx);
  });
  // "older" may be gone, since the upgrade drops the earlier backup by design.
  ExpectNothingLost({"old", "older"}, "older");

  // The next upgrade starts from what the interrupted one left.
  web::Context ctx = test::UploadRequest(CollectorScript("retry", test::kPrintCollectorVersion, "exit 0"));
  UpdateMovrik(ctx);
  // Installed by a collector whose "install" registers nothing: the start then fails.
  test::ExpectAnswer(ctx, 500, 500, "安装并启动采集服务发生异常");
  EXPECT_EQ(TagOf(Live()), "retry");
  const std::string backup = TagOf(Backup());
  // "old" when the interrupted run had not yet moved its upload into place, "upload" when it had.
  EXPECT_TRUE(backup == "old" || backup == "upload") << backup;
  // The retry consumes its saved upload whichever step was interrupted.
  EXPECT_EQ(TagOf(Upload()), "-");
}

// Step names reported to the upgrade step observer, in the order the upgrade passes them.
INSTANTIATE_TEST_SUITE_P(Steps, InterruptedUpgradeTest,
                         ::testing::Values("saved", "executable", "checked", "backup-removed", "live-moved",
                                           "new-moved"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string name = param.param;
                           // Hyphens are removed because gtest parameter names may hold only
                           // letters, digits and underscores.
                           std::erase(name, '-');
                           return name;
                         });

// Reuses the fork-and-exit helpers with the rollback's steps.
class InterruptedRollbackTest : public InterruptedUpgradeTest {};

TEST_P(InterruptedRollbackTest, RollbackLosesNothing) {
  test::WriteExecutable(Live(), CollectorScript("new"));
  test::WriteExecutable(Backup(), CollectorScript("old"));
  RunUntil(GetParam(), [] {
    web::Context ctx;
    Rollback(ctx);
  });
  // A rollback may drop nothing: both "new" and "old" must still be found.
  ExpectNothingLost({"new", "old"}, "");
}

INSTANTIATE_TEST_SUITE_P(Steps, InterruptedRollbackTest, ::testing::Values("live-set-aside", "backup-restored"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           std::string name = param.param;
                           std::erase(name, '-');
                           return name;
                         });

class OverlappingUpgradeTest : public UpgradeFixture {};

TEST_F(OverlappingUpgradeTest, RequestsForOneDirectoryRunOneAfterTheOther) {
  std::mutex mutex;
  std::vector<std::pair<std::thread::id, std::string>> steps;
  // Records each step with the thread that reported it.
  SetUpgradeStepObserver([&](std::string_view step) {
    // The observer is called from both request threads, so the vector is guarded.
    std::lock_guard lock(mutex);
    steps.emplace_back(std::this_thread::get_id(), std::string(step));
  });
  std::string answers[2];
  std::thread threads[2];
  for (int i = 0; i < 2; ++i) {
    // `i` is captured by value so each thread fills its own answer slot.
    threads[i] = std::thread([&, i] {
      web::Context ctx = test::UploadRequest(CollectorScript("upload" + std::to_string(i)));
      UpdateMovrik(ctx);
      answers[i] = ctx.response.body;
    });
  }
  for (auto& thread : threads) thread.join();
  // Reset only after both joins, so no step is reported after the reset.
  SetUpgradeStepObserver(nullptr);

  // The steps of one request form one block.
  ASSERT_FALSE(steps.empty());
  std::size_t switches = 0;
  // Counts neighbouring steps from different threads. Exactly one switch means all of one
  // request's steps precede all of the other's, e.g. A A A B B B and not A B A B.
  for (std::size_t i = 1; i < steps.size(); ++i) switches += steps[i].first != steps[i - 1].first;
  EXPECT_EQ(switches, 1u);
  const std::string live = TagOf(Live());
  const std::string backup = TagOf(Backup());
  // Either order is allowed: whichever request ran second is live and the first becomes its
  // backup.
  EXPECT_TRUE((live == "upload0" && backup == "upload1") || (live == "upload1" && backup == "upload0"))
      << live << " " << backup;
  EXPECT_EQ(TagOf(Upload()), "-");
  // Both requests succeed, as their JSON bodies carry code 200.
  for (const auto& answer : answers) EXPECT_NE(answer.find("\"code\":200"), std::string::npos) << answer;
}

}  // namespace
}  // namespace mm::console
