// The session table of a broadcast stream: its clients by session id under the stream's own lock.
// A broadcast copies the clients under the lock and queues one shared buffer for each outside it.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "streams/ws_connection.hpp"

namespace mm::streams {

// `Mutex`: std::shared_mutex (broadcasts and counts share it) or std::mutex.
template <class Mutex>
class SessionTable {
 public:
  void Add(const std::string& id, std::shared_ptr<Connection> connection) {
    std::unique_lock lock(mutex_);
    sessions_.insert_or_assign(id, std::move(connection));
  }

  // True when `id` was there.
  bool Remove(const std::string& id) {
    std::shared_ptr<Connection> removed;  // released outside the lock
    std::unique_lock lock(mutex_);
    const auto found = sessions_.find(id);
    if (found == sessions_.end()) return false;
    removed = std::move(found->second);
    sessions_.erase(found);
    return true;
  }

  std::size_t Size() const {
    ReadLock lock(mutex_);
    return sessions_.size();
  }

  // Queues `text` for every client (SendMsgToAllClient); results are ignored. No lock is held
  // while a queue is full and its producer waits.
  void Broadcast(const std::string& text) const {
    std::vector<std::shared_ptr<Connection>> clients;
    {
      ReadLock lock(mutex_);
      clients.reserve(sessions_.size());
      for (const auto& entry : sessions_) clients.push_back(entry.second);
    }
    if (clients.empty()) return;
    const Message message = std::make_shared<const std::string>(text);
    for (const auto& client : clients) client->WriteMessage(message);
  }

 private:
  using ReadLock = std::conditional_t<std::is_same_v<Mutex, std::shared_mutex>, std::shared_lock<Mutex>,
                                      std::unique_lock<Mutex>>;

  mutable Mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<Connection>> sessions_;
};

}  // namespace mm::streams
