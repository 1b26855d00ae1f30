// Idle keep-alive connections to the proxies' upstream servers, kept per "host:port" and handed
// to the next request for the same upstream. One pool belongs to each I/O context, as a service
// of it, so that pooled sockets go away with the context that they were made on.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace mm::proxy {

class UpstreamPool final : public boost::asio::execution_context::service {
 public:
  using Socket = boost::asio::ip::tcp::socket;

  // Idle connections kept per upstream; a connection given back beyond that is closed.
  static constexpr std::size_t kMaxIdlePerUpstream = 8;

  static boost::asio::execution_context::id id;

  // Made by boost::asio::use_service<UpstreamPool>(context) on first use.
  explicit UpstreamPool(boost::asio::execution_context& context);

  // The most recently returned idle connection to `key` that is still open, or null. Connections
  // that the upstream has closed (or that hold unexpected bytes) are found here and dropped; one
  // that it closes after this check fails on first use, which the proxy allows for.
  std::unique_ptr<Socket> Take(const std::string& key);

  // Keeps `socket`, which has no operation pending and stands between two exchanges, for reuse.
  void Give(const std::string& key, std::unique_ptr<Socket> socket);

  std::size_t IdleCount(const std::string& key) const;

 private:
  // The context is ending: the idle sockets go first.
  void shutdown() override;

  mutable std::mutex mutex_;
  bool shut_down_ = false;
  std::map<std::string, std::vector<std::unique_ptr<Socket>>> idle_;
};

}  // namespace mm::proxy
