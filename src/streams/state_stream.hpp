// The collector state stream, GET /websocket/movrikstatus: each client first receives the current
// state with the manager's version, then every state message that a state check broadcasts.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "streams/stream_options.hpp"
#include "web/router.hpp"

namespace mm::streams {

// One state stream with its session table (reader/writer lock).
class StateSessions {
 public:
  explicit StateSessions(ConnectionOptions options = {});

  // The stream's connection handler; it keeps the table alive.
  web::ConnectionHandler Handler() const;
  // Makes this table the one that the state monitor's checks broadcast to (it is not kept alive
  // by that).
  void RegisterBroadcaster() const;
  // Queues `message` for every client (SendMsgToAllClient).
  void SendMsgToAllClient(const std::string& message) const;
  std::size_t Count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The handler of GET /websocket/movrikstatus over the process-wide table, which it registers as
// the state monitor's broadcaster. Call before serving starts.
web::ConnectionHandler StateStream();

}  // namespace mm::streams
