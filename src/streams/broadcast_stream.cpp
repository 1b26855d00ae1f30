// The broadcast stream endpoint.
#include "streams/broadcast_stream.hpp"

#include <string_view>
#include <utility>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "logging/logger.hpp"
#include "streams/ws_upgrade.hpp"

namespace mm::streams {
namespace {

// Log prefixes for a received message and a failed read; disconnectedMessage builds the close line
// around the session id.
constexpr char kReceivedMessage[] = "ws接收到消息:";
constexpr char kReadFailedMessage[] = "Failed to read message:";

std::string disconnectedMessage(const std::string& id) { return "ws连接" + id + "已断开"; }

}  // namespace

// thread_local gives each thread its own generator, so ids are made without a lock.
std::string NewSessionId() {
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

void ServeBroadcastClient(web::Context& ctx, http::Connection& connection, const ConnectionOptions& options,
                          BroadcastHooks hooks) {
  Upgrade(ctx, connection, options, [hooks = std::move(hooks)](std::shared_ptr<Connection> client) {
    const std::string id = NewSessionId();
    // The client is added under a fresh id before reading starts, so every remove below names an
    // id that was added.
    hooks.add(id, client);

    Connection::ReadEvents events;
    // Text equal to kHeartMessage is dropped silently; any other message is logged after its
    // prefix.
    events.on_message = [](std::string_view message) {
      if (message == kHeartMessage) return;
      logging::Global().Info(std::string(kReceivedMessage).append(message));
    };
    // Each callback copies remove and the id, so it does not depend on the outer hooks object.
    events.on_close_frame = [remove = hooks.remove, id](std::uint16_t) {
      remove(id);
      logging::Global().Info(disconnectedMessage(id));
    };
    events.on_end = [remove = hooks.remove, id](const Error& error) {
      // Only a real error is logged; a clean end still removes the session.
      if (error) logging::Global().Error(kReadFailedMessage, {{"error", error.message()}});
      remove(id);
    };

    // first_message gets the client before the writer starts and before reading begins.
    hooks.first_message(client);
    client->StartWriter();
    client->StartReading(std::move(events));
  });
}

}  // namespace mm::streams
