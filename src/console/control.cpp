// The collector control endpoints.
#include "console/control.hpp"

#include <string>

#include "collector/movrik.hpp"
#include "console/state_monitor.hpp"
#include "logging/logger.hpp"
#include "web/json_answer.hpp"

namespace mm::console {
namespace {

// Every endpoint here logs through the global logger.
logging::Logger& log() { return logging::Global(); }

// The texts of one service action: success, not installed (log line and answer), other failure.
struct ActionTexts {
  const char* success_log;
  const char* success_answer;
  const char* not_installed_log;
  const char* not_installed_answer;
  const char* failure_log;
  const char* failure_answer;
};

// There is one table per action, with its texts in the order of the ActionTexts fields. A success
// and a not-installed outcome each have separate log and answer texts.
constexpr ActionTexts kRemoveTexts{"采集服务卸载成功", "采集服务卸载成功", "采集服务尚未安装，无需进行卸载",
                                   "采集服务尚未安装，无需进行卸载", "采集服务卸载发生异常：", "采集服务卸载发生异常"};
constexpr ActionTexts kStartTexts{"启动采集服务成功", "启动采集服务成功",
                                  "启动采集服务发生异常：采集服务尚未安装，请先安装后再进行启动",
                                  "采集服务尚未安装，请先安装后再进行启动", "启动采集服务发生异常", "启动采集服务发生异常"};
constexpr ActionTexts kStopTexts{"停止采集服务", "停止采集服务成功", "停止采集服务发生异常：采集服务尚未安装，请先安装",
                                 "采集服务尚未安装，请先安装", "停止采集服务发生异常", "停止采集服务发生异常"};
// Restart reuses the wording of start, so its answers cannot be told apart from a start.
constexpr ActionTexts kRestartTexts{"启动采集服务成功", "启动采集服务成功",
                                    "启动采集服务发生异常：采集服务尚未安装，请先安装", "采集服务尚未安装，请先安装",
                                    "启动采集服务发生异常", "启动采集服务发生异常"};

// The adapter call, then the state check whatever its outcome, then the log line and answer.
template <class Action>
void serviceAction(web::Context& ctx, Action action, const ActionTexts& texts) {
  // The action is called with no arguments, so each adapter function passed in must take none.
  const Error err = action();
  // The state check runs whatever the outcome, so the recorded state follows what the adapter
  // actually did, even after a failure.
  StartStateCheck();
  if (!err) {
    log().Info(texts.success_log);
    web::AnswerEnvelope(ctx.response, 200, texts.success_answer);
  } else if (collector::IsNotInstalled(err)) {
    log().Error(texts.not_installed_log);
    web::AnswerEnvelope(ctx.response, 500, texts.not_installed_answer);
  } else {
    // The error detail goes only to the log; the client gets the fixed failure text.
    log().Error(texts.failure_log, {{"error", err.message()}});
    web::AnswerEnvelope(ctx.response, 500, texts.failure_answer);
  }
}

}  // namespace

// Install does not go through serviceAction, because its result is a CommandOutput whose output
// text may become the answer.
void InstallMovrik(web::Context& ctx) {
  const collector::CommandOutput result = collector::Install(collector::GetMovrikDirPath());
  // As with the other actions, the state is checked after every outcome.
  StartStateCheck();
  if (!result.error) {
    log().Info("采集服务安装成功");
    web::AnswerEnvelope(ctx.response, 200, "采集服务安装成功");
  } else if (!result.output.empty()) {
    // The collector explains its refusal on its standard output: shown as it is.
    log().Error("采集服务安装发生异常:" + result.output);
    web::AnswerEnvelope(ctx.response, 500, result.output);
  } else {
    log().Error("采集服务安装发生异常", {{"error", result.error.message()}});
    web::AnswerEnvelope(ctx.response, 500, "采集服务安装发生异常");
  }
}

void RemoveMovrik(web::Context& ctx) { serviceAction(ctx, collector::Remove, kRemoveTexts); }
void StartMovrik(web::Context& ctx) { serviceAction(ctx, collector::Start, kStartTexts); }
void StopMovrik(web::Context& ctx) { serviceAction(ctx, collector::Stop, kStopTexts); }
void ReStartMovrik(web::Context& ctx) { serviceAction(ctx, collector::ReStart, kRestartTexts); }

// The word reported is the one recorded by the last state check. The status of the service is not
// read here.
void Status(web::Context& ctx) { web::AnswerEnvelope(ctx.response, 500, CurrentState().state); }

}  // namespace mm::console
