// The collector upgrade and rollback. At every step either the live executable or its backup is
// on disk: the backup is deleted only while the live file exists, and files change place by
// renames, never by copies.
#include "console/upgrade.hpp"

#include <filesystem>
#include <map>
#include <memory>

#include "collector/movrik.hpp"
#include "console/state_monitor.hpp"
#include "logging/logger.hpp"
#include "tools/file.hpp"
#include "tools/root_path.hpp"
#include "tools/version_rule.hpp"
#include "web/json_answer.hpp"

namespace mm::console {
namespace {

namespace fs = std::filesystem;

// 0750 applies to directories created for the upload. 0755 makes the saved upload executable,
// which the version query needs before the file goes live.
constexpr unsigned kUploadDirectoryMode = 0750;
constexpr unsigned kExecutableMode = 0755;

logging::Logger& log() { return logging::Global(); }

std::mutex& observerMutex() {
  static std::mutex mutex;
  return mutex;
}

std::function<void(std::string_view)>& stepObserver() {
  static std::function<void(std::string_view)> observer;
  return observer;
}

// The observer is copied under the lock and called outside it, so an observer may replace itself
// through SetUpgradeStepObserver without deadlock.
void stepDone(std::string_view step) {
  std::function<void(std::string_view)> observer;
  {
    std::lock_guard lock(observerMutex());
    observer = stepObserver();
  }
  if (observer) observer(step);
}

// The collector's files in its directory: live, upload, backup and set-aside.
struct CollectorFiles {
  // All four paths share the directory and add a prefix to the executable's name. For example,
  // with name "movrik" they are movrik, new_movrik, back_movrik and roll_movrik.
  explicit CollectorFiles(const std::string& dir) {
    const std::string name = collector::ExecutableFileName();
    live = (fs::path(dir) / name).string();
    upload = (fs::path(dir) / ("new_" + name)).string();
    backup = (fs::path(dir) / ("back_" + name)).string();
    set_aside = (fs::path(dir) / ("roll_" + name)).string();
  }
  std::string live;
  std::string upload;
  std::string backup;
  std::string set_aside;
};

// Failure answers use status 500 with a fixed message; the error's own text goes only to the log.
void answerFailure(web::Context& ctx, std::string_view log_line, const Error& err, std::string_view answer) {
  log().Error(log_line, {{"error", err.message()}});
  web::AnswerEnvelope(ctx.response, 500, answer);
}

}  // namespace

Result<const web::FormFile*> UploadedFile(const web::Request& request) {
  // When there is no form, a parse error recorded for it is preferred over the generic
  // Content-Type error.
  if (!request.form) {
    if (request.form_error) return request.form_error;
    return Error("request Content-Type isn't multipart/form-data");
  }
  const web::FormFile* file = request.form->File("file");
  if (file == nullptr) return Error("http: no such file");
  return file;
}

Error SaveUpload(const web::FormFile& file, const std::string& path) {
  if (auto err = tools::MakeParentDirectories(path, kUploadDirectoryMode)) return err;
  // A file spooled to a temporary file is copied from there; otherwise the in-memory content is
  // written.
  if (!file.temp_path.empty()) return tools::CopyIntoFile(file.temp_path, path);
  return tools::WriteWholeFile(path, file.memory);
}

// The table is keyed by the cleaned path, so spellings that CleanPath reduces to one path share
// one mutex. The shared_ptr is copied out so that table_mutex is released before the possibly long
// wait.
std::unique_lock<std::mutex> LockUpgradeTarget(const std::string& directory) {
  // One mutex per directory ever upgraded, kept for the life of the process.
  static std::mutex table_mutex;
  static std::map<std::string, std::shared_ptr<std::mutex>> table;
  std::shared_ptr<std::mutex> mutex;
  {
    std::lock_guard lock(table_mutex);
    auto& entry = table[tools::CleanPath(directory)];
    if (!entry) entry = std::make_shared<std::mutex>();
    mutex = entry;
  }
  return std::unique_lock<std::mutex>(*mutex);
}

// `removed` is reset first, so it is false on every error path.
Error RemoveBackup(const std::string& backup, bool& removed) {
  removed = false;
  const auto exists = tools::PathExists(backup);
  // An error of the query leads to the delete too, which then tells what is wrong.
  if (exists.ok() && !exists.value()) return {};
  if (auto err = tools::RemovePath(backup)) return err;
  removed = true;
  return {};
}

void SetUpgradeStepObserver(std::function<void(std::string_view step)> observer) {
  std::lock_guard lock(observerMutex());
  stepObserver() = std::move(observer);
}

void UpdateMovrik(web::Context& ctx) {
  const auto upload = UploadedFile(ctx.request);
  if (!upload.ok()) {
    answerFailure(ctx, "采集服务升级文件上传发生异常", upload.error(), "采集服务升级文件上传发生异常");
    return;
  }
  const std::string dir = collector::GetMovrikDirPath();
  // The returned lock lives until this function returns, so the restart or install below also runs
  // under it.
  const auto lock = LockUpgradeTarget(dir);
  const CollectorFiles files(dir);
  log().Info("采集服务升级文件将保存到：" + files.upload);

  if (auto err = SaveUpload(*upload.value(), files.upload)) {
    answerFailure(ctx, "保存采集服务升级文件发生异常", err, "保存采集服务升级文件发生异常");
    return;
  }
  stepDone("saved");
  if (auto err = tools::SetMode(files.upload, kExecutableMode)) {
    answerFailure(ctx, "为采集服务升级文件增加可执行权限发生异常", err, "为采集服务升级文件增加可执行权限发生异常");
    return;
  }
  stepDone("executable");
  // Runs the uploaded file to get its version. An error here means the file could not be run as
  // expected and is rejected before any live file is touched.
  const collector::CommandOutput version = collector::ExecFileVersion(files.upload);
  if (version.error) {
    answerFailure(ctx, "采集服务升级文件不合法，请检查升级文件", version.error, "采集服务升级文件不合法，请检查升级文件");
    return;
  }
  if (!tools::IsCollectorVersion(version.output)) {
    log().Error("采集服务升级文件版本信息不合规，请检查升级文件，获取到的版本信息：" + version.output);
    web::AnswerEnvelope(ctx.response, 500, "采集服务升级文件版本信息不合规，请检查升级文件");
    return;
  }
  stepDone("checked");

  // The backup goes only when the live file is there to take its place: with the live file
  // missing, the backup may be the last copy of the previous collector.
  const auto live_exists = tools::PathExists(files.live);
  // A failed existence query stops the upgrade before any rename.
  if (!live_exists.ok()) {
    answerFailure(ctx, "检查采集服务程序是否存在发生异常:", live_exists.error(), "检查采集服务程序是否存在发生异常");
    return;
  }
  // With no live file, as on a first install, the backup is left as it is and the upload is
  // renamed straight into place.
  if (live_exists.value()) {
    bool removed = false;
    if (auto err = RemoveBackup(files.backup, removed)) {
      answerFailure(ctx, "无法删除采集程序备份文件:", err, "无法删除采集程序备份文件");
      return;
    }
    if (removed) log().Info("成功删除采集程序备份文件");
    stepDone("backup-removed");
    if (auto err = tools::RenamePath(files.live, files.backup)) {
      answerFailure(ctx, "无法重命名采集程序备份文件:", err, "无法重命名采集程序备份文件");
      return;
    }
    stepDone("live-moved");
  }
  if (auto err = tools::RenamePath(files.upload, files.live)) {
    answerFailure(ctx, "无法重命名采集程序升级文件:", err, "无法重命名采集程序升级文件");
    return;
  }
  stepDone("new-moved");

  // UPDATING is shown while the service restarts. StartStateCheck then replaces it with the real
  // state whether the restart worked or not.
  SetStateWord("UPDATING");
  if (collector::IsInstalled()) {
    const Error err = collector::ReStart();
    StartStateCheck();
    if (err) {
      answerFailure(ctx, "升级并重启采集服务发生异常", err, "升级并重启采集服务发生异常");
      return;
    }
    log().Info("升级并重启采集服务成功");
    web::AnswerEnvelope(ctx.response, 200, "升级并重启采集服务成功");
    return;
  }
  // If the service is not installed, it is installed from the directory and then started. A
  // non-empty install output is sent to the client as the failure message.
  const collector::CommandOutput install = collector::Install(collector::GetMovrikDirPath());
  StartStateCheck();
  if (install.error) {
    if (!install.output.empty()) {
      log().Error("采集服务安装发生异常:" + install.output);
      web::AnswerEnvelope(ctx.response, 500, install.output);
    } else {
      answerFailure(ctx, "采集服务安装发生异常", install.error, "安装并启动采集服务发生异常");
    }
    return;
  }
  if (auto err = collector::Start()) {
    answerFailure(ctx, "安装并启动采集服务发生异常", err, "安装并启动采集服务发生异常");
    return;
  }
  log().Info("安装并启动采集服务成功");
  web::AnswerEnvelope(ctx.response, 200, "安装并启动采集服务成功");
}

void Rollback(web::Context& ctx) {
  const std::string dir = collector::GetMovrikDirPath();
  // The rollback takes the same per-directory lock as the upgrade, so the two never interleave
  // their renames.
  const auto lock = LockUpgradeTarget(dir);
  const CollectorFiles files(dir);

  const auto backup_exists = tools::PathExists(files.backup);
  if (!backup_exists.ok()) {
    answerFailure(ctx, "检查采集服务程序备份是否存在发生异常:", backup_exists.error(), "检查采集服务程序备份是否存在发生异常");
    return;
  }
  // With no backup there is nothing to restore. The answer has HTTP status 200 with code 500.
  if (!backup_exists.value()) {
    web::AnswerEnvelope(ctx.response, 200, 500, "采集服务已经是最旧的版本，无需再进行降级");
    return;
  }
  // The live file is moved aside first so that the restore rename finds the live name free.
  if (auto err = tools::RenamePath(files.live, files.set_aside)) {
    answerFailure(ctx, "无法删除当前运行的采集服务程序:", err, "无法删除当前运行的采集服务程序");
    return;
  }
  stepDone("live-set-aside");
  if (auto err = tools::RenamePath(files.backup, files.live)) {
    answerFailure(ctx, "无法重命名采集程序备份文件:", err, "无法重命名采集程序备份文件");
    return;
  }
  stepDone("backup-restored");

  SetStateWord("ROLLBACKING");
  const Error err = collector::ReStart();
  StartStateCheck();
  if (err) {
    answerFailure(ctx, "回滚并重启采集服务发生异常", err, "回滚并重启采集服务发生异常");
    return;
  }
  // The set-aside file is deleted only after a successful restart; a failure to delete it is
  // ignored. After a failed restart it stays on disk.
  [[maybe_unused]] const Error ignored = tools::RemovePath(files.set_aside);
  log().Info("回滚并重启采集服务成功");
  web::AnswerEnvelope(ctx.response, 200, "回滚并重启采集服务成功");
}

}  // namespace mm::console
