// The systemd backend against a stand-in systemctl (tests/fixtures/systemctl) put first on the
// search path: the unit file it writes, the systemctl calls it makes, and the state mapping.
#include "platform/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths.hpp"
#include "platform/test_util.hpp"
#include "support/temp_root.hpp"

namespace mm::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_util::Slurp;

constexpr char kName[] = "MmUnit";
constexpr char kUnit[] = "MmUnit.service";

// PATH puts bin_ first so that its systemctl is the one run. That program takes two directories
// from the environment: MM_SYSTEMCTL_STATE, where it appends each call to "calls" and reads the
// per-unit .active, .hang and .stop-delay files, and MM_SYSTEMCTL_UNIT_DIR, the same units_
// directory the manager writes into.
class SystemdServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bin_);
    fs::create_directories(units_);
    fs::create_directories(state_);
    fs::copy_file(fs::path(MM_TEST_FIXTURES_DIR) / "systemctl", bin_ / "systemctl");
    fs::permissions(bin_ / "systemctl", fs::perms::owner_all);
    saved_path_ = GetEnv("PATH");
    SetEnv("PATH", bin_.string() + ":" + saved_path_);
    SetEnv("MM_SYSTEMCTL_STATE", state_.string());
    SetEnv("MM_SYSTEMCTL_UNIT_DIR", units_.string());
    // The default manager waits up to 10 s for a stop.
    manager_ = MakeSystemdServiceManager(units_.string(), 10s);
  }

  void TearDown() override {
    // PATH is restored to the saved value so later tests find the usual programs.
    SetEnv("PATH", saved_path_);
    UnsetEnv("MM_SYSTEMCTL_STATE");
    UnsetEnv("MM_SYSTEMCTL_UNIT_DIR");
  }

  ServiceDefinition Definition() const {
    ServiceDefinition definition;
    definition.name = kName;
    definition.display_name = "Mm Unit";
    definition.description = "a unit of the tests";
    // The blank in the path exercises the quoting in ExecStart.
    definition.executable = "/opt/my app/bin/run";
    return definition;
  }

  // The systemctl calls since the last look, one per line.
  std::string TakeCalls() {
    const std::string calls = Slurp(state_ / "calls");
    fs::remove(state_ / "calls");
    return calls;
  }

  // Writes the ActiveState that the systemctl in bin_ reports for the unit.
  void SetActive(const std::string& state) { test::WriteFile(state_ / (std::string(kUnit) + ".active"), state + "\n"); }

  // Drops the calls Install made, so a test sees only the calls from its own operations.
  void Installed() {
    ASSERT_TRUE(manager_->Install(Definition()).ok());
    TakeCalls();
  }

  test::TempRoot root_;
  fs::path bin_ = root_ / "bin";
  fs::path units_ = root_ / "units";
  fs::path state_ = root_ / "state";
  std::string saved_path_;
  std::unique_ptr<ServiceManager> manager_;
};

// Every operation checked below except Uninstall begins with this show query.
constexpr char kShow[] = "show MmUnit.service -p LoadState -p ActiveState -p SubState\n";

TEST_F(SystemdServiceTest, InstallWritesTheUnitReloadsAndEnables) {
  ServiceDefinition definition = Definition();
  definition.display_name = "Mm 100% Unit";
  definition.executable = "/opt/my app/bin/run";
  // The arguments cover ExecStart escaping. Each argument is put in double quotes, `"` becomes
  // `\"`, `\` becomes `\\`, `$` becomes `$$` and `%` becomes `%%`. The "100%" in the display name
  // is doubled the same way in Description.
  definition.arguments = {"-c", "a \"quoted\" $HOME 50% back\\slash"};
  ASSERT_TRUE(manager_->Install(definition).ok());

  EXPECT_EQ(Slurp(units_ / kUnit),
            "[Unit]\n"
            "Description=Mm 100%% Unit\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/opt/my app/bin/run\" \"-c\" \"a \\\"quoted\\\" $$HOME 50%% back\\\\slash\"\n"
            "Restart=on-failure\n"
            "RestartSec=5\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  // The unit file gets mode 0644.
  EXPECT_EQ(fs::status(units_ / kUnit).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // Install first checks with show whether the unit exists, then reloads. It enables the unit only
  // when auto_start holds, as DemandStartIsNotEnabled shows.
  EXPECT_EQ(TakeCalls(), std::string(kShow) + "daemon-reload\nenable MmUnit.service\n");

  auto state = manager_->Status(kName);
  ASSERT_TRUE(state.ok()) << state.error().message();
  EXPECT_EQ(state.value(), ServiceState::kStopped);
  EXPECT_EQ(manager_->Install(Definition()).message(), "service MmUnit already exists");
}

TEST_F(SystemdServiceTest, DemandStartIsNotEnabled) {
  ServiceDefinition definition = Definition();
  definition.auto_start = false;
  ASSERT_TRUE(manager_->Install(definition).ok());
  EXPECT_EQ(TakeCalls(), std::string(kShow) + "daemon-reload\n");
}

TEST_F(SystemdServiceTest, StatusMapsTheActiveState) {
  EXPECT_EQ(manager_->Status(kName).error().message(), kServiceNotInstalled);
  Installed();
  // activating and reloading count as running, while failed and deactivating count as stopped. A
  // state outside this mapping gives kOther.
  const std::pair<const char*, ServiceState> rows[] = {
      {"active", ServiceState::kRunning},        {"activating", ServiceState::kRunning},
      {"reloading", ServiceState::kRunning},     {"inactive", ServiceState::kStopped},
      {"failed", ServiceState::kStopped},        {"deactivating", ServiceState::kStopped},
      {"maintenance", ServiceState::kOther},
  };
  for (const auto& [active, expected] : rows) {
    SCOPED_TRACE(active);
    SetActive(active);
    test::WriteFile(state_ / (std::string(kUnit) + ".hang"), "");
    auto state = manager_->Status(kName);
    ASSERT_TRUE(state.ok()) << state.error().message();
    EXPECT_EQ(state.value(), expected);
  }
}

TEST_F(SystemdServiceTest, StartAndStopSendTheRequestAndStopWaitsForInactive) {
  EXPECT_EQ(manager_->Start(kName).message(), "service MmUnit is not installed");
  Installed();
  // For an inactive unit, Stop and Restart stop after the show and send no stop request.
  EXPECT_EQ(manager_->Stop(kName).message(), kServiceNotStarted);
  EXPECT_EQ(manager_->Restart(kName).message(), kServiceNotStarted);
  TakeCalls();

  ASSERT_TRUE(manager_->Start(kName).ok());
  // --no-block queues the job, so Start returns without waiting for the unit to become active.
  EXPECT_EQ(TakeCalls(), std::string(kShow) + "start --no-block MmUnit.service\n");
  EXPECT_EQ(manager_->Start(kName).message(), kServiceAlreadyRunning);

  // The unit stays "deactivating" for two more looks before it is inactive.
  test::WriteFile(state_ / (std::string(kUnit) + ".stop-delay"), "2\n");
  TakeCalls();
  ASSERT_TRUE(manager_->Stop(kName).ok());
  // After the stop request, Stop keeps issuing show until the unit reads inactive. With the delay
  // file written above, that takes four more looks.
  EXPECT_EQ(TakeCalls(), std::string(kShow) + "stop --no-block MmUnit.service\n" + kShow + kShow + kShow + kShow);

  ASSERT_TRUE(manager_->Start(kName).ok());
  TakeCalls();
  ASSERT_TRUE(manager_->Restart(kName).ok());
  // Restart is a stop, a wait for inactive and then a separate start: two jobs, unlike
  // RestartUnattended.
  EXPECT_EQ(TakeCalls(), std::string(kShow) + "stop --no-block MmUnit.service\n" + kShow + kShow +
                             "start --no-block MmUnit.service\n");
}

// The self-upgrade's helper lives in the unit's control group, which the stop ends: systemd runs
// the whole restart as one job instead.
TEST_F(SystemdServiceTest, UnattendedRestartIsOneJob) {
  Installed();
  // RestartUnattended also refuses a unit that is not active.
  EXPECT_EQ(manager_->RestartUnattended(kName).message(), kServiceNotStarted);
  SetActive("active");
  TakeCalls();
  ASSERT_TRUE(manager_->RestartUnattended(kName).ok());
  EXPECT_EQ(TakeCalls(), std::string(kShow) + "restart --no-block MmUnit.service\n");
}

TEST_F(SystemdServiceTest, StopGivesUpAfterTheBound) {
  Installed();
  SetActive("active");
  test::WriteFile(state_ / (std::string(kUnit) + ".hang"), "");
  // This second manager works on the same units but has a 200 ms bound, which the message renders
  // as "0.2s".
  auto quick = MakeSystemdServiceManager(units_.string(), 200ms);
  EXPECT_EQ(quick->Stop(kName).message(), "service MmUnit did not stop within 0.2s");
}

TEST_F(SystemdServiceTest, UninstallDisablesRemovesAndReloads) {
  EXPECT_EQ(manager_->Uninstall(kName).message(), "service MmUnit is not installed");
  Installed();
  ASSERT_TRUE(manager_->Uninstall(kName).ok());
  EXPECT_FALSE(fs::exists(units_ / kUnit));
  // Uninstall sends no show: it disables the unit, removes the file and then reloads.
  EXPECT_EQ(TakeCalls(), "disable MmUnit.service\ndaemon-reload\n");
  EXPECT_EQ(manager_->Status(kName).error().message(), kServiceNotInstalled);
}

TEST_F(SystemdServiceTest, SystemctlFailuresAreErrors) {
  // No systemctl is on this PATH. The error names the whole command line followed by the exec
  // failure.
  SetEnv("PATH", root_.str() + "/nowhere");
  const Error err = manager_->Start(kName);
  EXPECT_EQ(err.message(),
            "systemctl show MmUnit.service -p LoadState -p ActiveState -p SubState: "
            "fork/exec systemctl: No such file or directory");
}

TEST_F(SystemdServiceTest, KindAndProbe) {
  EXPECT_EQ(manager_->Kind(), "systemd");
  EXPECT_EQ(manager_->ProbeCommand("Movrik"), (std::vector<std::string>{"systemctl", "cat", "Movrik.service"}));
}

}  // namespace
}  // namespace mm::platform
