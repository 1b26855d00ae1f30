// Idle upstream connections.
#include "proxy/upstream_pool.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>

namespace mm::proxy {
namespace {

// An idle HTTP/1.1 connection has nothing to read: a read that would block proves it open and
// clean; end of stream, an error or stray bytes mean it must not carry another request.
bool stillOpen(UpstreamPool::Socket& socket) {
  // If the socket cannot enter non-blocking mode it counts as not open, so it is dropped rather
  // than risk a read that blocks.
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  if (ec) return false;
  char byte = 0;
  socket.read_some(boost::asio::buffer(&byte, 1), ec);
  // Any other outcome (a byte read, end of stream or another error) gives false; a byte that was
  // read is consumed, so that socket cannot carry another exchange.
  const bool open = ec == boost::asio::error::would_block;
  boost::system::error_code ignored;
  // Restoring blocking mode is best effort; its error is ignored because the answer is already
  // decided.
  socket.non_blocking(false, ignored);
  return open;
}

}  // namespace

// The key by which use_service finds this service in a context.
boost::asio::execution_context::id UpstreamPool::id;

UpstreamPool::UpstreamPool(boost::asio::execution_context& context) : service(context) {}

std::unique_ptr<UpstreamPool::Socket> UpstreamPool::Take(const std::string& key) {
  // Dead sockets are gathered here and closed only after the lock is released.
  std::vector<std::unique_ptr<Socket>> dead;
  std::unique_ptr<Socket> found;
  {
    std::lock_guard lock(mutex_);
    auto it = idle_.find(key);
    if (it == idle_.end()) return nullptr;
    auto& list = it->second;
    // Pops from the back, so the most recently given socket is tried first; with [a, b, c] and c
    // closed, c goes to dead, b is returned and [a] stays.
    while (!list.empty() && !found) {
      std::unique_ptr<Socket> socket = std::move(list.back());
      list.pop_back();
      if (stillOpen(*socket)) {
        found = std::move(socket);
      } else {
        dead.push_back(std::move(socket));
      }
    }
    // An emptied list is erased, so Take leaves no empty entry for the key.
    if (list.empty()) idle_.erase(it);
  }
  for (auto& socket : dead) {
    boost::system::error_code ignored;
    socket->close(ignored);
  }
  return found;
}

void UpstreamPool::Give(const std::string& key, std::unique_ptr<Socket> socket) {
  if (!socket) return;
  {
    std::lock_guard lock(mutex_);
    auto& list = idle_[key];
    // After shutdown, or once 8 sockets wait for this key, the socket is closed instead; a ninth
    // Give for one key closes its socket.
    if (!shut_down_ && list.size() < kMaxIdlePerUpstream) {
      list.push_back(std::move(socket));
      return;
    }
  }
  boost::system::error_code ignored;
  socket->close(ignored);
}

std::size_t UpstreamPool::IdleCount(const std::string& key) const {
  std::lock_guard lock(mutex_);
  const auto it = idle_.find(key);
  return it == idle_.end() ? 0 : it->second.size();
}

void UpstreamPool::shutdown() {
  std::map<std::string, std::vector<std::unique_ptr<Socket>>> idle;
  {
    std::lock_guard lock(mutex_);
    shut_down_ = true;
    // The swapped-out map dies at scope end, closing every idle socket outside the lock;
    // shut_down_ makes later Give calls close rather than keep.
    idle.swap(idle_);
  }
}

}  // namespace mm::proxy
