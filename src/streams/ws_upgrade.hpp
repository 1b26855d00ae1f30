// The WebSocket upgrade shared by the three streams: checks the handshake request, answers a bad
// one with 400, and otherwise takes the connection over from the HTTP server.
#pragma once

#include <functional>
#include <memory>

#include "common/error.hpp"
#include "http/connection.hpp"
#include "streams/stream_options.hpp"
#include "streams/ws_connection.hpp"
#include "web/http_types.hpp"

namespace mm::streams {

// Logged at error level, with the field "error", when a request cannot be upgraded.
inline constexpr char kUpgradeFailedMessage[] = "Failed to upgrade WebSocket connection:";

// Why `request` is no WebSocket handshake that Beast accepts (HTTP/1.1 GET with Host, Connection
// holding "upgrade", Upgrade holding "websocket", a Sec-WebSocket-Key of at most 24 characters
// and Sec-WebSocket-Version 13), in Beast's own words; no error for a good one.
Error CheckUpgradeRequest(const http::RequestParser::value_type& request);

// The answer to a request that cannot be upgraded: 400, "Bad Request", with the header
// Sec-Websocket-Version: 13, behind the headers that the request steps set (`headers`).
web::Response UpgradeRefusal(const web::Headers& headers);

// Upgrades the request of a connection handler. A bad handshake is answered with
// UpgradeRefusal and logged; an accepted one hands the open connection to `on_open`, on its
// strand (a failure to send the 101 answer is logged, and `on_open` is not called). The request
// log line is written once the handshake is over.
void Upgrade(web::Context& ctx, http::Connection& connection, const ConnectionOptions& options,
             std::function<void(std::shared_ptr<Connection>)> on_open);

}  // namespace mm::streams
