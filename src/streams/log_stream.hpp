// The live log stream, GET /websocket/log/:service: the last 50 lines of the collector's or the
// manager's current log file, then every line appended to it (across rotations) until the client
// goes. Each client has its own file follower.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "platform/file_follower.hpp"
#include "streams/stream_options.hpp"
#include "web/router.hpp"

namespace mm::streams {

// Bytes of lines that may wait for one client. The follower never waits for a client: one that
// falls this far behind (it stopped reading, or cannot keep up with a burst) is disconnected
// rather than shown a log with silent gaps; its browser can connect again.
inline constexpr std::size_t kLogQueueByteLimit = 16u << 20;

struct LogStreamOptions {
  ConnectionOptions connection{.queue_capacity = static_cast<std::size_t>(-1),
                               .queue_byte_limit = kLogQueueByteLimit,
                               .when_full = ConnectionOptions::WhenFull::kClose};
  // The followed file of a service word; empty: console::LiveLogFile.
  std::function<std::string(std::string_view service)> file;
  std::chrono::milliseconds poll_interval = platform::kFollowPollInterval;
};

// The handler of GET /websocket/log/:service.
web::ConnectionHandler LogStream(LogStreamOptions options = {});

// Clients whose file follower runs (for tests and diagnostics).
std::size_t RunningLogFollowers();

}  // namespace mm::streams
