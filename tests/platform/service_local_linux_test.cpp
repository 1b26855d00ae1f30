// The local service manager, driven through the ServiceManager interface with the fixture
// program as the service, and through its command-line tool movrik-sc.
#include "platform/service.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>
#include <sstream>

#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/test_util.hpp"
#include "support/temp_root.hpp"

namespace mm::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using test_util::MarkerValue;
using test_util::Slurp;
using test_util::WaitUntil;

// The path comes from the build macro MM_TEST_CHILD, and every Definition runs it.
// ServiceStartsDetachedWithAFreshSetting expects this program's directory to be the service's
// working directory.
const std::string kChild = MM_TEST_CHILD;
constexpr char kName[] = "MmTestService";

// Each test gets its own TempRoot, which holds two directories. The manager keeps its
// registrations in state_, and the fixture program writes its "started" and "stopped" markers into
// marks_. started_pids_ collects every service pid seen: WaitStarted uses it to tell a new process
// from an old one, and TearDown kills each of them.
class LocalServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(marks_);
    // The manager stores a service's registration in state_ / kName, so tests can check or edit
    // that directory directly.
    manager_ = MakeLocalServiceManager(state_.string());
  }

  // Every service process a test started is gone afterwards, whatever the test left.
  void TearDown() override {
    // The recorded pids are strings taken from markers. A pid whose process has already ended just
    // makes kill fail, and that failure is ignored.
    for (const auto& pid : started_pids_) ::kill(std::stoi(pid), SIGKILL);
  }

  ServiceDefinition Definition(const std::string& mode = "service") const {
    ServiceDefinition definition;
    definition.name = kName;
    definition.display_name = "Test Service";
    definition.executable = kChild;
    // The fixture program takes its mode first and the marks directory second. "service" runs
    // normally, while "ignore-term" is the mode the stop-bound tests use so that a stop request
    // does not end the process.
    definition.arguments = {mode, marks_.string()};
    return definition;
  }

  // Waits for the fixture's "started" marker of a new process and gives its content.
  std::string WaitStarted() {
    std::string marker;
    // Start returns before the child has written its marker, so this polls. A marker whose pid is
    // already in started_pids_ is left over from an earlier run in this test; after a Restart, for
    // example, "started" still names the old pid until the new process rewrites it.
    const bool started = WaitUntil([&] {
      marker = Slurp(marks_ / "started");
      const std::string pid = MarkerValue(marker, "pid");
      return !pid.empty() && !started_pids_.count(pid);
    });
    EXPECT_TRUE(started) << "the service did not start";
    started_pids_.insert(MarkerValue(marker, "pid"));
    return marker;
  }

  // A Status error is reported as a test failure. The kOther fallback only lets the caller's
  // comparison go on and fail on its own.
  ServiceState StatusOf(ServiceManager& manager) {
    auto state = manager.Status(kName);
    EXPECT_TRUE(state.ok()) << state.error().message();
    return state.value_or(ServiceState::kOther);
  }

  // Returns "installed" when Status succeeds, so a comparison against kServiceNotInstalled fails
  // with readable text rather than an empty one.
  std::string NotInstalledError(ServiceManager& manager) {
    auto state = manager.Status(kName);
    return state.ok() ? "installed" : state.error().message();
  }

  test::TempRoot root_;
  fs::path state_ = root_ / "services";
  fs::path marks_ = root_ / "marks";
  std::unique_ptr<ServiceManager> manager_;
  std::set<std::string> started_pids_;
};

TEST_F(LocalServiceTest, RunsThroughItsLifecycle) {
  EXPECT_EQ(NotInstalledError(*manager_), kServiceNotInstalled);
  ASSERT_TRUE(manager_->Install(Definition()).ok());
  EXPECT_EQ(StatusOf(*manager_), ServiceState::kStopped);

  ASSERT_TRUE(manager_->Start(kName).ok());
  WaitStarted();
  EXPECT_EQ(StatusOf(*manager_), ServiceState::kRunning);
  // A second Start while the process runs is refused with kServiceAlreadyRunning.
  EXPECT_EQ(manager_->Start(kName).message(), kServiceAlreadyRunning);

  // The stop returns once the process has ended, so its Stop has run.
  ASSERT_TRUE(manager_->Stop(kName).ok());
  EXPECT_EQ(Slurp(marks_ / "stopped"), "stopped\n");
  EXPECT_EQ(StatusOf(*manager_), ServiceState::kStopped);
  // Once the service is stopped, Stop and Restart both give kServiceNotStarted; Restart does not
  // fall back to a plain start.
  EXPECT_EQ(manager_->Stop(kName).message(), kServiceNotStarted);
  EXPECT_EQ(manager_->Restart(kName).message(), kServiceNotStarted);

  ASSERT_TRUE(manager_->Start(kName).ok());
  const std::string second = WaitStarted();
  // Removing the old marker means the check after Restart proves that this restart's stop ran, not
  // the earlier one.
  fs::remove(marks_ / "stopped");
  ASSERT_TRUE(manager_->Restart(kName).ok());
  EXPECT_EQ(Slurp(marks_ / "stopped"), "stopped\n");
  const std::string third = WaitStarted();
  // The two pids differ, which shows Restart ended the process and started a new one.
  EXPECT_NE(MarkerValue(second, "pid"), MarkerValue(third, "pid"));
  EXPECT_EQ(StatusOf(*manager_), ServiceState::kRunning);

  ASSERT_TRUE(manager_->Stop(kName).ok());
  ASSERT_TRUE(manager_->Uninstall(kName).ok());
  EXPECT_EQ(NotInstalledError(*manager_), kServiceNotInstalled);
  // Uninstalling a stopped service deletes its registration directory at once.
  EXPECT_FALSE(fs::exists(state_ / kName));
}

TEST_F(LocalServiceTest, ServiceStartsDetachedWithAFreshSetting) {
  // What the caller has must not reach the service: a descriptor without close-on-exec, a
  // blocked and an ignored signal, a stale service name; the rest of the environment does.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Each caller setting below is made just before Start and undone right after it, so only this
  // start can inherit them.
  sigset_t usr1;
  sigset_t previous_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask);
  struct sigaction ignore {};
  struct sigaction previous_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &previous_action);
  SetEnv("MOVRIK_SERVICE_NAME", "stale");
  SetEnv("MOVRIK_LOCAL_TEST", "inherited");

  ASSERT_TRUE(manager_->Install(Definition()).ok());
  const Error started = manager_->Start(kName);

  UnsetEnv("MOVRIK_SERVICE_NAME");
  UnsetEnv("MOVRIK_LOCAL_TEST");
  ::sigaction(SIGUSR2, &previous_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::close(leaked);
  // The assertion comes only after everything is restored, so a failed start cannot leave the
  // mask, the SIGUSR2 disposition or the variables set for later tests.
  ASSERT_TRUE(started.ok()) << started.message();

  const std::string marker = WaitStarted();
  EXPECT_EQ(MarkerValue(marker, "name"), kName);
  EXPECT_EQ(MarkerValue(marker, "service"), "yes");
  EXPECT_EQ(MarkerValue(marker, "cwd"), fs::path(kChild).parent_path().string());
  // Only descriptors 0, 1 and 2 are open in the service, so the leaked descriptor, opened without
  // O_CLOEXEC, did not survive into it.
  EXPECT_EQ(MarkerValue(marker, "fds"), "0 1 2");
  EXPECT_EQ(MarkerValue(marker, "stdin"), "/dev/null");
  EXPECT_EQ(MarkerValue(marker, "stdout"), "/dev/null");
  EXPECT_EQ(MarkerValue(marker, "sid"), "1");
  // Only the service's own PrepareProcess blocks signals: SIGINT and SIGTERM.
  EXPECT_EQ(MarkerValue(marker, "SigBlk"), "0000000000004002");
  // A zero SigIgn mask shows that the SIGUSR2 the caller ignored is back to its default
  // disposition in the service.
  EXPECT_EQ(MarkerValue(marker, "SigIgn"), "0000000000000000");
  // PrepareProcess removed the service marker from the environment; the rest was inherited.
  EXPECT_EQ(MarkerValue(marker, "MOVRIK_SERVICE_NAME"), "");
  EXPECT_EQ(MarkerValue(marker, "MOVRIK_LOCAL_TEST"), "inherited");
}

TEST_F(LocalServiceTest, DefinitionKeepsAnyPathAndArgument) {
  // The directory name holds a blank, a backslash, a comma, an equals sign and a line feed. These
  // characters have meaning in line-based or key=value text, and they must reach the service
  // unchanged.
  const fs::path odd_dir = root_ / "dir with blank\\, = and\nline feed";
  fs::create_directories(odd_dir);
  // The symlink gives the executable an odd path while the real program stays where it is. The
  // expected cwd is odd_dir, the directory of the given path, not of the link's target.
  fs::create_symlink(kChild, odd_dir / "the child");
  const fs::path odd_marks = root_ / "marks = \\n";
  fs::create_directories(odd_marks);

  ServiceDefinition definition = Definition();
  definition.executable = (odd_dir / "the child").string();
  definition.arguments = {"service", odd_marks.string()};
  ASSERT_TRUE(manager_->Install(definition).ok());
  ASSERT_TRUE(manager_->Start(kName).ok());

  std::string marker;
  // WaitStarted cannot be used here because it reads marks_, while this definition points the
  // markers at odd_marks.
  ASSERT_TRUE(WaitUntil([&] { return !(marker = Slurp(odd_marks / "started")).empty(); }));
  started_pids_.insert(MarkerValue(marker, "pid"));
  // MarkerValue would cut the value at the line feed inside the path, so the whole "cwd=...\n"
  // text is searched for instead.
  EXPECT_NE(marker.find("cwd=" + odd_dir.string() + "\n"), std::string::npos) << marker;
  EXPECT_TRUE(manager_->Stop(kName).ok());
}

TEST_F(LocalServiceTest, RelativeProgramPathIsResolvedAtInstall) {
  const fs::path saved = fs::current_path();
  // "./name" resolves only while the working directory is the child's own directory, which is why
  // the change is made here.
  fs::current_path(fs::path(kChild).parent_path());
  ServiceDefinition definition = Definition();
  definition.executable = "./" + fs::path(kChild).filename().string();
  const Error installed = manager_->Install(definition);
  // The working directory is restored before any assertion, so a failed install does not leave it
  // changed.
  fs::current_path(saved);
  ASSERT_TRUE(installed.ok());
  // Start succeeds with the original working directory back in place, which shows Install stored a
  // path that no longer depends on the working directory.
  ASSERT_TRUE(manager_->Start(kName).ok());
  WaitStarted();
  EXPECT_TRUE(manager_->Stop(kName).ok());
}

TEST_F(LocalServiceTest, RefusesWhatTheServiceStateForbids) {
  const std::string not_installed = std::string("service ") + kName + " is not installed";
  // Every operation on a name that was never installed gives the same "is not installed" text.
  EXPECT_EQ(manager_->Uninstall(kName).message(), not_installed);
  EXPECT_EQ(manager_->Start(kName).message(), not_installed);
  EXPECT_EQ(manager_->Stop(kName).message(), not_installed);
  EXPECT_EQ(manager_->Restart(kName).message(), not_installed);

  ASSERT_TRUE(manager_->Install(Definition()).ok());
  EXPECT_EQ(manager_->Install(Definition()).message(), std::string("service ") + kName + " already exists");

  // Start and Status report the invalid name rather than "not installed", so the name is checked
  // before any lookup of the registration.
  for (const char* bad : {"", ".", "..", ".lock", "a/b"}) {
    SCOPED_TRACE(bad);
    ServiceDefinition definition = Definition();
    definition.name = bad;
    const std::string expected = std::string("invalid service name \"") + bad + "\"";
    EXPECT_EQ(manager_->Install(definition).message(), expected);
    EXPECT_EQ(manager_->Start(bad).message(), expected);
    EXPECT_EQ(manager_->Status(bad).error().message(), expected);
  }
}

TEST_F(LocalServiceTest, AProgramThatCannotStartIsAnError) {
  ServiceDefinition definition = Definition();
  definition.executable = (root_ / "missing").string();
  ASSERT_TRUE(manager_->Install(definition).ok());
  // The child's failure to exec is reported by Start itself, in the form "start <name>: exec
  // <path>: <system error text>".
  EXPECT_EQ(manager_->Start(kName).message(), std::string("start ") + kName + ": exec " +
                                                  definition.executable + ": No such file or directory");
  // A start that failed leaves the service reading as stopped.
  EXPECT_EQ(StatusOf(*manager_), ServiceState::kStopped);
}

TEST_F(LocalServiceTest, UninstallOfARunningServiceWaitsForItsStop) {
  ASSERT_TRUE(manager_->Install(Definition()).ok());
  ASSERT_TRUE(manager_->Start(kName).ok());
  WaitStarted();

  // Uninstalling a running service succeeds but only marks the registration for deletion. The
  // process keeps running, and a further Uninstall or Install is refused with
  // kServiceMarkedForDeletion.
  ASSERT_TRUE(manager_->Uninstall(kName).ok());
  EXPECT_EQ(StatusOf(*manager_), ServiceState::kRunning);
  EXPECT_EQ(manager_->Uninstall(kName).message(), kServiceMarkedForDeletion);
  EXPECT_EQ(manager_->Install(Definition()).message(), kServiceMarkedForDeletion);

  ASSERT_TRUE(manager_->Stop(kName).ok());
  // The Stop completes the pending deletion, after which the name is free to be installed again.
  EXPECT_EQ(NotInstalledError(*manager_), kServiceNotInstalled);
  EXPECT_EQ(manager_->Start(kName).message(), std::string("service ") + kName + " is not installed");
  EXPECT_TRUE(manager_->Install(Definition()).ok());
}

TEST_F(LocalServiceTest, RegistrationMarkedForDeletionGoesWhenTheProcessEndsByItself) {
  ASSERT_TRUE(manager_->Install(Definition()).ok());
  ASSERT_TRUE(manager_->Start(kName).ok());
  const std::string pid = MarkerValue(WaitStarted(), "pid");
  ASSERT_TRUE(manager_->Uninstall(kName).ok());
  ::kill(std::stoi(pid), SIGKILL);
  // ProcessEnded also counts a zombie as ended, so the wait does not depend on who reaps the
  // process.
  ASSERT_TRUE(WaitUntil([&] { return test_util::ProcessEnded(pid); }));
  EXPECT_EQ(NotInstalledError(*manager_), kServiceNotInstalled);
  EXPECT_FALSE(fs::exists(state_ / kName));
}

TEST_F(LocalServiceTest, StopGivesUpAfterTheBoundAndTheServiceReadsRunning) {
  // With a 300 ms bound, the error message renders it as "0.3s".
  auto quick = MakeLocalServiceManager(state_.string(), 300ms);
  ASSERT_TRUE(quick->Install(Definition("ignore-term")).ok());
  ASSERT_TRUE(quick->Start(kName).ok());
  WaitStarted();

  EXPECT_EQ(quick->Stop(kName).message(), std::string("service ") + kName + " did not stop within 0.3s");
  // When Stop gives up, the service still reads as running through both Status and
  // QueryLocalService.
  EXPECT_EQ(StatusOf(*quick), ServiceState::kRunning);
  auto query = QueryLocalService(state_.string(), kName);
  ASSERT_TRUE(query.ok());
  EXPECT_EQ(query.value(), LocalServiceState::kRunning);
}

TEST_F(LocalServiceTest, StateReadsStopPendingWhileAStopWaits) {
  ASSERT_TRUE(manager_->Install(Definition("ignore-term")).ok());
  ASSERT_TRUE(manager_->Start(kName).ok());
  const std::string pid = MarkerValue(WaitStarted(), "pid");

  // Stop blocks until the process ends, so it runs on another thread while this thread polls the
  // state.
  auto stop = std::async(std::launch::async, [&] { return manager_->Stop(kName); });
  EXPECT_TRUE(WaitUntil([&] {
    auto query = QueryLocalService(state_.string(), kName);
    return query.ok() && query.value() == LocalServiceState::kStopPending;
  }));
  // While a stop waits, the lower-level query reports kStopPending, but ServiceManager::Status
  // already maps that state to kStopped.
  EXPECT_EQ(StatusOf(*manager_), ServiceState::kStopped);

  // The process ends (here by force): the waiting stop succeeds, and the state is stopped.
  ::kill(std::stoi(pid), SIGKILL);
  // get() waits for the async Stop to return, which it does once the kill has ended the process.
  EXPECT_TRUE(stop.get().ok());
  auto query = QueryLocalService(state_.string(), kName);
  ASSERT_TRUE(query.ok());
  EXPECT_EQ(query.value(), LocalServiceState::kStopped);
}

TEST_F(LocalServiceTest, PidRecordCountsOnlyForTheProcessThatWasStarted) {
  ASSERT_TRUE(manager_->Install(Definition()).ok());
  // This test process stands in for a live process: with its own start time it reads as the
  // service; with another start time it is a reused pid.
  const std::string stat = Slurp("/proc/self/stat");
  // Adding 2 skips past the ") " that closes the command name, so the stream begins at field 3 of
  // /proc/self/stat.
  std::string after = stat.substr(stat.rfind(')') + 2);
  std::istringstream fields(after);
  std::string field;
  // Reading fields 3 through 22 leaves field 22, the process start time, in `field`.
  for (int index = 3; index <= 22; ++index) fields >> field;
  const std::string self = std::to_string(::getpid());

  // The pid record has the form "<pid> <start time>". Here it names this live test process with
  // its real start time, so Status reads the service as running.
  test::WriteFile(state_ / kName / "pid", self + " " + field + "\n");
  EXPECT_EQ(StatusOf(*manager_), ServiceState::kRunning);
  // The same pid with start time 1 no longer matches this process. Status therefore treats it as a
  // reused pid, reads stopped and deletes the pid file.
  test::WriteFile(state_ / kName / "pid", self + " 1\n");
  EXPECT_EQ(StatusOf(*manager_), ServiceState::kStopped);
  EXPECT_FALSE(fs::exists(state_ / kName / "pid"));
}

TEST_F(LocalServiceTest, KindAndProbe) {
  EXPECT_EQ(manager_->Kind(), "local");
  // The probe is the movrik-sc query command line for the given name.
  EXPECT_EQ(manager_->ProbeCommand("Movrik"), (std::vector<std::string>{"movrik-sc", "query", "Movrik"}));
}

// movrik-sc, run as the manager runs it: through the process runner, with MOVRIK_SERVICES_DIR.
class MovrikScTest : public LocalServiceTest {
 protected:
  void SetUp() override {
    LocalServiceTest::SetUp();
    // movrik-sc finds its services directory through MOVRIK_SERVICES_DIR. Setting it to state_
    // makes the tool and manager_ work on the same registrations.
    SetEnv("MOVRIK_SERVICES_DIR", state_.string());
    // sc's binPath carries no arguments here: a script supplies them.
    script_ = root_ / "service.sh";
    // The script execs the fixture program in "service" mode with marks_, so markers land where
    // WaitStarted looks for them.
    test::WriteFile(script_, "#!/bin/sh\nexec '" + kChild + "' service '" + marks_.string() + "'\n");
    // owner_all includes the execute bit, so the script can be run as the service program.
    fs::permissions(script_, fs::perms::owner_all);
  }
  // Teardown runs in the reverse order of SetUp: the variable is removed first, then the base
  // teardown kills the started processes.
  void TearDown() override {
    UnsetEnv("MOVRIK_SERVICES_DIR");
    LocalServiceTest::TearDown();
  }

  ProcessResult Sc(const std::vector<std::string>& args) {
    // The tool runs with no extra environment and inherits MOVRIK_SERVICES_DIR from this process.
    return MakeProcessRunner()->Run(MM_TEST_MOVRIK_SC, args, {});
  }

  fs::path script_;
};

TEST_F(MovrikScTest, DrivesAServiceThroughItsLifecycle) {
  struct Step {
    std::vector<std::string> args;
    std::string output;
    std::string error;
  };
  // The steps run in order, and each relies on the state left by those before it. The two status-2
  // create rows reject their arguments before any service exists.
  const Step before[] = {
      {{"query", kName}, "", "exit status 1"},
      {{"create", kName}, "", "exit status 2"},
      {{"create", kName, "binPath=", script_.string(), "start=", "sometimes"}, "", "exit status 2"},
      {{"create", kName, "binPath=", script_.string(), "DisplayName=", "Test", "start=", "auto"}, "", ""},
      {{"create", kName, "binpath=" + script_.string()}, "", "exit status 1"},
      {{"query", kName}, "STOPPED\n", ""},
      {{"stop", kName}, "", "exit status 1"},
      {{"start", kName}, "", ""},
  };
  for (const Step& step : before) {
    // The argument count is part of the trace so that the several "create" rows can be told apart.
    SCOPED_TRACE(step.args[0] + " " + std::to_string(step.args.size()));
    const ProcessResult result = Sc(step.args);
    EXPECT_EQ(result.output, step.output);
    EXPECT_EQ(result.error.message(), step.error);
  }
  // "start" returns before the child has written its marker, so this waits for the new pid.
  WaitStarted();
  // "delete" of the running service succeeds while it keeps running. The following "stop" ends it,
  // after which "query" fails because the registration is gone.
  const Step after[] = {
      {{"query", kName}, "RUNNING\n", ""},
      {{"start", kName}, "", "exit status 1"},
      {{"delete", kName}, "", ""},
      {{"query", kName}, "RUNNING\n", ""},
      {{"stop", kName}, "", ""},
      {{"query", kName}, "", "exit status 1"},
  };
  for (const Step& step : after) {
    SCOPED_TRACE(step.args[0]);
    const ProcessResult result = Sc(step.args);
    EXPECT_EQ(result.output, step.output);
    EXPECT_EQ(result.error.message(), step.error);
  }
  EXPECT_EQ(Slurp(marks_ / "stopped"), "stopped\n");
}

}  // namespace
}  // namespace mm::platform
