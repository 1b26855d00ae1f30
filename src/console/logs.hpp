// Log access of the console: the log files of the collector and of the manager, listed and
// downloaded, and the file that the live log stream follows.
#pragma once

#include <string>
#include <string_view>

#include "web/http_types.hpp"

namespace mm::console {

// Lines sent from the end of the followed file when a live log client connects.
inline constexpr int kLiveLogLines = 50;

// The log directory of a service word: "movrik" names the collector's ("movrik/log" under the
// root directory; it does not follow the configured collector directory), any other word, the
// empty one included, the manager's ("log").
std::string LogDirectory(std::string_view service);

// The file the live log stream follows: "movrik/log/movrik.log" for "movrik", else
// "log/movrik-manage.log", under the root directory.
std::string LiveLogFile(std::string_view service);

// True when `name` can only name an entry of the directory it is joined to: not empty, no path
// separator ('/' or '\\'), no drive prefix ("C:"), not "." or "..", no NUL.
bool IsPlainFileName(std::string_view name);

// GET /movrikManage/logs/:service: the names of the log directory's entries that are not
// directories, in ascending byte order ("data" null when there are none).
void GetLogFiles(web::Context& ctx);
// POST /movrikManage/downloadLog: {"service","filename"}; the file's bytes as an attachment,
// streamed in pieces of at most 1024 bytes without a length.
void DownloadLog(web::Context& ctx);

}  // namespace mm::console
