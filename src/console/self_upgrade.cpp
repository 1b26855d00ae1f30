// The manager's self-upgrade. Stopping the manager's service ends this very process, so the
// restart is handed to a helper in a session of its own that outlives it; the answer is sent
// before the helper stops the service.
#include "console/self_upgrade.hpp"

#include <filesystem>
#include <string>

#include "collector/movrik.hpp"
#include "console/upgrade.hpp"
#include "logging/logger.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/service.hpp"
#include "program/commands.hpp"
#include "tools/file.hpp"
#include "tools/root_path.hpp"
#include "tools/service_probe.hpp"
#include "tools/version_rule.hpp"
#include "web/json_answer.hpp"

namespace mm::console {
namespace {

namespace fs = std::filesystem;

constexpr unsigned kExecutableMode = 0755;

logging::Logger& log() { return logging::Global(); }

// Every answer of the self-upgrade is sent with HTTP status 200.
void answer(web::Context& ctx, int code, std::string_view message) {
  web::AnswerEnvelope(ctx.response, 200, code, message);
}

void answerFailure(web::Context& ctx, std::string_view message, const Error& err) {
  log().Error(message, {{"error", err.message()}});
  answer(ctx, 500, message);
}

// The restart of the service as the helper will make it fails at once when the service is not
// running (its stop is refused): told here, while the answer can still say so.
Error checkRunning(const std::string& name) {
  const auto state = platform::Services().Status(name);
  if (!state.ok()) return state.error();
  if (state.value() != platform::ServiceState::kRunning) return Error(std::string(platform::kServiceNotStarted));
  return {};
}

}  // namespace

void UpdateSelf(web::Context& ctx) {
  const auto upload = UploadedFile(ctx.request);
  if (!upload.ok()) {
    answerFailure(ctx, "采集管理服务升级文件上传发生异常", upload.error());
    return;
  }
  const std::string root = tools::RootDir();
  const auto lock = LockUpgradeTarget(root);
  const std::string name = platform::ExecutableName("movrik-manage");
  const std::string live = (fs::path(root) / name).string();
  const std::string upload_path = (fs::path(root) / ("new_" + name)).string();
  const std::string backup = (fs::path(root) / ("back_" + name)).string();
  log().Info("采集服务升级文件将保存到：" + upload_path);

  if (auto err = SaveUpload(*upload.value(), upload_path)) {
    answerFailure(ctx, "保存采集管理服务升级文件发生异常", err);
    return;
  }
  if (auto err = tools::SetMode(upload_path, kExecutableMode)) {
    answerFailure(ctx, "为采集管理服务升级文件增加可执行权限发生异常", err);
    return;
  }
  const collector::CommandOutput version = collector::ExecFileVersion(upload_path);
  if (version.error) {
    answerFailure(ctx, "采集管理服务升级文件不合法，请检查升级文件", version.error);
    return;
  }
  if (!tools::IsManagerVersion(version.output)) {
    log().Error("采集管理服务升级文件版本信息不合规，请检查升级文件，获取到的版本信息：" + version.output);
    answer(ctx, 500, "采集管理服务升级文件版本信息不合规，请检查升级文件");
    return;
  }

  // As in the collector upgrade, the backup goes only when the live file takes its place.
  const auto live_exists = tools::PathExists(live);
  if (!live_exists.ok()) {
    log().Error("检查采集管理服务程序是否存在发生异常:", {{"error", live_exists.error().message()}});
    answer(ctx, 500, "检查采集管理服务程序是否存在发生异常");
    return;
  }
  if (live_exists.value()) {
    bool removed = false;
    if (auto err = RemoveBackup(backup, removed)) {
      log().Error("无法删除采集管理程序备份文件:", {{"error", err.message()}});
      answer(ctx, 500, "无法删除采集管理程序备份文件");
      return;
    }
    if (removed) log().Info("成功删除采集管理程序备份文件");
    // The running executable can be renamed, not deleted.
    if (auto err = tools::RenamePath(live, backup)) {
      log().Error("无法重命名采集管理程序备份文件:", {{"error", err.message()}});
      answer(ctx, 500, "无法重命名采集管理程序备份文件");
      return;
    }
  }
  if (auto err = tools::RenamePath(upload_path, live)) {
    log().Error("无法重命名采集管理程序升级文件:", {{"error", err.message()}});
    answer(ctx, 500, "无法重命名采集管理程序升级文件");
    return;
  }

  if (!tools::CheckServiceExists(program::kServiceName)) {
    // A foreground run: the new executable is used at the next start.
    const char* message =
        "系统未检测到采集管理服务，无法进行升级操作，请检查是否执行了install命令安装采集管理服务";
    log().Error(message);
    answer(ctx, 500, message);
    return;
  }
  Error err = checkRunning(program::kServiceName);
  if (!err) err = platform::SpawnDetached(live, {kRestartServiceWord});
  if (err) {
    answerFailure(ctx, "升级并重启采集管理服务发生异常", err);
    return;
  }
  log().Info("升级并重启采集管理服务成功");
  answer(ctx, 200, "升级并重启采集管理服务成功");
}

}  // namespace mm::console
