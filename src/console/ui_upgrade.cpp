// The web console upgrade. Pages are served straight from "web", so the new console is live as
// soon as the directories have been swapped.
#include "console/ui_upgrade.hpp"

#include <filesystem>
#include <string>

#include "console/upgrade.hpp"
#include "logging/logger.hpp"
#include "tools/file.hpp"
#include "tools/root_path.hpp"
#include "tools/version_rule.hpp"
#include "web/json_answer.hpp"

namespace mm::console {
namespace {

namespace fs = std::filesystem;

// A valid console version text is exactly this long; only this much of the version file is read.
constexpr std::size_t kUiVersionBytes = 31;

logging::Logger& log() { return logging::Global(); }

// Every answer of the console upgrade is sent with HTTP status 200.
void answer(web::Context& ctx, int code, std::string_view message) {
  web::AnswerEnvelope(ctx.response, 200, code, message);
}

void answerFailure(web::Context& ctx, std::string_view log_line, const Error& err, std::string_view message) {
  log().Error(log_line, {{"error", err.message()}});
  answer(ctx, 500, message);
}

}  // namespace

void UpdateUi(web::Context& ctx) {
  const auto upload = UploadedFile(ctx.request);
  if (!upload.ok()) {
    answerFailure(ctx, "采集管理服务UI升级文件上传发生异常", upload.error(), "采集管理服务UI升级文件上传发生异常");
    return;
  }
  const fs::path root(tools::RootDir());
  const auto lock = LockUpgradeTarget(root.string());
  const std::string archive = (root / "ui.zip").string();
  const std::string extracted = (root / "webnew").string();
  const std::string live = (root / "web").string();
  const std::string backup = (root / "back_web").string();
  log().Info("采集服务UI升级文件将保存到：" + archive);

  if (auto err = SaveUpload(*upload.value(), archive)) {
    answerFailure(ctx, "保存采集管理服务UI升级文件发生异常", err, "保存采集管理服务UI升级文件发生异常");
    return;
  }
  const auto is_zip = tools::IsZipFile(archive);
  if (!is_zip.ok()) {
    answerFailure(ctx, "判断采集服务UI升级文件是否是zip文件发生异常", is_zip.error(),
                  "判断采集服务UI升级文件是否是zip文件发生异常，升级失败");
    return;
  }
  if (!is_zip.value()) {
    log().Error("采集服务UI升级文件不是zip文件，无法进行升级操作");
    answer(ctx, 500, "采集服务UI升级文件不是zip文件，无法进行升级操作");
    return;
  }
  if (auto err = tools::Uzip(archive, extracted)) {
    answerFailure(ctx, "解压采集服务UI升级文件发生异常", err, "解压采集服务UI升级文件发生异常，升级失败");
    return;
  }

  const std::string version_file = (fs::path(extracted) / "version").string();
  const auto version_exists = tools::PathExists(version_file);
  if (!version_exists.ok()) {
    answerFailure(ctx, "检查采集服务UI升级文件的version文件是否存在发生异常", version_exists.error(),
                  "检查采集服务UI升级文件的version文件是否存在发生异常");
    return;
  }
  if (!version_exists.value()) {
    log().Error("采集服务UI升级文件的version文件不存在，不进行升级");
    answer(ctx, 500, "采集服务UI升级文件不合法，请检查升级文件");
    return;
  }
  const tools::ReadResult version = tools::ReadFile(version_file, kUiVersionBytes);
  if (version.error) {
    answerFailure(ctx, "读取采集管理服务UI升级文件版本信息发生异常", version.error,
                  "读取采集管理服务UI升级文件版本信息发生异常，请检查升级文件");
    return;
  }
  if (version.count != kUiVersionBytes) {
    // The whole buffer, zero bytes past the count included.
    log().Error("采集管理服务UI升级文件版本信息长度不合规，请检查升级文件，获取到的版本信息：" + version.buffer);
    answer(ctx, 500, "采集管理服务UI升级文件版本信息不合规，请检查升级文件");
    return;
  }
  if (!tools::IsUiVersion(version.buffer)) {
    log().Error("采集管理服务UI升级文件版本信息不合规，请检查升级文件，获取到的版本信息：" + version.buffer);
    answer(ctx, 500, "采集管理服务UI升级文件版本信息不合规，请检查升级文件");
    return;
  }

  // As in the collector upgrade, the backup goes only when the live console takes its place.
  const auto live_exists = tools::PathExists(live);
  if (!live_exists.ok()) {
    answerFailure(ctx, "检查采集管理服务UI目录是否存在发生异常:", live_exists.error(), "检查采集管理服务UI目录是否存在发生异常");
    return;
  }
  if (live_exists.value()) {
    const auto backup_exists = tools::PathExists(backup);
    if (!backup_exists.ok() || backup_exists.value()) {
      if (auto err = tools::RemoveTree(backup)) {
        answerFailure(ctx, "无法删除采集管理服务UI的备份文件:", err, "无法删除采集管理服务UI的备份文件");
        return;
      }
      log().Info("成功删除采集管理服务UI的备份文件");
    }
    if (auto err = tools::RenamePath(live, backup)) {
      answerFailure(ctx, "无法重命名采集管理服务UI备份文件:", err, "无法重命名采集管理服务UI备份文件");
      return;
    }
  }
  if (auto err = tools::RenamePath(extracted, live)) {
    answerFailure(ctx, "无法重命名采集管理服务UI升级文件:", err, "无法重命名采集管理服务UI升级文件");
    return;
  }
  log().Info("升级采集管理服务UI成功");
  answer(ctx, 200, "升级采集管理服务UI成功");
}

}  // namespace mm::console
