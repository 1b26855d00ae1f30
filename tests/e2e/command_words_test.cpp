// The manager's command words and runs, as an operator uses them, against the local service
// manager in a root of their own.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/build_info.hpp"
#include "config/server_config.hpp"
#include "manager_root.hpp"
#include "program/commands.hpp"

namespace mm::test {
namespace {

// Checked as a substring of the start-up log for start, stop, restart and status.
constexpr char kNotInstalled[] = "[Error] 服务MovrikManage还未安装，请先执行install命令进行安装";

class CommandWordsTest : public ::testing::Test {
 protected:
  // Searches the start-up log (NoZap.log) that each manager run writes.
  bool Contains(const std::string& needle) const {
    return root_.StartupLog().find(needle) != std::string::npos;
  }
  ManagerRoot root_;
};

TEST_F(CommandWordsTest, HelpAndVersionPrintExactlyTheirText) {
  const auto help = root_.Manage({"help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out, program::HelpText());
  // Help writes nothing to the start-up log.
  EXPECT_EQ(root_.StartupLog(), "");

  const auto version = root_.Manage({"version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, build::kVersion);
  // The version is printed as 35 bytes with no trailing line feed.
  EXPECT_EQ(version.out.size(), 35u);
  EXPECT_NE(version.out.back(), '\n');
}

TEST_F(CommandWordsTest, InstallWritesDefaultConfigurationAndRegistersOnce) {
  auto result = root_.Manage({"install"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(Contains("服务安装成功")) << root_.StartupLog();
  const std::string config = ReadFile(root_ / "config.yaml");
  EXPECT_EQ(config, config::DefaultConfigText(build::kDefaultPasswordHash));
  // The default text with the default password hash is 434 bytes.
  EXPECT_EQ(config.size(), 434u);
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "config.yaml").c_str(), &info), 0);
  // Only the permission bits are compared, and they must be 0644.
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  // Install registers the service but leaves it stopped.
  EXPECT_EQ(root_.ScState("MovrikManage"), "STOPPED");

  // A second install while the service exists writes nothing, not even a missing config.yaml.
  std::filesystem::remove(root_ / "config.yaml");
  result = root_.Manage({"install"});
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(Contains("服务MovrikManage已安装，无需重复安装")) << root_.StartupLog();
  EXPECT_FALSE(std::filesystem::exists(root_ / "config.yaml"));
}

TEST_F(CommandWordsTest, InstallKeepsAnExistingConfiguration) {
  WriteFile(root_ / "config.yaml", "port: 1\n");
  root_.Manage({"install"});
  EXPECT_EQ(ReadFile(root_ / "config.yaml"), "port: 1\n");
  EXPECT_TRUE(Contains("服务安装成功"));
}

TEST_F(CommandWordsTest, InstallThatCannotWriteTheConfigurationRegistersNothing) {
  // A dangling link: the file does not exist and cannot be created through it.
  std::filesystem::create_symlink(root_ / "missing-dir" / "config.yaml", root_ / "config.yaml");
  root_.Manage({"install"});
  EXPECT_TRUE(Contains("创建并写入配置文件发生异常，安装失败:")) << root_.StartupLog();
  // An empty state means the service was never registered.
  EXPECT_EQ(root_.ScState("MovrikManage"), "");
}

TEST_F(CommandWordsTest, WordsOnAServiceThatIsNotInstalled) {
  struct Row {
    const char* word;
    std::string expected;
  };
  // Remove reports its own failure text; the other four words share kNotInstalled.
  const Row rows[] = {
      {"start", kNotInstalled},
      {"stop", kNotInstalled},
      {"restart", kNotInstalled},
      {"status", kNotInstalled},
      {"remove", "[Error] 服务卸载失败:service MovrikManage is not installed"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.word);
    const auto result = root_.Manage({row.word});
    // Each word exits with 0 even when it fails; the failure shows only in the start-up log.
    EXPECT_EQ(result.exit_code, 0);
    EXPECT_TRUE(Contains(row.expected)) << root_.StartupLog();
  }
}

TEST_F(CommandWordsTest, ServiceLifecycleUnderTheLocalServiceManager) {
  root_.Manage({"install"});
  root_.Manage({"status"});
  EXPECT_TRUE(Contains("采集管理服务状态为：已停止")) << root_.StartupLog();

  // A stopped service cannot be restarted: the stop request is refused.
  root_.Manage({"restart"});
  // The restart's stop request fails on a stopped service, so the restart is reported as an error.
  EXPECT_TRUE(Contains("[Error] 采集管理服务重启发生异常:")) << root_.StartupLog();

  EXPECT_EQ(root_.Manage({"start"}).exit_code, 0);
  ASSERT_TRUE(WaitFor([&] { return root_.ScState("MovrikManage") == "RUNNING"; }));
  // The service run loads config.yaml and builds its log directory.
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_directory(root_ / "log"); }));
  root_.Manage({"status"});
  EXPECT_TRUE(Contains("采集管理服务状态为：运行中")) << root_.StartupLog();

  // The restarted service empties the start-up log as every start does, so the restart shows in
  // the service's new process rather than in the log.
  const auto pid_file = root_ / ".services" / "MovrikManage" / "pid";
  // The local service manager records the running process id here; a changed id shows the restart
  // took effect.
  const std::string before = ReadFile(pid_file);
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(root_.Manage({"restart"}).exit_code, 0);
  EXPECT_TRUE(WaitFor([&] { return root_.ScState("MovrikManage") == "RUNNING"; }));
  EXPECT_NE(ReadFile(pid_file), before);

  root_.Manage({"stop"});
  EXPECT_TRUE(Contains("服务停止成功")) << root_.StartupLog();
  EXPECT_EQ(root_.ScState("MovrikManage"), "STOPPED");
  root_.Manage({"stop"});
  // A second stop fails because the service is already stopped.
  EXPECT_TRUE(Contains("[Error] 服务停止失败:")) << root_.StartupLog();

  root_.Manage({"remove"});
  EXPECT_TRUE(Contains("服务卸载成功")) << root_.StartupLog();
  EXPECT_EQ(root_.ScState("MovrikManage"), "");
}

TEST_F(CommandWordsTest, EveryStartEmptiesTheStartupLog) {
  // 4096 'x' bytes left from an earlier run must be gone after any command word.
  WriteFile(root_ / "NoZap.log", std::string(4096, 'x'));
  root_.Manage({"status"});
  EXPECT_EQ(root_.StartupLog().find('x'), std::string::npos);
}

// A foreground run: the run message, then the start task until SIGINT.
class ForegroundRunTest : public CommandWordsTest {
 protected:
  void SetUp() override {
    // Gives the foreground runs a valid default configuration to load.
    WriteFile(root_ / "config.yaml", config::DefaultConfigText(build::kDefaultPasswordHash));
  }
  BackgroundChild Start(std::vector<std::string> args) const {
    // Runs the manager binary in the root with the given arguments as a child whose output and
    // exit can be read.
    return BackgroundChild(root_.Spec(root_.Manager(), std::move(args)));
  }
};

TEST_F(ForegroundRunTest, UnknownWordRunsUntilInterrupted) {
  auto run = Start({"Install"});  // not the install word
  ASSERT_TRUE(WaitFor([&] { return Contains("config的路径为"); })) << root_.StartupLog();
  EXPECT_TRUE(Contains("您正在使用默认的配置文件路径,config的路径为" + (root_ / "config.yaml").string()));
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::is_directory(root_ / "log"); }));
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(std::chrono::seconds(10)), 0);
  // Standard output holds only the run message and one line feed.
  EXPECT_EQ(run.Out(), program::RunMessage() + "\n");
}

TEST_F(ForegroundRunTest, ConfigOptionChoosesTheFile) {
  // The zap director value names the log directory, so "other-log" shows this file was loaded.
  WriteFile(root_ / "other.conf", "zap:\n  director: other-log\n");
  auto run = Start({"-c", (root_ / "other.conf").string()});
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_directory(root_ / "other-log"); }))
      << root_.StartupLog();
  EXPECT_TRUE(Contains("您正在使用命令行的-c参数传递的值,config的路径为" + (root_ / "other.conf").string()));
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(std::chrono::seconds(10)), 0);
}

TEST_F(ForegroundRunTest, BadStartsEndTheProcess) {
  struct Row {
    std::vector<std::string> args;
    int exit_code;
    std::string startup_log_part;  // in NoZap.log
    std::string stderr_part;
  };
  // A missing file ends with 1 and a config error, an unknown flag with 2, and -h with 0 after
  // printing the usage.
  const Row rows[] = {
      {{"-c", (root_ / "missing.yaml").string()}, 1, "Fatal error config file:", ""},
      {{"-x"}, 2, "", "flag provided but not defined: -x"},
      {{"-h"}, 0, "", "-c string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.front());
    auto run = Start(row.args);
    EXPECT_EQ(run.Wait(std::chrono::seconds(20)), row.exit_code);
    // An empty expected part always matches, so those rows check only the exit code and standard
    // error.
    EXPECT_TRUE(Contains(row.startup_log_part)) << root_.StartupLog();
    EXPECT_NE(run.Err().find(row.stderr_part), std::string::npos) << run.Err();
  }
  // An unclosed flow sequence makes config.yaml invalid YAML, so the start fails with exit code 1.
  WriteFile(root_ / "config.yaml", "zap: [unclosed\n");
  auto invalid = Start({});
  EXPECT_EQ(invalid.Wait(std::chrono::seconds(20)), 1);
  EXPECT_TRUE(Contains("Fatal error config file:")) << root_.StartupLog();
}

TEST_F(ForegroundRunTest, RunningManagerReloadsTheConfiguration) {
  auto run = Start({});
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::is_directory(root_ / "log"); }));
  const std::string changed = "config file changed: " + (root_ / "config.yaml").string();

  WriteFile(root_ / "config.yaml",
            config::DefaultConfigText(build::kDefaultPasswordHash) + "apikey: k1\n");
  // The reload is reported on standard output with the file's path.
  ASSERT_TRUE(WaitFor([&] { return run.Out().find(changed) != std::string::npos; })) << run.Out();

  // A value that cannot be converted is reported in the start-up log; the manager runs on.
  WriteFile(root_ / "config.yaml", "zap:\n  max-size: abc\n");
  ASSERT_TRUE(WaitFor([&] { return Contains("max-size"); })) << root_.StartupLog();
  // A 200 ms wait with no exit code means the manager is still running after the bad value.
  EXPECT_FALSE(run.Wait(std::chrono::milliseconds(200)).has_value());
  run.Signal(SIGINT);
  EXPECT_EQ(run.Wait(std::chrono::seconds(10)), 0);
}

}  // namespace
}  // namespace mm::test
