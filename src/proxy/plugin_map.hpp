// The plugin table: the HTTP services on this host that announce themselves by an information
// file in the plugins directory. Read once during server set-up and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace mm::proxy {

// One plugin information file: a JSON object whose members are all strings.
struct PluginInfo {
  std::string name;     // kept, not used
  std::string version;  // kept, not used
  std::string apikey;   // sent to the plugin in the "Apikey" header of every forwarded request
  std::string port;     // ":" and the port number, appended to "http://127.0.0.1"
};

// Plugin name -> information; names compare exactly.
using PluginTable = std::map<std::string, PluginInfo, std::less<>>;

// Parses an information file: one JSON object whose keys "name", "version", "apikey" and "port"
// match without regard to case (a later match replaces an earlier one) and whose other keys are
// ignored. Fails on text that is not one JSON object and on a matched member that is not a
// string (null included).
Result<PluginInfo> ParsePluginInfo(std::string_view text);

// The plugin name of an information file: its name without the part from the last "." on
// ("a.b.json" -> "a.b", "report" -> "report", ".json" -> "").
std::string PluginName(std::string_view file_name);

// One entry of the plugins directory as listed.
struct PluginDirEntry {
  std::string name;
  bool is_directory = false;  // the entry itself, links not followed
};

// Reads the information files among `entries` of `dir` in the given order into `table`, skipping
// directories. A file that cannot be opened, read or parsed is logged and skipped; an entry whose
// file information cannot be read is logged and ends the scan (earlier plugins stay). Exposed for
// testing; LoadPluginTable lists the directory and calls it.
void ReadPluginFiles(const std::string& dir, const std::vector<PluginDirEntry>& entries,
                     PluginTable& table);

// The table of the plugins directory `dir`: the directory is created (one level) when missing,
// listed, and its files read in ascending byte order of their names, so that of two files giving
// the same plugin name the later one counts. Every failure is logged through the global logger
// with the field "error"; a directory that can be neither created nor listed gives an empty table.
PluginTable LoadPluginTable(const std::string& dir);

// Fills the process's plugin table from "plugins" in the root directory. Called once during
// server set-up, before the first request is accepted.
void InitPluginMap();

// The process's plugin table: empty until InitPluginMap, never changed afterwards, so request
// tasks read it without a lock.
const PluginTable& PluginMap();

}  // namespace mm::proxy
