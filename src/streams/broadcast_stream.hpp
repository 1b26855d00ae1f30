// The stream endpoint shared by the state and resource streams: upgrade, session id, session
// table entry, close handler, first message, writer and read loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "http/connection.hpp"
#include "streams/stream_options.hpp"
#include "streams/ws_connection.hpp"
#include "web/http_types.hpp"

namespace mm::streams {

// A client message that is neither logged nor answered (the browsers' keep-alive).
inline constexpr char kHeartMessage[] = "heart_message";

// The canonical 36-character text of a random (version 4) UUID.
std::string NewSessionId();

struct BroadcastHooks {
  std::function<void(const std::string& id, std::shared_ptr<Connection> connection)> add;
  std::function<void(const std::string& id)> remove;
  // Queues the stream's first message on a client that was just added.
  std::function<void(const std::shared_ptr<Connection>& connection)> first_message;
};

// Serves one client of a broadcast stream. Its session is removed by its close frame, and in any
// case when its read loop ends (a vanished client, a failed write, a closed socket).
void ServeBroadcastClient(web::Context& ctx, http::Connection& connection, const ConnectionOptions& options,
                          BroadcastHooks hooks);

}  // namespace mm::streams
