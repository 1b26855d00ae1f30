// The handshake check, the refusal and the hand-over.
#include "streams/ws_upgrade.hpp"

#include <string_view>
#include <utility>

#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/websocket/error.hpp>

#include "logging/logger.hpp"

namespace mm::streams {
namespace {

namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;

// The longest Sec-WebSocket-Key Beast takes: the Base64 text of 16 bytes.
constexpr std::size_t kMaxKeySize = 24;

// Wraps a Beast WebSocket error code as this program's Error and keeps only Beast's message text,
// so the refusal log reads in Beast's words.
Error failure(websocket::error code) { return Error(websocket::make_error_code(code).message()); }

}  // namespace

// The checks run in a fixed order and the first one that fails is returned, so a POST that also
// lacks an Upgrade header reports bad_method, not no_upgrade.
Error CheckUpgradeRequest(const http::RequestParser::value_type& request) {
  if (request.version() != 11) return failure(websocket::error::bad_http_version);
  if (request.method() != bhttp::verb::get) return failure(websocket::error::bad_method);
  if (request.count(bhttp::field::host) == 0) return failure(websocket::error::no_host);
  const auto connection = request.find(bhttp::field::connection);
  if (connection == request.end()) return failure(websocket::error::no_connection);
  // The header is read as a comma-separated token list, so "keep-alive, upgrade" passes as well as
  // a lone "upgrade".
  if (!bhttp::token_list{connection->value()}.exists("upgrade")) {
    return failure(websocket::error::no_connection_upgrade);
  }
  const auto upgrade = request.find(bhttp::field::upgrade);
  if (upgrade == request.end()) return failure(websocket::error::no_upgrade);
  if (!bhttp::token_list{upgrade->value()}.exists("websocket")) {
    return failure(websocket::error::no_upgrade_websocket);
  }
  const auto key = request.find(bhttp::field::sec_websocket_key);
  if (key == request.end()) return failure(websocket::error::no_sec_key);
  if (key->value().size() > kMaxKeySize) return failure(websocket::error::bad_sec_key);
  const auto version = request.find(bhttp::field::sec_websocket_version);
  if (version == request.end()) return failure(websocket::error::no_sec_version);
  // This is an exact text comparison, so "13" passes and a list such as "8, 13" is refused.
  if (version->value() != "13") return failure(websocket::error::bad_sec_version);
  return {};
}

web::Response UpgradeRefusal(const web::Headers& headers) {
  web::Response response;
  response.status = 400;
  // Copying the context's headers first keeps what earlier request steps set, and the two Set
  // calls then replace any entry of the same name.
  response.headers = headers;
  response.headers.Set("Content-Type", "text/plain; charset=utf-8");
  response.headers.Set("Sec-Websocket-Version", "13");
  response.body = "Bad Request";
  return response;
}

void Upgrade(web::Context& ctx, http::Connection& connection, const ConnectionOptions& options,
             std::function<void(std::shared_ptr<Connection>)> on_open) {
  // This is a reference into the HTTP connection's parser; the accept callback below holds that
  // connection until the handshake is over.
  const auto& request = connection.Parser().get();
  if (Error refused = CheckUpgradeRequest(request); refused) {
    logging::Global().Error(kUpgradeFailedMessage, {{"error", refused.message()}});
    // The refusal goes out as an ordinary HTTP reply, and the connection is not taken over.
    connection.Reply(UpgradeRefusal(ctx.response.headers));
    return;
  }
  // Bytes behind the request header stay unread: a client sends nothing before the 101 answer.
  std::shared_ptr<http::Connection> http_connection = connection.shared_from_this();
  // The socket stream moves to the WebSocket connection, and from here on `ws` does the reading
  // and writing.
  auto ws = Connection::Create(std::move(connection.Stream()), options);
  // Set on the context so that the request log line written after the handshake shows 101.
  ctx.response.status = 101;
  // The callback holds the HTTP connection, because this function returns before the handshake
  // completes.
  ws->Accept(request, [ws, http_connection = std::move(http_connection),
                       on_open = std::move(on_open)](Error error) mutable {
    // Same strand as the HTTP connection: the request is logged and the connection let go.
    http_connection->Finish(false);
    // Releases this callback's hold on the HTTP connection before the WebSocket connection is
    // handed on.
    http_connection.reset();
    if (error) {
      logging::Global().Error(kUpgradeFailedMessage, {{"error", error.message()}});
      // A failed handshake closes the WebSocket connection, and on_open is never called.
      ws->Close();
      return;
    }
    // Ownership of the open connection passes to on_open.
    on_open(std::move(ws));
  });
}

}  // namespace mm::streams
