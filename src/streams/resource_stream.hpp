// The host resource stream, GET /websocket/serverinfo: each client first receives a fresh host
// snapshot, then the snapshots that the single resource pusher sends every 5 seconds.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "streams/stream_options.hpp"
#include "tools/server_info.hpp"
#include "web/router.hpp"

namespace mm::streams {

struct ResourceStreamOptions {
  ConnectionOptions connection;
  // The pusher's snapshot, clock, sleep and task start; empty members take the pusher's defaults
  // (the encoded host snapshot, the steady clock, a real sleep, a thread of its own). The
  // snapshot also gives the first messages. has_clients, broadcast and log_error are the
  // stream's own and are replaced.
  tools::ResourcePusher::Hooks pusher;
};

// One resource stream with its session table (plain lock) and its pusher, started by the first
// client.
class ResourceSessions {
 public:
  explicit ResourceSessions(ResourceStreamOptions options = {});

  // The stream's connection handler; it keeps the table alive.
  web::ConnectionHandler Handler() const;
  // Queues `message` for every client (SendMsgToAllClient).
  void SendMsgToAllClient(const std::string& message) const;
  std::size_t Count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The handler of GET /websocket/serverinfo over the process-wide table and pusher.
web::ConnectionHandler ResourceStream();

}  // namespace mm::streams
