// The collector control endpoints against the local service manager: every answer and log line,
// the service's state afterwards, and exactly one state check started after the adapter call.
#include "console/control.hpp"

#include <gtest/gtest.h>

#include "console/console_fixture.hpp"

namespace mm::console {
namespace {

using test::CollectorScript;

// kNoCollector writes no script and kNotRegistered writes only the script. kStopped also registers
// the service, and kRunning registers and starts it.
enum class Before { kNoCollector, kNotRegistered, kStopped, kRunning };

// One endpoint case: the handler, its starting state, and the expected HTTP status (also expected
// as the body's code). It also holds the answer message, the single log line's level and text,
// whether that line has a non-empty "error" field, and the service state afterwards.
struct ControlRow {
  const char* name;
  void (*handler)(web::Context&);
  Before before;
  const char* install;  // the collector's "install" command; nullptr: it registers the service
  int status;
  const char* message;
  logging::Level level;
  const char* log;
  bool error_field;
  const char* after;  // the service's state afterwards
};

using logging::Level;

class ControlTest : public test::ConsoleFixture, public ::testing::WithParamInterface<ControlRow> {};

TEST_P(ControlTest, AnswersLogsAndChecksOnce) {
  const ControlRow& row = GetParam();
  if (row.before != Before::kNoCollector) {
    test::WriteExecutable(Live(), CollectorScript("live", test::kPrintCollectorVersion,
                                                  row.install != nullptr ? row.install : test::kRegisterService));
  }
  if (row.before == Before::kStopped || row.before == Before::kRunning) RegisterCollector(row.before == Before::kRunning);
  // Cleared so that only the handler's own calls are counted.
  events_->Clear();

  web::Context ctx;
  row.handler(ctx);

  // status is passed twice because every row expects the body's code to equal the HTTP status.
  test::ExpectAnswer(ctx, row.status, row.status, row.message);
  const auto lines = logger_->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, row.level);
  EXPECT_EQ(lines[0].message, row.log);
  if (row.error_field) {
    ASSERT_EQ(lines[0].fields.count("error"), 1u);
    EXPECT_FALSE(lines[0].fields.at("error").empty());
  } else {
    // Without an error field the line must carry no fields at all.
    EXPECT_TRUE(lines[0].fields.empty());
  }
  // The adapter's call (probe, program run or service call) first, then one check, nothing after.
  const auto events = events_->All();
  // At least one adapter event must come first, then exactly one "check" as the last event.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.back(), "check");
  EXPECT_EQ(events_->Count("check"), 1);
  EXPECT_EQ(ServiceState(), row.after);
}

// An "install" that prints a line and exits 1.
const char kRefusal[] = "printf 'Movrik is installed already\\n'; exit 1";

// When install fails with output, that output, newline included, becomes the answer and is
// appended to the log line, with no error field. A silent failure ("exit 4") gives the fixed
// message plus an error field. Missing-service rows carry no error field, while failed calls on an
// existing service do. In StopRunning the log text differs from the answer.
const ControlRow kRows[] = {
    {"InstallWithoutCollector", InstallMovrik, Before::kNoCollector, nullptr, 500, "采集服务安装发生异常", Level::kError,
     "采集服务安装发生异常", true, "none"},
    {"Install", InstallMovrik, Before::kNotRegistered, nullptr, 200, "采集服务安装成功", Level::kInfo, "采集服务安装成功",
     false, "stopped"},
    {"InstallRefusedWithOutput", InstallMovrik, Before::kStopped, kRefusal, 500, "Movrik is installed already\n",
     Level::kError, "采集服务安装发生异常:Movrik is installed already\n", false, "stopped"},
    {"InstallFailsSilently", InstallMovrik, Before::kNotRegistered, "exit 4", 500, "采集服务安装发生异常", Level::kError,
     "采集服务安装发生异常", true, "none"},
    {"RemoveNotInstalled", RemoveMovrik, Before::kNotRegistered, nullptr, 500, "采集服务尚未安装，无需进行卸载",
     Level::kError, "采集服务尚未安装，无需进行卸载", false, "none"},
    {"RemoveStopped", RemoveMovrik, Before::kStopped, nullptr, 200, "采集服务卸载成功", Level::kInfo, "采集服务卸载成功",
     false, "none"},
    // The registration goes when the service stops.
    {"RemoveRunning", RemoveMovrik, Before::kRunning, nullptr, 200, "采集服务卸载成功", Level::kInfo, "采集服务卸载成功",
     false, "running"},
    {"StartNotInstalled", StartMovrik, Before::kNotRegistered, nullptr, 500, "采集服务尚未安装，请先安装后再进行启动",
     Level::kError, "启动采集服务发生异常：采集服务尚未安装，请先安装后再进行启动", false, "none"},
    {"StartStopped", StartMovrik, Before::kStopped, nullptr, 200, "启动采集服务成功", Level::kInfo, "启动采集服务成功",
     false, "running"},
    {"StartRunning", StartMovrik, Before::kRunning, nullptr, 500, "启动采集服务发生异常", Level::kError,
     "启动采集服务发生异常", true, "running"},
    {"StopNotInstalled", StopMovrik, Before::kNotRegistered, nullptr, 500, "采集服务尚未安装，请先安装", Level::kError,
     "停止采集服务发生异常：采集服务尚未安装，请先安装", false, "none"},
    {"StopRunning", StopMovrik, Before::kRunning, nullptr, 200, "停止采集服务成功", Level::kInfo, "停止采集服务", false,
     "stopped"},
    {"StopStopped", StopMovrik, Before::kStopped, nullptr, 500, "停止采集服务发生异常", Level::kError,
     "停止采集服务发生异常", true, "stopped"},
    {"RestartNotInstalled", ReStartMovrik, Before::kNotRegistered, nullptr, 500, "采集服务尚未安装，请先安装",
     Level::kError, "启动采集服务发生异常：采集服务尚未安装，请先安装", false, "none"},
    {"RestartRunning", ReStartMovrik, Before::kRunning, nullptr, 200, "启动采集服务成功", Level::kInfo,
     "启动采集服务成功", false, "running"},
    {"RestartStopped", ReStartMovrik, Before::kStopped, nullptr, 500, "启动采集服务发生异常", Level::kError,
     "启动采集服务发生异常", true, "stopped"},
};

// Test names come from each row's name, so names must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Actions, ControlTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<ControlRow>& param) { return std::string(param.param.name); });

class StatusTest : public test::ConsoleFixture {};

TEST_F(StatusTest, AnswersTheCurrentWordWithCode500AndNothingElse) {
  // Each word, including the empty one, is answered as the message with status and code 500.
  for (const char* word : {"RUNNING", "UPDATING", ""}) {
    SCOPED_TRACE(word);
    SetStateWord(word);
    web::Context ctx;
    Status(ctx);
    test::ExpectAnswer(ctx, 500, 500, word);
  }
  // Status must record no service call or run, start no state check, and log nothing.
  EXPECT_TRUE(events_->All().empty());
  EXPECT_TRUE(logger_->Lines().empty());
}

}  // namespace
}  // namespace mm::console
