// The collector adapter driving the demo collector through the local service manager.
#include <gtest/gtest.h>

#include "collector/movrik.hpp"
#include "common/build_info.hpp"
#include "config/running_config.hpp"
#include "manager_root.hpp"
#include "platform/paths.hpp"
#include "platform/service.hpp"
#include "tools/root_path.hpp"

namespace mm::test {
namespace {

class CollectorAdapterTest : public ::testing::Test {
 protected:
  // The demo collector goes into the root and the root is put first on PATH, so its executables
  // are found before others of the same name. The local service manager keeps its state under
  // ".services".
  void SetUp() override {
    root_.AddDemoCollector();
    saved_path_ = platform::GetEnv("PATH");
    platform::SetEnv("PATH", root_.path().string() + ":" + saved_path_);
    platform::SetEnv("MOVRIK_SERVICES_DIR", (root_ / ".services").string());
    platform::SetEnv("MOVRIK_SERVICE_MANAGER", "local");
    platform::SetServices(platform::MakeLocalServiceManager((root_ / ".services").string()));
    tools::SetRootDir(root_.path().string());
    // An empty movrik_dir_path leaves GetMovrikDirPath to derive the directory.
    config::Update([](config::Server& server) { server.movrik_dir_path = ""; });
  }
  // Only PATH is restored; the other variables set above stay.
  void TearDown() override { platform::SetEnv("PATH", saved_path_); }

  ManagerRoot root_;
  std::string saved_path_;
};

TEST_F(CollectorAdapterTest, NotInstalledNeverReachesTheServiceManager) {
  EXPECT_FALSE(collector::IsInstalled());
  // Status has no value here, so its error is what is tested.
  EXPECT_TRUE(collector::IsNotInstalled(collector::Status().error()));
  EXPECT_TRUE(collector::IsNotInstalled(collector::Start()));
  EXPECT_TRUE(collector::IsNotInstalled(collector::Stop()));
  EXPECT_TRUE(collector::IsNotInstalled(collector::ReStart()));
  EXPECT_TRUE(collector::IsNotInstalled(collector::Remove()));
}

TEST_F(CollectorAdapterTest, InstallStartStatusVersionStopRemove) {
  const auto install = collector::Install(collector::GetMovrikDirPath());
  ASSERT_FALSE(install.error) << install.error.message() << install.output;
  EXPECT_TRUE(collector::IsInstalled());
  // Installing registers the service without starting it.
  EXPECT_EQ(collector::Status().value_or("?"), "STOPPED");

  const auto version = collector::Version();
  EXPECT_FALSE(version.error);
  EXPECT_EQ(version.output, build::kDemoCollectorVersion);

  // Start is called a second time only to print the error message on failure.
  ASSERT_FALSE(collector::Start()) << collector::Start().message();
  EXPECT_TRUE(WaitFor([] { return collector::Status().value_or("?") == "RUNNING"; }));
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(root_ / "movrik" / "log" / "movrik.log"); }));
  const Error again = collector::Start();
  // Starting a running service is an error, but not a "not installed" one.
  EXPECT_TRUE(again);
  EXPECT_FALSE(collector::IsNotInstalled(again));

  EXPECT_FALSE(collector::ReStart());
  EXPECT_TRUE(WaitFor([] { return collector::Status().value_or("?") == "RUNNING"; }));
  EXPECT_FALSE(collector::Stop());
  EXPECT_EQ(collector::Status().value_or("?"), "STOPPED");

  // Stopping or restarting a stopped service is refused by the service manager.
  EXPECT_TRUE(collector::Stop());
  EXPECT_TRUE(collector::ReStart());

  // A second install is the collector's own business: it fails and says why.
  const auto twice = collector::Install(collector::GetMovrikDirPath());
  // The adapter passes the collector's exit status as the error and its output separately.
  EXPECT_EQ(twice.error.message(), "exit status 1");
  EXPECT_NE(twice.output.find("already exists"), std::string::npos) << twice.output;

  EXPECT_FALSE(collector::Remove());
  EXPECT_FALSE(collector::IsInstalled());
}

TEST_F(CollectorAdapterTest, InstallWithoutTheExecutableFailsWithoutOutput) {
  // "empty" holds no collector executable, so nothing runs and there is no output.
  const auto result = collector::Install((root_ / "empty").string());
  EXPECT_TRUE(result.error);
  EXPECT_EQ(result.output, "");
  // The error names the executable that was looked for, root/empty/movrik.
  EXPECT_NE(result.error.message().find((root_ / "empty" / "movrik").string()), std::string::npos)
      << result.error.message();
}

}  // namespace
}  // namespace mm::test
