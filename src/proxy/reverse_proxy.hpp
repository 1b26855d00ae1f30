// A single-host HTTP/1.1 reverse proxy: forwards one admitted request to its upstream server and
// streams the answer back piece by piece, relaying a connection upgrade (WebSocket) as raw bytes in
// both directions once the upstream has switched protocols.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.hpp"
#include "http/connection.hpp"
#include "web/http_types.hpp"

namespace mm::proxy {

// Where a reverse proxy sends its requests.
struct Upstream {
  std::string host;       // a name or an address, as the resolver takes it
  std::uint16_t port = 80;
  std::string host_text;  // the address's authority as written ("127.0.0.1:8820")
  std::string base_path;  // decoded; joined in front of every forwarded path

  // "host:port": the key of the upstream's pooled connections.
  std::string Key() const;
};

// The upstream named by `address`, an "http" URL ("http://127.0.0.1:8820"); a missing or empty
// port means 80. Fails when the text is no such URL or its port is not a number up to 65535.
Result<Upstream> ParseUpstream(std::string_view address);

class ReverseProxy {
 public:
  explicit ReverseProxy(Upstream upstream) : upstream_(std::move(upstream)) {}

  // Takes `connection` over and forwards its request to the upstream, with `path` (decoded) in
  // place of the request's path and the raw query unchanged. The headers sent are those of
  // `context.request` without hop-by-hop headers, with the peer appended to X-Forwarded-For and
  // the client's Host kept; the answer carries the headers that earlier steps set on
  // `context.response`, then the upstream's. Request and answer bodies pass in pieces of at most
  // 64 KiB, never held whole. Failures before the upstream's answer header give 502 (logged
  // through the plain logger); later failures end the client connection. No time limit applies.
  // Idle upstream connections are kept in the UpstreamPool of the connection's I/O context and
  // reused. Returns at once; `connection` is kept alive until the exchange ends.
  void Serve(web::Context& context, http::Connection& connection, std::string_view path) const;

 private:
  Upstream upstream_;
};

}  // namespace mm::proxy
