// Child processes on Linux: captured output, error texts, what the child inherits, time limits.
#include "platform/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/paths.hpp"
#include "platform/test_util.hpp"
#include "support/temp_root.hpp"

namespace mm::platform {
namespace {

using namespace std::chrono_literals;

// Path of the helper program; its first argument picks the behaviour, and error texts are expected
// to contain this path.
const std::string kChild = MM_TEST_CHILD;

// Every run gets a time limit: 30 s unless a row gives less.
ProcessResult RunChild(const std::vector<std::string>& args, std::chrono::milliseconds limit = 30s) {
  ProcessOptions options;
  options.time_limit = limit;
  return MakeProcessRunner()->Run(kChild, args, options);
}

struct RunRow {
  const char* name;
  std::vector<std::string> args;
  std::string output;
  std::string error;  // empty: success
  // Only the time-limit row overrides this default.
  std::chrono::milliseconds limit = 30s;
};

// Makes gtest print a row by its name rather than by its raw bytes.
void PrintTo(const RunRow& row, std::ostream* os) { *os << row.name; }

class RunTableTest : public ::testing::TestWithParam<RunRow> {};

TEST_P(RunTableTest, GivesOutputAndErrorText) {
  const RunRow& row = GetParam();
  std::string error = row.error;
  // "CHILD" in an expected error is replaced by kChild, which is known only at run time; 5 is the
  // length of "CHILD".
  const auto at = error.find("CHILD");
  if (at != std::string::npos) error.replace(at, 5, kChild);

  const ProcessResult result = RunChild(row.args, row.limit);
  EXPECT_EQ(result.output, row.output);
  // An empty expected error means the run must succeed with an empty message.
  EXPECT_EQ(result.error.ok(), error.empty());
  EXPECT_EQ(result.error.message(), error);
}

// A 300 ms limit is written as "0.3s"; status 200 is still an exit status, not a signal; signals
// 15 and 9 read "terminated" and "killed".
INSTANTIATE_TEST_SUITE_P(
    Rows, RunTableTest,
    ::testing::Values(
        RunRow{"Success", {"print", "hello world\n"}, "hello world\n", ""},
        RunRow{"NonZeroStatusKeepsOutput", {"exit", "3", "partial"}, "partial", "exit status 3"},
        RunRow{"StatusAbove127", {"exit", "200"}, "", "exit status 200"},
        RunRow{"EndedBySigterm", {"signal", "15"}, "before", "signal: terminated"},
        RunRow{"EndedBySigkill", {"signal", "9"}, "before", "signal: killed"},
        RunRow{"TimeLimitKeepsOutput", {"sleep"}, "sleeping",
               "process CHILD did not end within 0.3s and was killed", 300ms},
        RunRow{"StandardInputAndErrorOnTheNullDevice", {"stdio"},
               "stdin=/dev/null read=0 stderr=/dev/null", ""},
        RunRow{"OwnProcessGroup", {"pgroup"}, "leader", ""}),
    [](const ::testing::TestParamInfo<RunRow>& row) { return std::string(row.param.name); });

TEST(ProcessRunnerTest, ReportsAProgramThatCannotStart) {
  test::TempRoot root;
  // A script with a shebang but without execute permission.
  test::WriteFile(root / "not-executable", "#!/bin/sh\n");
  const std::string missing = (root / "missing").string();
  const std::string plain = (root / "not-executable").string();
  struct Row {
    std::string program;
    std::string error;
  } rows[] = {
      {missing, "fork/exec " + missing + ": No such file or directory"},
      {plain, "fork/exec " + plain + ": Permission denied"},
      {root.str(), "fork/exec " + root.str() + ": Permission denied"},
  };
  // A directory, like a file that is not executable, fails to start with "Permission denied".
  for (const Row& row : rows) {
    SCOPED_TRACE(row.program);
    // Default options: the program is not looked up in PATH.
    const ProcessResult result = MakeProcessRunner()->Run(row.program, {}, {});
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(result.error.message(), row.error);
  }
}

TEST(ProcessRunnerTest, SearchesThePathOnlyWhenAsked) {
  const std::string dir = std::filesystem::path(kChild).parent_path().string();
  const std::string name = std::filesystem::path(kChild).filename().string();
  const std::string saved = GetEnv("PATH");
  // Puts the helper's directory first in PATH, so the bare name resolves there only when a search
  // is made.
  SetEnv("PATH", dir + ":" + saved);

  ProcessOptions search;
  search.search_path = true;
  const ProcessResult found = MakeProcessRunner()->Run(name, {"print", "found"}, search);
  const ProcessResult relative = MakeProcessRunner()->Run(name, {"print", "found"}, {});
  // PATH is restored right after the two runs, before any check.
  SetEnv("PATH", saved);

  EXPECT_TRUE(found.error.ok()) << found.error.message();
  EXPECT_EQ(found.output, "found");
  // Without search_path the bare name is not looked up in PATH and fails to start.
  EXPECT_EQ(relative.error.message(), "fork/exec " + name + ": No such file or directory");
}

TEST(ProcessRunnerTest, ChildInheritsEnvironmentButNoDescriptorSignalMaskOrIgnoredSignal) {
  // A descriptor opened without close-on-exec, the stop signals blocked in this thread and a
  // signal ignored process-wide: as in the manager, none of it may reach the child.
  const int leaked = ::open("/dev/null", O_RDONLY);
  // Descriptors 0, 1 and 2 are already open, so a new descriptor is at least 3.
  ASSERT_GE(leaked, 3);
  sigset_t stop_signals;
  sigset_t previous_mask;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  ::pthread_sigmask(SIG_BLOCK, &stop_signals, &previous_mask);
  struct sigaction ignore {};
  struct sigaction previous_action {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGUSR2, &ignore, &previous_action);
  SetEnv("MOVRIK_PROCESS_TEST", "a b=c");

  const ProcessResult fds = RunChild({"fds"});
  const ProcessResult masks = RunChild({"masks"});
  const ProcessResult env = RunChild({"env", "MOVRIK_PROCESS_TEST"});

  // Everything is restored before the checks, so a failed check leaves no changed state for later
  // tests.
  UnsetEnv("MOVRIK_PROCESS_TEST");
  ::sigaction(SIGUSR2, &previous_action, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);
  ::close(leaked);

  // Only the three standard descriptors may be open in the child, not the leaked one.
  EXPECT_EQ(fds.output, "0 1 2");
  // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored; no program
  // uses them, and no other signal may be.
  const std::string ignored = test_util::MarkerValue(masks.output, "SigIgn");
  // SigBlk is the blocked mask as 16 hex digits; all zeros means nothing is blocked.
  EXPECT_EQ(test_util::MarkerValue(masks.output, "SigBlk"), "0000000000000000");
  ASSERT_FALSE(ignored.empty()) << masks.output;
  // Signal n is bit n - 1 of SigIgn, so 32 and 33 are bits 31 and 32: 0x80000000 + 0x100000000 =
  // 0x180000000. Once those are masked out, nothing may remain.
  EXPECT_EQ(std::stoull(ignored, nullptr, 16) & ~0x180000000ULL, 0u) << masks.output;
  EXPECT_EQ(env.output, "MOVRIK_PROCESS_TEST=a b=c\n");
}

TEST(ProcessRunnerTest, CapturesOutputLargerThanThePipe) {
  // The runner has to read while the child writes, or the child would block on a full pipe and the
  // run would never finish.
  const ProcessResult result = RunChild({"big", "1000000"});
  EXPECT_TRUE(result.error.ok()) << result.error.message();
  EXPECT_EQ(result.output.size(), 1000000u);
}

TEST(ProcessRunnerTest, GrandchildHoldingThePipeDoesNotHoldTheCaller) {
  // The grandchild sleeps for ten minutes with the pipe open; the run must return long before
  // the generous time limit, with the child's output.
  const ProcessResult result = RunChild({"orphan-writer"}, 120s);
  EXPECT_TRUE(result.error.ok()) << result.error.message();
  // The output holds the grandchild's process ID, which is killed here so it does not sleep on.
  ASSERT_FALSE(result.output.empty());
  ::kill(std::stoi(result.output), SIGKILL);
}

TEST(ProcessRunnerTest, TimeLimitKillsTheWholeProcessGroup) {
  const ProcessResult result = RunChild({"group-sleeper"}, 500ms);
  EXPECT_EQ(result.error.message(), "process " + kChild + " did not end within 0.5s and was killed");
  ASSERT_FALSE(result.output.empty());
  // The grandchild, whose ID is the output, must end soon after the group is killed; WaitUntil
  // allows time for that.
  EXPECT_TRUE(test_util::WaitUntil([&] { return test_util::ProcessEnded(result.output); })) << "grandchild " << result.output << " still runs";
}

TEST(ProcessRunnerTest, ProcessesGivesTheReplacementUntilReset) {
  class Fake final : public ProcessRunner {
   public:
    // Echoes the program name, so the test can tell the fake ran.
    ProcessResult Run(const std::string& program, const std::vector<std::string>&,
                      const ProcessOptions&) override {
      return {"fake " + program, Error()};
    }
  };
  // SetProcesses replaces what Processes() returns. nullptr brings back the real runner, which the
  // last check proves by running the helper.
  SetProcesses(std::make_shared<Fake>());
  EXPECT_EQ(Processes().Run("x", {}, {}).output, "fake x");
  SetProcesses(nullptr);
  EXPECT_EQ(Processes().Run(kChild, {"print", "real"}, {}).output, "real");
}

TEST(FormatSecondsTest, WritesMillisecondsWithoutTrailingZeros) {
  // 20100 ms is "20.1s" and 1 ms is "0.001s": milliseconds shown as seconds, with trailing zeros
  // and a bare point left off.
  const std::pair<long, const char*> rows[] = {
      {30000, "30s"}, {20100, "20.1s"}, {250, "0.25s"}, {1, "0.001s"}, {0, "0s"}, {120000, "120s"}};
  for (const auto& [ms, text] : rows) {
    EXPECT_EQ(FormatSeconds(std::chrono::milliseconds(ms)), text) << ms;
  }
}

}  // namespace
}  // namespace mm::platform
