// Log listing and download.
#include "console/logs.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "logging/logger.hpp"
#include "tools/root_path.hpp"
#include "web/json_answer.hpp"
#include "web/json_fields.hpp"

namespace mm::console {
namespace {

namespace fs = std::filesystem;

// For example, a 2500-byte file is sent as pieces of 1024, 1024 and 452 bytes.
constexpr std::size_t kDownloadPieceBytes = 1024;

logging::Logger& log() { return logging::Global(); }

// The comparison is exact and case-sensitive, so "Movrik" selects the manager's directory.
bool isCollector(std::string_view service) { return service == "movrik"; }

// The names of the directory's entries that are not directories (a link counts as what it is,
// not as what it points to), sorted.
Result<std::vector<std::string>> listFiles(const std::string& directory) {
  std::error_code ec;
  // Constructed with an error code so that a directory that cannot be opened does not throw; the
  // loop condition tests ec first.
  fs::directory_iterator it(directory, ec);
  std::vector<std::string> names;
  // The non-throwing increment stops the loop on error, and the names gathered so far are then
  // discarded in favour of the error.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec) continue;  // gone since the listing
    // Because of symlink_status, a link to a directory and a broken link are both listed as files.
    if (status.type() != fs::file_type::directory) names.push_back(it->path().filename().string());
  }
  if (ec) return Error("open " + directory + ": " + ec.message());
  // std::string ordering compares bytes, so "B.log" comes before "a.log".
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::shared_ptr<std::ifstream>> openLogFile(const std::string& directory, const std::string& name) {
  const std::string path = (fs::path(directory) / name).string();
  // The name is checked before the filesystem is touched, so "../x" or "sub/x" never reaches the
  // open.
  if (!IsPlainFileName(name)) return Error("open " + path + ": not a file name inside the log directory");
  std::error_code ec;
  // An error from is_directory, such as a missing file, is not reported here. The open below then
  // fails and reports errno instead.
  if (fs::is_directory(path, ec)) return Error("open " + path + ": is a directory");
  auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
  if (!file->is_open()) return Error("open " + path + ": " + std::generic_category().message(errno));
  return file;
}

}  // namespace

std::string LogDirectory(std::string_view service) {
  const fs::path root(tools::RootDir());
  // For example, root "/opt/mm" gives "/opt/mm/movrik/log" for "movrik" and "/opt/mm/log" for ""
  // or "manage".
  return (isCollector(service) ? root / "movrik" / "log" : root / "log").string();
}

std::string LiveLogFile(std::string_view service) {
  const fs::path root(tools::RootDir());
  return (isCollector(service) ? root / "movrik" / "log" / "movrik.log" : root / "log" / "movrik-manage.log")
      .string();
}

bool IsPlainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length of 3 puts the NUL into the set; the literal alone would end at the NUL.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  // Only a letter followed by a colon in the first two places counts as a drive prefix. "c:log" is
  // rejected, while "ab:c" and "1:x" pass.
  const bool drive = name.size() >= 2 && name[1] == ':' &&
                     ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
  return !drive;
}

void GetLogFiles(web::Context& ctx) {
  // A service word the route does not carry maps to the manager's directory.
  const std::string directory = LogDirectory(ctx.request.Param("service"));
  auto names = listFiles(directory);
  if (!names.ok()) {
    log().Error("获取目录" + directory + "下的日志文件列表发生异常", {{"error", names.error().message()}});
    web::AnswerEnvelope(ctx.response, 500, "获取日志文件列表失败");
    return;
  }
  // The value starts as null and becomes an array on the first push_back, so an empty directory
  // answers "data": null rather than [].
  nlohmann::json data = nullptr;
  for (const auto& name : names.value()) data.push_back(name);
  web::AnswerJson(ctx.response, 200, nlohmann::json{{"code", 200}, {"data", std::move(data)}});
}

void DownloadLog(web::Context& ctx) {
  auto fields = web::DecodeStringFields(ctx.request.body, {"service", "filename"});
  if (!fields.ok()) {
    log().Error("下载日志文件参数解析失败", {{"error", fields.error().message()}});
    web::AnswerEnvelope(ctx.response, 500, "日志文件下载参数异常");
    return;
  }
  // A key missing from the body gives the empty text: an empty service selects the manager's logs,
  // and an empty filename is refused below.
  const auto field = [&](const char* key) {
    const auto it = fields.value().find(key);
    return it == fields.value().end() ? std::string() : it->second;
  };
  const std::string directory = LogDirectory(field("service"));
  const std::string name = field("filename");
  if (name.empty()) {
    log().Error("下载日志文件参数中文件名为空");
    web::AnswerEnvelope(ctx.response, 500, "日志文件名为空，无法下载");
    return;
  }
  auto file = openLogFile(directory, name);
  if (!file.ok()) {
    log().Error("读取日志文件发生异常:", {{"error", file.error().message()}});
    web::AnswerEnvelope(ctx.response, 500, "读取日志文件发生异常，无法下载");
    return;
  }
  ctx.response.status = 200;
  ctx.response.headers.Set("Content-Type", "application/octet-stream");
  // The name sent here has already passed IsPlainFileName.
  ctx.response.headers.Set("Content-Disposition", "attachment; filename=" + name);
  // Runs after the handler: the stream owns the open file and closes it at the end.
  ctx.response.stream = [in = std::move(file.value())](const std::function<bool(std::string_view)>& write) {
    std::array<char, kDownloadPieceBytes> piece{};
    for (;;) {
      // A short final read sets the end-of-file and fail flags, but gcount still gives the bytes
      // read, so they are written before the loop stops.
      in->read(piece.data(), piece.size());
      const auto got = static_cast<std::size_t>(in->gcount());
      // When the writer returns false, for example once the client is gone, reading stops at once.
      if (got > 0 && !write(std::string_view(piece.data(), got))) break;
      if (!*in) break;  // the end of the file, or a read error
    }
    in->close();
  };
}

}  // namespace mm::console
