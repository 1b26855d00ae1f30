// The plugin table: discovery of the plugin information files and their parsing.
#include "proxy/plugin_map.hpp"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <ios>
#include <system_error>

#include <nlohmann/json.hpp>

#include "logging/logger.hpp"
#include "tools/root_path.hpp"
#include "web/http_types.hpp"

namespace mm::proxy {
namespace {

namespace fs = std::filesystem;

// Joined to the root directory by InitPluginMap.
constexpr char kPluginsDirName[] = "plugins";

void logError(std::string_view message, const std::string& error) {
  logging::Global().Error(message, {{"error", error}});
}

// A function-local static is built on the first call, so InitPluginMap and PluginMap share one
// table whatever the order of static initialisation.
PluginTable& processTable() {
  static PluginTable table;
  return table;
}

// Reads the whole file; the two failures are told apart because they are logged differently.
enum class ReadFailure { kNone, kOpen, kRead };

// Appends to `text`, so the caller passes an empty string. `error` is set only on a failure.
ReadFailure readWholeFile(const fs::path& path, std::string& text, std::string& error) {
  // Cleared so that a value left by an earlier call is not reported. When opening fails and errno
  // stays 0, the message falls back to "cannot open".
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    const int code = errno;
    error = "open " + path.string() + ": " +
            (code != 0 ? std::generic_category().message(code) : std::string("cannot open"));
    return ReadFailure::kOpen;
  }
  // Only badbit throws. The failbit and eofbit that the last short read sets do not, so the loop
  // below ends normally at the end of the file.
  in.exceptions(std::ios::badbit);
  try {
    char piece[8192];
    // The last partial piece makes read fail but still sets gcount. A 10000-byte file reads 8192,
    // then 1808 (the read fails, and gcount 1808 is appended), then 0, which ends the loop.
    while (in.read(piece, sizeof piece) || in.gcount() > 0) {
      text.append(piece, static_cast<std::size_t>(in.gcount()));
    }
  } catch (const std::ios_base::failure& failure) {
    error = "read " + path.string() + ": " + failure.code().message();
    return ReadFailure::kRead;
  }
  return ReadFailure::kNone;
}

}  // namespace

Result<PluginInfo> ParsePluginInfo(std::string_view text) {
  // ordered_json keeps members in file order. When "Port" and later "port" both match the same
  // field, the one later in the text wins.
  nlohmann::ordered_json document;
  try {
    document = nlohmann::ordered_json::parse(text);
  } catch (const nlohmann::json::exception& failure) {
    return Error(failure.what());
  }
  if (!document.is_object()) {
    return Error(std::string("cannot read a JSON ") + document.type_name() +
                 " as plugin information");
  }
  // Pairs each accepted key with a pointer to its field, so one loop assigns all four fields.
  struct Member {
    const char* key;
    std::string PluginInfo::*field;
  };
  static constexpr Member kMembers[] = {{"name", &PluginInfo::name},
                                        {"version", &PluginInfo::version},
                                        {"apikey", &PluginInfo::apikey},
                                        {"port", &PluginInfo::port}};
  PluginInfo info;
  for (const auto& [key, value] : document.items()) {
    // There is no break: every key is compared with every member, and keys that match none are
    // skipped.
    for (const Member& member : kMembers) {
      if (!web::EqualsIgnoreCase(key, member.key)) continue;
      // Null, numbers and objects all fail here. A port written as the number 8080 is an error,
      // not a conversion.
      if (!value.is_string()) {
        return Error(std::string("cannot read a JSON ") + value.type_name() + " as the string \"" +
                     member.key + "\"");
      }
      info.*member.field = value.get<std::string>();
    }
  }
  return info;
}

std::string PluginName(std::string_view file_name) {
  const auto dot = file_name.rfind('.');
  return std::string(dot == std::string_view::npos ? file_name : file_name.substr(0, dot));
}

void ReadPluginFiles(const std::string& dir, const std::vector<PluginDirEntry>& entries,
                     PluginTable& table) {
  for (const PluginDirEntry& entry : entries) {
    if (entry.is_directory) continue;
    const fs::path path = fs::path(dir) / entry.name;
    std::error_code ec;
    // Links are not followed. A dangling link is therefore not "not found": it reaches the open
    // below, which fails and is logged, and the scan goes on. Not found means the entry vanished
    // after it was listed.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || status.type() == fs::file_type::not_found) {
      logError("读取插件信息文件失败：",
               path.string() + ": " + (ec ? ec.message() : std::string("not found")));
      return;
    }
    std::string text;
    std::string error;
    switch (readWholeFile(path, text, error)) {
      case ReadFailure::kOpen:
        logError("打开插件文件失败：", error);
        continue;
      case ReadFailure::kRead:
        logError("读取插件文件失败：", error);
        continue;
      case ReadFailure::kNone:
        break;
    }
    Result<PluginInfo> info = ParsePluginInfo(text);
    if (!info.ok()) {
      logError("解析插件信息失败：", path.string() + ": " + info.error().message());
      continue;
    }
    // insert_or_assign lets a later file replace an earlier one of the same plugin name.
    // "report.json" sorts before "report.txt", so the plugin "report" takes the information from
    // "report.txt".
    table.insert_or_assign(PluginName(entry.name), std::move(info).value());
  }
}

PluginTable LoadPluginTable(const std::string& dir) {
  PluginTable table;
  std::error_code ec;
  // Only a missing path leads to creation. Any other status error falls through to the listing,
  // which reports it.
  if (fs::status(dir, ec).type() == fs::file_type::not_found) {
    // false with no error means the directory already exists, for example when it was created in
    // the meantime, and the listing goes on.
    if (!fs::create_directory(dir, ec) && ec) {
      logError("创建插件目录失败：", "mkdir " + dir + ": " + ec.message());
      return table;
    }
  }

  std::vector<PluginDirEntry> entries;
  fs::directory_iterator it(dir, ec);
  // The non-throwing increment stops the loop at the first failure. The table is then returned
  // empty even if some entries were already listed.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    // A failed type query gives a status of type none. The entry is then treated as a file, and
    // reading it reports the problem.
    const bool is_directory = it->symlink_status(type_ec).type() == fs::file_type::directory;
    entries.push_back({it->path().filename().string(), is_directory});
  }
  if (ec) {
    logError("读取插件目录失败：", "open " + dir + ": " + ec.message());
    return table;
  }
  // Byte order of the names makes the result independent of the order in which the system lists
  // the directory.
  std::sort(entries.begin(), entries.end(),
            [](const PluginDirEntry& a, const PluginDirEntry& b) { return a.name < b.name; });

  ReadPluginFiles(dir, entries, table);
  return table;
}

void InitPluginMap() {
  // Assignment replaces the whole table. It is meant to run once, before any request reads
  // PluginMap.
  processTable() = LoadPluginTable((fs::path(tools::RootDir()) / kPluginsDirName).string());
}

const PluginTable& PluginMap() { return processTable(); }

}  // namespace mm::proxy
