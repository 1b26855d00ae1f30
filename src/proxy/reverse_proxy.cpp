// A single-host reverse proxy over Boost.Beast: one Exchange object per forwarded request runs the
// whole conversation on a strand of its own.
#include "proxy/reverse_proxy.hpp"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "common/plain_log.hpp"
#include "proxy/upstream_pool.hpp"

// Upstream sockets must not be inherited by child processes either (the server's listening socket
// has the same rule); asio creates them without that flag, so the platform layer marks them.
#include "platform/sockets.hpp"
#include "web/url_text.hpp"

namespace mm::proxy {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Body and relay bytes pass through one buffer of this size per direction.
constexpr std::size_t kPieceSize = 64 * 1024;
// The largest answer header taken from an upstream.
constexpr std::uint32_t kMaxAnswerHeaderBytes = 1024 * 1024;

// Written straight to the client's stream just before its body is read. It is only ever sent to
// clients of HTTP/1.1 or later, so the status line can name 1.1.
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

// Header names that a proxy never forwards, besides those that "Connection" names. "Upgrade" is
// sent again, on its own terms, when the client asks to switch protocols.
constexpr std::string_view kHopByHopHeaders[] = {
    "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
    "Te",         "Trailer",          "Transfer-Encoding", "Upgrade"};

// Joins two paths with exactly one "/" between them; two empty paths give "/".
std::string joinPaths(std::string_view base, std::string_view path) {
  // Examples: ("/api/", "/v1") gives "/api/v1"; ("/api", "v1") gives "/api/v1"; ("", "/x") gives
  // "/x"; ("", "") gives "" + "/" + "", that is "/".
  const bool base_slash = !base.empty() && base.back() == '/';
  const bool path_slash = !path.empty() && path.front() == '/';
  if (base_slash && path_slash) return std::string(base) + std::string(path.substr(1));
  if (!base_slash && !path_slash) return std::string(base) + "/" + std::string(path);
  return std::string(base) + std::string(path);
}

// Only space and tab are trimmed, the blanks that may surround list items in header values.
std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The comma-separated tokens of Connection header values.
std::vector<std::string> connectionTokens(const std::vector<std::string>& values) {
  // Empty items are dropped. The values "keep-alive, Upgrade ,," and "close" give {"keep-alive",
  // "Upgrade", "close"}.
  std::vector<std::string> tokens;
  for (const std::string& value : values) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      const std::string_view token = trimBlanks(rest.substr(0, comma));
      if (!token.empty()) tokens.emplace_back(token);
      // When no comma is left, rest becomes empty and the loop ends; a trailing comma also leaves
      // rest empty.
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return tokens;
}

bool isHopByHop(std::string_view name, const std::vector<std::string>& connection_tokens) {
  for (const std::string_view hop : kHopByHopHeaders) {
    if (web::EqualsIgnoreCase(name, hop)) return true;
  }
  // A header named in Connection is hop-by-hop as well. "Connection: X-Trace" keeps X-Trace from
  // being forwarded.
  for (const std::string& token : connection_tokens) {
    if (web::EqualsIgnoreCase(name, token)) return true;
  }
  return false;
}

bool hasToken(const std::vector<std::string>& tokens, std::string_view wanted) {
  for (const std::string& token : tokens) {
    if (web::EqualsIgnoreCase(token, wanted)) return true;
  }
  return false;
}

// Methods whose request may be sent twice; only those without a body are ever retried.
bool isIdempotent(std::string_view method) {
  // The comparison is case-sensitive, so a method sent as "get" counts as not idempotent and is
  // never retried.
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" ||
         method == "PUT" || method == "DELETE";
}

template <class Fields>
std::vector<std::string> fieldValues(const Fields& fields, bhttp::field name) {
  std::vector<std::string> values;
  // Collects every occurrence of a repeated field, one value each, in the order the fields hold
  // them.
  for (auto [it, end] = fields.equal_range(name); it != end; ++it) {
    values.emplace_back(it->value());
  }
  return values;
}

// The returned Error is ignored, so a socket that cannot be marked is still used.
void markNotInheritable(tcp::socket& socket) {
  platform::SetSocketNotInheritable(static_cast<std::uintptr_t>(socket.native_handle()));
}

// Each asynchronous step captures shared_from_this, so the object lives as long as some handler is
// pending. Every handler is bound to strand_, so none run at the same time. This matters most in
// the relay, where both directions have operations in flight together.
class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  // pool_ is a service of the execution context behind the client's executor, so every Exchange on
  // that context shares one UpstreamPool. Pooled sockets belong to that context as well.
  Exchange(const Upstream& target, std::shared_ptr<http::Connection> client,
           const web::Context& context, std::string_view path)
      : target_(target),
        key_(target.Key()),
        client_(std::move(client)),
        pool_(net::use_service<UpstreamPool>(
            net::query(client_->Stream().get_executor(), net::execution::context))),
        strand_(net::make_strand(client_->Stream().get_executor())),
        resolver_(strand_),
        answer_headers_(context.response.headers),
        to_upstream_piece_(new char[kPieceSize]),
        to_client_piece_(new char[kPieceSize]) {
    // Problems found while building the request are only recorded here. Start answers them on the
    // strand.
    buildRequest(context, path);
  }

  void Start() {
    // Removes any expiry on the client stream, so a slow upstream or an idle relay does not end
    // the client's connection.
    client_->Stream().expires_never();
    // A read takes at most the buffer's free capacity: room for a whole piece keeps the number
    // of reads per body low.
    if (client_->Buffer().max_size() >= kPieceSize) client_->Buffer().reserve(kPieceSize);
    upstream_buffer_.reserve(kPieceSize);
    // A header that cannot be sent fails the exchange with 502 before any connection is attempted.
    net::dispatch(strand_, [self = shared_from_this()] {
      if (!self->invalid_header_.empty()) {
        self->fail("invalid header field value for \"" + self->invalid_header_ + "\"");
        return;
      }
      self->acquire();
    });
  }

 private:
  template <class Handler>
  auto bound(Handler&& handler) {
    return net::bind_executor(strand_, std::forward<Handler>(handler));
  }

  void buildRequest(const web::Context& context, std::string_view path) {
    const web::Request& in = context.request;
    http::RequestParser& parser = client_->Parser();
    parser.body_limit(boost::none);  // the body only passes through
    method_ = in.method;
    // The client's version and keep-alive wish shape the answer. An HTTP/1.0 client gets a 1.0
    // answer even though the upstream is spoken to in 1.1.
    client_version_ = parser.get().version();
    client_keep_alive_ = parser.keep_alive();
    // A parser that is not done after the header means that a body follows, given by a
    // Content-Length above 0 or by chunking.
    request_has_body_ = !parser.is_done();

    // With base "/api" and path "/v1/x", the target is "/api/v1/x", escaped by EscapePath.
    std::string target = web::EscapePath(joinPaths(target_.base_path, path));
    // The raw target is checked as well, so "/x?" with an empty query still forwards its "?".
    if (!in.raw_query.empty() || in.target.find('?') != std::string::npos) {
      target += "?" + in.raw_query;
    }
    request_.method_string(method_);
    request_.target(target);
    request_.version(11);

    const std::vector<std::string> tokens = connectionTokens(in.headers.Values("Connection"));
    // The Upgrade value is kept only when Connection lists "upgrade". The Upgrade field itself is
    // hop-by-hop, is skipped in the loop, and is set again below.
    if (hasToken(tokens, "upgrade")) upgrade_type_ = in.headers.Get("Upgrade");
    for (const auto& [name, value] : in.headers.All()) {
      // Content-Length is set from the parser below, and X-Forwarded-For is rebuilt below, so the
      // client's copies are dropped here.
      if (isHopByHop(name, tokens) || web::EqualsIgnoreCase(name, "Content-Length") ||
          web::EqualsIgnoreCase(name, "X-Forwarded-For")) {
        continue;
      }
      if (web::EqualsIgnoreCase(name, "Expect") && web::EqualsIgnoreCase(value, "100-continue")) {
        // Answered here: the client's body is read only once the upstream is reached.
        expect_continue_ = client_version_ >= 11 && request_has_body_;
        continue;
      }
      // A line break would end the field early and inject another (a plugin key holding one).
      if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        // When several fields are invalid, the last one is named. Start fails the exchange before
        // any byte reaches the upstream.
        invalid_header_ = name;
      }
      request_.insert(name, value);
    }
    // A Host sent by the client passes unchanged. Without one, the host and port are used as
    // written in the upstream address.
    if (!in.headers.Has("Host")) request_.set(bhttp::field::host, target_.host_text);
    if (!upgrade_type_.empty()) {
      request_.set(bhttp::field::connection, "Upgrade");
      request_.set(bhttp::field::upgrade, upgrade_type_);
    }

    std::string forwarded_for;
    for (const std::string& prior : in.headers.Values("X-Forwarded-For")) {
      forwarded_for += prior + ", ";
    }
    forwarded_for += in.remote_address.empty() ? client_->RemoteAddress() : in.remote_address;
    request_.set("X-Forwarded-For", forwarded_for);

    // The body keeps the client's framing, the same length or chunked, and is passed on piece by
    // piece without being stored.
    if (const auto length = parser.content_length()) {
      request_.content_length(*length);
    } else if (parser.chunked()) {
      request_.chunked(true);
    }
  }

  // --- Reaching the upstream -------------------------------------------------------------------

  void acquire() {
    // A retry always opens a new connection, because another pooled one may be just as stale.
    if (!retried_) {
      if (auto socket = pool_.Take(key_)) {
        socket_ = std::move(socket);
        reused_ = true;
        sendHeader();
        return;
      }
    }
    reused_ = false;
    error_code ec;
    // A literal address skips the resolver and gives a single endpoint.
    const net::ip::address address = net::ip::make_address(target_.host, ec);
    if (!ec) {
      connect({tcp::endpoint(address, target_.port)}, 0, {});
      return;
    }
    resolver_.async_resolve(
        target_.host, std::to_string(target_.port), tcp::resolver::numeric_service,
        bound([self = shared_from_this()](error_code resolve_ec, tcp::resolver::results_type found) {
          if (resolve_ec) {
            self->fail("dial tcp: lookup " + self->target_.host + ": " + resolve_ec.message());
            return;
          }
          std::vector<tcp::endpoint> endpoints;
          for (const auto& entry : found) endpoints.push_back(entry.endpoint());
          self->connect(std::move(endpoints), 0, {});
        }));
  }

  // Tries the endpoints in turn; the last failure is the one reported.
  void connect(std::vector<tcp::endpoint> endpoints, std::size_t index, error_code last) {
    // When every endpoint fails, the error of the last one is reported. An empty list reports "no
    // address".
    if (index >= endpoints.size()) {
      fail("dial tcp " + key_ + ": " + (last ? last.message() : std::string("no address")));
      return;
    }
    const tcp::endpoint endpoint = endpoints[index];
    // Each attempt gets a new socket bound to the strand, and the one that failed is dropped.
    socket_ = std::make_unique<tcp::socket>(strand_);
    error_code ec;
    socket_->open(endpoint.protocol(), ec);
    if (ec) {
      connect(std::move(endpoints), index + 1, ec);
      return;
    }
    // Only sockets opened here are marked. Pooled sockets were marked when they were first opened
    // here.
    markNotInheritable(*socket_);
    socket_->async_connect(endpoint, bound([self = shared_from_this(),
                                            endpoints = std::move(endpoints),
                                            index](error_code connect_ec) mutable {
      if (connect_ec) {
        self->connect(std::move(endpoints), index + 1, connect_ec);
        return;
      }
      self->sendHeader();
    }));
  }

  // --- The request -----------------------------------------------------------------------------

  void sendHeader() {
    // An empty buffer with more set makes the serializer stop after the header with need_buffer.
    // The same serializer then writes the body pieces.
    request_.body().data = nullptr;
    request_.body().size = 0;
    request_.body().more = request_has_body_;
    // Emplaced again on every send, so a retry writes the header from the start.
    request_writer_.emplace(request_);
    bhttp::async_write(*socket_, *request_writer_,
                       bound([self = shared_from_this()](error_code ec, std::size_t) {
                         self->onHeaderSent(ec);
                       }));
  }

  void onHeaderSent(error_code ec) {
    // need_buffer is the serializer asking for the next piece, not a failure.
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      upstreamFailed("write", ec);
      return;
    }
    if (!request_has_body_) {
      readAnswerHeader();
      return;
    }
    if (!expect_continue_) {
      readBody();
      return;
    }
    // The client gets 100 Continue only once the upstream has taken the header. A request that
    // cannot be forwarded therefore never has its body read.
    expect_continue_ = false;
    net::async_write(client_->Stream(), net::buffer(kContinue.data(), kContinue.size()),
                     bound([self = shared_from_this()](error_code write_ec, std::size_t) {
                       if (write_ec) {
                         self->abandon();
                         return;
                       }
                       self->readBody();
                     }));
  }

  void readBody() {
    http::RequestParser& parser = client_->Parser();
    // After the read, body().size is the room left. Reading 1000 bytes leaves 64536, so got is
    // 65536 - 64536 = 1000.
    parser.get().body().data = to_upstream_piece_.get();
    parser.get().body().size = kPieceSize;
    bhttp::async_read_some(client_->Stream(), client_->Buffer(), parser,
                           bound([self = shared_from_this()](error_code ec, std::size_t) {
                             self->onBodyRead(ec);
                           }));
  }

  void onBodyRead(error_code ec) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      abandon();  // the client is gone or sent a broken body: nobody is left to answer
      return;
    }
    http::RequestParser& parser = client_->Parser();
    const std::size_t got = kPieceSize - parser.get().body().size;
    // A read that produced only framing, such as a chunk header, and did not end the body is
    // followed by another read instead of an empty write.
    if (got == 0 && !parser.is_done()) {
      readBody();
      return;
    }
    request_.body().data = got > 0 ? to_upstream_piece_.get() : nullptr;
    request_.body().size = got;
    // The final write with more cleared lets the serializer close the framing, for example with
    // the last chunk.
    request_.body().more = !parser.is_done();
    bhttp::async_write(*socket_, *request_writer_,
                       bound([self = shared_from_this()](error_code write_ec, std::size_t) {
                         self->onBodySent(write_ec);
                       }));
  }

  void onBodySent(error_code ec) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      upstreamFailed("write", ec);
      return;
    }
    if (client_->Parser().is_done()) {
      readAnswerHeader();
    } else {
      readBody();
    }
  }

  // --- The answer ------------------------------------------------------------------------------

  void readAnswerHeader() {
    // A new parser for every header, so that after an interim 1xx answer the real one is parsed
    // from a clean state.
    answer_parser_.emplace();
    answer_parser_->body_limit(boost::none);
    answer_parser_->header_limit(kMaxAnswerHeaderBytes);
    // The answer to HEAD may carry Content-Length but has no body; skip keeps the parser from
    // waiting for one.
    if (method_ == "HEAD") answer_parser_->skip(true);
    bhttp::async_read_header(*socket_, upstream_buffer_, *answer_parser_,
                             bound([self = shared_from_this()](error_code ec, std::size_t) {
                               self->onAnswerHeader(ec);
                             }));
  }

  // A reused connection may have been closed by the upstream just as it was taken from the pool:
  // a request that can be sent again, and has had no answer byte, goes once more on a new one.
  bool mayRetry() const {
    // A GET on a pooled connection whose first read fails before any byte is sent again once on a
    // new connection. A POST, or a second failure, gives 502.
    return reused_ && !retried_ && !request_has_body_ && isIdempotent(method_) &&
           !answer_begun_ && upstream_buffer_.size() == 0;
  }

  void onAnswerHeader(error_code ec) {
    if (ec) {
      upstreamFailed("read", ec);
      return;
    }
    // Set before the 1xx check, so a failure after an interim answer is never retried.
    answer_begun_ = true;
    const int status = answer_parser_->get().result_int();
    if (status == 101) {
      switchProtocols();
      return;
    }
    if (status / 100 == 1) {  // interim answers (100, 103) are not passed on
      readAnswerHeader();
      return;
    }
    sendAnswerHeader();
  }

  void sendAnswerHeader() {
    const auto& in = answer_parser_->get();
    // Headers from earlier request steps come first, then the upstream's fields without the
    // hop-by-hop ones. An upstream Content-Length is copied and keeps framing the body unchanged.
    answer_.version(client_version_);
    answer_.result(in.result_int());
    answer_.reason(in.reason());
    for (const auto& [name, value] : answer_headers_.All()) answer_.insert(name, value);
    const std::vector<std::string> tokens =
        connectionTokens(fieldValues(in, bhttp::field::connection));
    for (const auto& field : in) {
      if (!isHopByHop(field.name_string(), tokens)) {
        answer_.insert(field.name_string(), field.value());
      }
    }
    const bool has_body = !answer_parser_->is_done();
    // Without a body the upstream connection is released at once, before the header is written to
    // the client.
    if (!has_body) releaseUpstream();
    bool framed = true;
    // An upstream answer without Content-Length goes to a 1.1 client re-chunked. A 1.0 client gets
    // the bytes as they come, and its connection is closed afterwards.
    if (has_body && !answer_parser_->content_length()) {
      if (client_version_ >= 11) {
        answer_.chunked(true);
      } else {
        framed = false;  // an HTTP/1.0 client reads to the end of the connection
      }
    }
    keep_client_ = client_keep_alive_ && framed;
    answer_.keep_alive(keep_client_);
    answer_.body().data = nullptr;
    answer_.body().size = 0;
    answer_.body().more = has_body;
    // Same pattern as the request: the header is written alone, and readAnswerBody feeds the
    // pieces.
    answer_writer_.emplace(answer_);
    bhttp::async_write(client_->Stream(), *answer_writer_,
                       bound([self = shared_from_this()](error_code ec, std::size_t) {
                         self->onAnswerSent(ec);
                       }));
  }

  void readAnswerBody() {
    auto& body = answer_parser_->get().body();
    body.data = to_client_piece_.get();
    body.size = kPieceSize;
    bhttp::async_read_some(*socket_, upstream_buffer_, *answer_parser_,
                           bound([self = shared_from_this()](error_code ec, std::size_t) {
                             self->onAnswerBodyRead(ec);
                           }));
  }

  void onAnswerBodyRead(error_code ec) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      abandon();  // the answer has begun: the client can only see it cut short
      return;
    }
    // got is counted the same way as in onBodyRead: the piece size minus the room left.
    const std::size_t got = kPieceSize - answer_parser_->get().body().size;
    if (got == 0 && !answer_parser_->is_done()) {
      readAnswerBody();
      return;
    }
    if (answer_parser_->is_done()) releaseUpstream();
    answer_.body().data = got > 0 ? to_client_piece_.get() : nullptr;
    answer_.body().size = got;
    answer_.body().more = !answer_parser_->is_done();
    bhttp::async_write(client_->Stream(), *answer_writer_,
                       bound([self = shared_from_this()](error_code write_ec, std::size_t) {
                         self->onAnswerSent(write_ec);
                       }));
  }

  void onAnswerSent(error_code ec) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) {
      abandon();
      return;
    }
    // Reads and writes alternate, so at most one piece per direction is held at a time.
    if (!answer_parser_->is_done()) {
      readAnswerBody();
      return;
    }
    // keep_client_ tells the connection whether to serve another request or close.
    client_->Finish(keep_client_);
  }

  // The answer has been read whole: the upstream connection serves the next request while the
  // last piece still goes to the client.
  void releaseUpstream() {
    // The pool takes the connection only when the upstream allows keep-alive and no extra bytes
    // are buffered. Leftover bytes would belong to no request.
    if (answer_parser_->keep_alive() && upstream_buffer_.size() == 0) {
      pool_.Give(key_, std::move(socket_));
    } else {
      closeUpstream();
    }
  }

  // --- Upgrades --------------------------------------------------------------------------------

  void switchProtocols() {
    const auto& in = answer_parser_->get();
    const std::string offered(in[bhttp::field::upgrade]);
    // A client that asked for "websocket" and an upstream offering "h2c" give 502, as does a 101
    // sent without any requested switch.
    if (upgrade_type_.empty() || !web::EqualsIgnoreCase(offered, upgrade_type_)) {
      fail("backend tried to switch protocol \"" + offered + "\" when \"" + upgrade_type_ +
           "\" was requested");
      return;
    }
    switching_.version(client_version_);
    switching_.result(bhttp::status::switching_protocols);
    switching_.reason(in.reason());
    for (const auto& [name, value] : answer_headers_.All()) switching_.insert(name, value);
    // All upstream fields are copied here, Connection and Upgrade included, because the client
    // needs them to accept the switch.
    for (const auto& field : in) switching_.insert(field.name_string(), field.value());
    bhttp::async_write(client_->Stream(), switching_,
                       bound([self = shared_from_this()](error_code ec, std::size_t) {
                         if (ec) {
                           self->abandon();
                           return;
                         }
                         self->startRelay();
                       }));
  }

  // Bytes that arrived behind either header belong to the new protocol and go first.
  void startRelay() {
    // The client's buffer may hold bytes sent after its request header. upstream_buffer_ may hold
    // bytes that followed the 101 header.
    beast::flat_buffer& early_from_client = client_->Buffer();
    // Both early writes are in flight at once. Each direction's relay starts when its own write
    // completes, even a write of zero bytes.
    net::async_write(*socket_, early_from_client.data(),
                     bound([self = shared_from_this()](error_code ec, std::size_t n) {
                       self->client_->Buffer().consume(n);
                       if (ec) {
                         self->relayFailed();
                         self->relayEnded();
                         return;
                       }
                       self->relayToUpstream();
                     }));
    net::async_write(client_->Stream(), upstream_buffer_.data(),
                     bound([self = shared_from_this()](error_code ec, std::size_t n) {
                       self->upstream_buffer_.consume(n);
                       if (ec) {
                         self->relayFailed();
                         self->relayEnded();
                         return;
                       }
                       self->relayToClient();
                     }));
  }

  void relayToUpstream() {
    // Set by the other direction's failure: this direction stops and counts itself as ended.
    if (relay_failed_) {
      relayEnded();
      return;
    }
    client_->Stream().async_read_some(
        net::buffer(to_upstream_piece_.get(), kPieceSize),
        bound([self = shared_from_this()](error_code ec, std::size_t n) {
          if (ec) {
            // When the client stops sending, the upstream's sending side is shut down. The
            // upstream sees the end of input but can still answer.
            self->sourceEnded(ec, [&] {
              error_code ignored;
              self->socket_->shutdown(tcp::socket::shutdown_send, ignored);
            });
            return;
          }
          net::async_write(*self->socket_, net::buffer(self->to_upstream_piece_.get(), n),
                           self->bound([self](error_code write_ec, std::size_t) {
                             if (write_ec) {
                               self->relayFailed();
                               self->relayEnded();
                               return;
                             }
                             self->relayToUpstream();
                           }));
        }));
  }

  void relayToClient() {
    if (relay_failed_) {
      relayEnded();
      return;
    }
    socket_->async_read_some(
        net::buffer(to_client_piece_.get(), kPieceSize),
        bound([self = shared_from_this()](error_code ec, std::size_t n) {
          if (ec) {
            self->sourceEnded(ec, [&] {
              error_code ignored;
              self->client_->Stream().socket().shutdown(tcp::socket::shutdown_send, ignored);
            });
            return;
          }
          net::async_write(self->client_->Stream(), net::buffer(self->to_client_piece_.get(), n),
                           self->bound([self](error_code write_ec, std::size_t) {
                             if (write_ec) {
                               self->relayFailed();
                               self->relayEnded();
                               return;
                             }
                             self->relayToClient();
                           }));
        }));
  }

  // One side finished sending: an orderly end is passed on as a half close, so that the other
  // direction can still finish; anything else ends both.
  template <class HalfClose>
  void sourceEnded(error_code ec, HalfClose&& half_close) {
    // An end of stream that comes after a failure counts as a failure, and no half close is made.
    if (ec == net::error::eof && !relay_failed_) {
      half_close();
    } else {
      relayFailed();
    }
    relayEnded();
  }

  void relayFailed() {
    if (relay_failed_) return;
    relay_failed_ = true;
    error_code ignored;
    // Cancelling both sides makes pending operations of the other direction complete with an
    // error, so its handler also reaches relayEnded.
    socket_->cancel(ignored);
    client_->Stream().cancel();
  }

  void relayEnded() {
    // relay_directions_ starts at 2, so only the second direction to end closes both sides. The
    // client connection is not reused, because it no longer speaks HTTP.
    if (--relay_directions_ > 0) return;
    closeUpstream();
    client_->Finish(false);
  }

  // --- Failures --------------------------------------------------------------------------------

  void upstreamFailed(std::string_view operation, error_code ec) {
    if (mayRetry()) {
      // retried_ makes acquire skip the pool and mayRetry refuse, so a request is sent at most
      // twice.
      retried_ = true;
      closeUpstream();
      // Bytes and parser state from the dead connection must not leak into the new answer.
      upstream_buffer_.clear();
      answer_parser_.reset();
      // Reset because sendHeader emplaces a new serializer for the new connection.
      request_writer_.reset();
      acquire();
      return;
    }
    fail(std::string(operation) + " tcp " + key_ + ": " + ec.message());
  }

  // The upstream could not be reached or gave no answer header: 502 with an empty body.
  void fail(const std::string& text) {
    PlainPrint("http: proxy error: " + text);
    closeUpstream();
    web::Response response;
    response.status = 502;
    // The 502 keeps the headers from earlier steps, like every answer of our own.
    response.headers = answer_headers_;
    client_->Reply(std::move(response));
  }

  // Ends the exchange without an answer, or with one cut short.
  void abandon() {
    closeUpstream();
    client_->Finish(false);
  }

  void closeUpstream() {
    // socket_ is null when no connection was attempted, for example on an invalid header. Closing
    // does not reset the pointer.
    if (!socket_) return;
    error_code ignored;
    socket_->close(ignored);
  }

  Upstream target_;
  // "host:port", the key under which pooled connections are kept and looked up.
  std::string key_;
  std::shared_ptr<http::Connection> client_;
  UpstreamPool& pool_;
  net::strand<net::any_io_executor> strand_;
  tcp::resolver resolver_;
  web::Headers answer_headers_;  // set by earlier request steps; lead every answer

  std::string method_;
  unsigned client_version_ = 11;
  bool client_keep_alive_ = false;
  bool request_has_body_ = false;
  bool expect_continue_ = false;
  std::string upgrade_type_;  // the protocol that the client asked to switch to, if any
  std::string invalid_header_;  // a field that cannot be sent as it is: the exchange fails

  std::unique_ptr<tcp::socket> socket_;
  bool reused_ = false;
  bool retried_ = false;
  bool answer_begun_ = false;  // an answer header (an interim one included) has arrived
  // Holds bytes read from the upstream beyond what the answer parser consumed. It is checked
  // before pooling and before a retry.
  beast::flat_buffer upstream_buffer_;

  bhttp::request<bhttp::buffer_body> request_;
  std::optional<bhttp::request_serializer<bhttp::buffer_body>> request_writer_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> answer_parser_;
  bhttp::response<bhttp::buffer_body> answer_;
  std::optional<bhttp::response_serializer<bhttp::buffer_body>> answer_writer_;
  bool keep_client_ = false;
  bhttp::response<bhttp::empty_body> switching_;

  std::unique_ptr<char[]> to_upstream_piece_;
  std::unique_ptr<char[]> to_client_piece_;
  bool relay_failed_ = false;
  // The relay directions still running; relayEnded finishes the exchange when it reaches 0.
  int relay_directions_ = 2;
};

}  // namespace

std::string Upstream::Key() const { return host + ":" + std::to_string(port); }

Result<Upstream> ParseUpstream(std::string_view address) {
  const auto parsed = boost::urls::parse_uri(address);
  if (!parsed) {
    return Error("parse \"" + std::string(address) + "\": " + parsed.error().message());
  }
  const boost::urls::url_view& url = *parsed;
  // Only plain http with a non-empty host is accepted, so an https address is refused.
  if (url.scheme() != "http" || !url.has_authority() || url.encoded_host().empty()) {
    return Error("parse \"" + std::string(address) + "\": not an http address with a host");
  }
  // Behind an authority the path is empty or starts with "/"; Boost.URL 1.81 takes the "abc" of
  // "host:abc" for a path instead of refusing the port.
  if (!url.encoded_path().empty() && url.encoded_path().front() != '/') {
    return Error("parse \"" + std::string(address) + "\": invalid port after host");
  }
  Upstream upstream;
  upstream.host = url.host_address();
  // host_text keeps the host and port as written and is used for a missing Host header; host is
  // the address used to connect.
  upstream.host_text = std::string(url.encoded_host_and_port());
  upstream.base_path = url.path();
  const std::string_view port = url.port();
  if (!port.empty()) {
    unsigned value = 0;
    // from_chars accepts no sign or trailing characters: ":8820" gives 8820, while ":70000" and
    // ":8a" fail.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) {
      return Error("parse \"" + std::string(address) + "\": invalid port \":" +
                   std::string(port) + "\"");
    }
    upstream.port = static_cast<std::uint16_t>(value);
  }
  return upstream;
}

void ReverseProxy::Serve(web::Context& context, http::Connection& connection,
                         std::string_view path) const {
  // The Exchange keeps a shared_ptr to the connection, so the connection must be owned by one. Its
  // pending handlers keep it alive after Serve returns.
  std::make_shared<Exchange>(upstream_, connection.shared_from_this(), context, path)
      ->Start();
}

}  // namespace mm::proxy
