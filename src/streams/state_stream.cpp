// The collector state stream.
#include "streams/state_stream.hpp"

#include <shared_mutex>

#include "common/version.hpp"
#include "console/state_monitor.hpp"
#include "logging/logger.hpp"
#include "streams/broadcast_stream.hpp"
#include "streams/session_table.hpp"

namespace mm::streams {

// Owned through a shared_ptr: each handler holds it strongly, while client callbacks and the
// registered broadcaster hold it weakly, so those never extend its life.
struct StateSessions::Impl {
  explicit Impl(ConnectionOptions options_in) : options(options_in) {}
  const ConnectionOptions options;
  SessionTable<std::shared_mutex> table;
};

StateSessions::StateSessions(ConnectionOptions options) : impl_(std::make_shared<Impl>(options)) {}

web::ConnectionHandler StateSessions::Handler() const {
  return [impl = impl_](web::Context& ctx, http::Connection& connection) {
    // Each client's callbacks hold the table weakly: the table holds the clients.
    const std::weak_ptr<Impl> weak = impl;
    BroadcastHooks hooks;
    hooks.add = [weak](const std::string& id, std::shared_ptr<Connection> client) {
      if (const auto table = weak.lock()) table->table.Add(id, std::move(client));
    };
    hooks.remove = [weak](const std::string& id) {
      if (const auto table = weak.lock()) table->table.Remove(id);
    };
    // Built when the client is added, from the state at that moment; a failed write is only logged
    // and the client stays served by its read loop.
    hooks.first_message = [](const std::shared_ptr<Connection>& client) {
      const std::string first = console::FirstStateMessage(console::CurrentState(), ManagerVersion());
      if (Error error = client->WriteMessage(first); error) {
        logging::Global().Error("Failed to write message:", {{"error", error.message()}});
      }
    };
    ServeBroadcastClient(ctx, connection, impl->options, std::move(hooks));
  };
}

void StateSessions::RegisterBroadcaster() const {
  // Once the table is gone, the weak lock fails and each later state broadcast does nothing.
  console::SetStateBroadcaster([weak = std::weak_ptr<Impl>(impl_)](const std::string& message) {
    if (const auto impl = weak.lock()) impl->table.Broadcast(message);
  });
}

void StateSessions::SendMsgToAllClient(const std::string& message) const { impl_->table.Broadcast(message); }

std::size_t StateSessions::Count() const { return impl_->table.Size(); }

// The table is built once, on the first call; every call registers that same table again and
// returns a new handler over it.
web::ConnectionHandler StateStream() {
  // Never destroyed: clients may still be connected while the process ends.
  static const auto* const sessions = new StateSessions();
  sessions->RegisterBroadcaster();
  return sessions->Handler();
}

}  // namespace mm::streams
