// The host resource stream. First snapshots are taken on a task of their own, never on a network
// thread: measuring reads every mounted file system, and one that hangs must not stop the
// sockets. Clients that connect while a snapshot is being taken share the next one.
#include "streams/resource_stream.hpp"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "logging/logger.hpp"
#include "streams/broadcast_stream.hpp"
#include "streams/session_table.hpp"

namespace mm::streams {

struct ResourceSessions::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(ConnectionOptions options) : connection(options) {}

  // Queues a first snapshot for `client`.
  void requestFirst(const std::shared_ptr<Connection>& client) {
    {
      std::lock_guard lock(first_mutex);
      waiting_first.push_back(client);
      if (first_task_running) return;
      first_task_running = true;
    }
    try {
      std::thread([self = shared_from_this()] { self->serveFirsts(); }).detach();
    } catch (const std::system_error&) {
      serveFirsts();  // no thread to be had: the client still gets its snapshot
    }
  }

  void serveFirsts() {
    for (;;) {
      std::vector<std::weak_ptr<Connection>> batch;
      {
        std::lock_guard lock(first_mutex);
        if (waiting_first.empty()) {
          first_task_running = false;
          return;
        }
        batch.swap(waiting_first);
      }
      auto text = snapshot();
      if (!text.ok()) {
        logging::Global().Error(tools::kPushFailedMessage + text.error().message());
        continue;
      }
      const Message message = std::make_shared<const std::string>(std::move(text).value());
      for (const auto& waiting : batch) {
        if (const auto client = waiting.lock()) client->WriteMessage(message);
      }
    }
  }

  const ConnectionOptions connection;
  std::function<Result<std::string>()> snapshot;
  SessionTable<std::mutex> table;
  std::optional<tools::ResourcePusher> pusher;

  std::mutex first_mutex;  // guards the two below
  std::vector<std::weak_ptr<Connection>> waiting_first;
  bool first_task_running = false;
};

ResourceSessions::ResourceSessions(ResourceStreamOptions options)
    : impl_(std::make_shared<Impl>(options.connection)) {
  tools::ResourcePusher::Hooks hooks = std::move(options.pusher);
  if (!hooks.snapshot) {
    hooks.snapshot = [] { return tools::EncodeServerBaseInfo(tools::GetServerBaseInfo()); };
  }
  impl_->snapshot = hooks.snapshot;
  const std::weak_ptr<Impl> weak = impl_;
  hooks.has_clients = [weak] {
    const auto impl = weak.lock();
    return impl && impl->table.Size() > 0;
  };
  hooks.broadcast = [weak](const std::string& text) {
    if (const auto impl = weak.lock()) impl->table.Broadcast(text);
  };
  hooks.log_error = [](const std::string& message) { logging::Global().Error(message); };
  if (!hooks.start_task) {
    // The pusher never ends, and keeps its stream alive.
    hooks.start_task = [weak](std::function<void()> task) {
      std::thread([impl = weak.lock(), task = std::move(task)] { task(); }).detach();
    };
  }
  impl_->pusher.emplace(std::move(hooks));
}

web::ConnectionHandler ResourceSessions::Handler() const {
  return [impl = impl_](web::Context& ctx, http::Connection& connection) {
    // Each client's callbacks hold the table weakly: the table holds the clients.
    const std::weak_ptr<Impl> weak = impl;
    BroadcastHooks hooks;
    hooks.add = [weak](const std::string& id, std::shared_ptr<Connection> client) {
      const auto table = weak.lock();
      if (!table) return;
      table->table.Add(id, std::move(client));
      table->pusher->StartOnce();
    };
    hooks.remove = [weak](const std::string& id) {
      if (const auto table = weak.lock()) table->table.Remove(id);
    };
    hooks.first_message = [weak](const std::shared_ptr<Connection>& client) {
      if (const auto table = weak.lock()) table->requestFirst(client);
    };
    ServeBroadcastClient(ctx, connection, impl->connection, std::move(hooks));
  };
}

void ResourceSessions::SendMsgToAllClient(const std::string& message) const { impl_->table.Broadcast(message); }

std::size_t ResourceSessions::Count() const { return impl_->table.Size(); }

web::ConnectionHandler ResourceStream() {
  // Never destroyed: its pusher and clients live until the process ends.
  static const auto* const sessions = new ResourceSessions();
  return sessions->Handler();
}

}  // namespace mm::streams
