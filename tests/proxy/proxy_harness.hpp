// Loopback fixtures for the proxy tests: fronts that hand requests over to the proxy handlers (a
// minimal one of the test's own and the real HTTP server), scripted upstream servers and a
// blocking client.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "http/connection.hpp"
#include "http/server.hpp"
#include "web/cors.hpp"
#include "web/http_types.hpp"
#include "web/router.hpp"

namespace mm::proxy::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Each "%" followed by two hex digits becomes one byte, and anything else is copied as it is. For
// example, "a%20b" gives "a b", while "%2" and "%zz" stay unchanged. A "+" is not turned into a
// space.
inline std::string percentDecode(std::string_view text) {
  // Gives -1 for a character that is not a hex digit, so the test below can reject the escape.
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bounds test needs both digits inside the text, so a "%" among the last two characters is
    // copied literally.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      // For example, "%3F" gives 3 * 16 + 15 = 63.
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      // Skips the two digits; the loop's ++i then moves past the second one.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A route of a front: requests whose path starts with `prefix` + "/" go to `handler`, with the
// rest of the path (from that "/") as "apiPath".
struct ProxyRoute {
  // Has no trailing "/": the match appends one, so "/movrik" takes "/movrik/x" but not "/movrikx"
  // or a bare "/movrik".
  std::string prefix;
  web::ConnectionHandler handler;
};

// Something that accepts client connections and hands requests to proxy routes.
class Front {
 public:
  virtual ~Front() = default;
  // The loopback port the system chose when the front bound port 0.
  virtual std::uint16_t Port() const = 0;
};

// The connection hand-over as the HTTP server performs it, and no more: header read, Context
// filled, a stand-in for the cross-origin step, the handler called; Reply and Finish go on.
class MiniConnection final : public http::Connection {
 public:
  // Only holds a reference to the routes. They belong to MiniFront, whose routes_ is declared
  // before its io_context, so the routes outlive the io_context and every handler it still holds.
  MiniConnection(tcp::socket socket, const std::vector<ProxyRoute>& routes)
      : stream_(std::move(socket)), routes_(routes) {}

  // The object must already be owned by a shared_ptr, because readHeader takes a shared pointer to
  // it.
  void Start() { readHeader(); }

  beast::tcp_stream& Stream() override { return stream_; }
  beast::flat_buffer& Buffer() override { return buffer_; }
  // Valid only after readHeader has emplaced a parser for the current request.
  http::RequestParser& Parser() override { return *parser_; }
  std::string RemoteAddress() const override { return "127.0.0.1"; }

  // Dispatched onto the stream's executor (the connection's strand), so a handler may call Reply
  // from any thread.
  void Reply(web::Response response) override {
    net::dispatch(stream_.get_executor(), [self = self(), response = std::move(response)] {
      // Heap-held so the message outlives the asynchronous write; the completion lambda keeps it
      // alive.
      auto answer = std::make_shared<bhttp::response<bhttp::string_body>>();
      answer->result(response.status);
      // Mirrors the request's version, so an HTTP/1.0 request gets an HTTP/1.0 answer.
      answer->version(self->parser_->get().version());
      for (const auto& [name, value] : response.headers.All()) answer->insert(name, value);
      answer->body() = response.body;
      // Sets Content-Length from the body.
      answer->prepare_payload();
      // An unread body cannot be skipped: the connection ends with this answer.
      const bool keep = self->parser_->keep_alive() && self->parser_->is_done();
      answer->keep_alive(keep);
      bhttp::async_write(self->stream_, *answer,
                         [self, answer, keep](beast::error_code ec, std::size_t) {
                           // A failed write closes the connection even if keep-alive was allowed.
                           self->next(keep && !ec);
                         });
    });
  }

  // For handlers that wrote the answer themselves. Keep-alive holds only if the parser has read
  // the whole request body, because leftover body bytes would be taken for the next header.
  void Finish(bool keep_alive) override {
    net::dispatch(stream_.get_executor(), [self = self(), keep_alive] {
      self->next(keep_alive && self->parser_->is_done());
    });
  }

 private:
  // Casts the pointer from shared_from_this() to MiniConnection so the lambdas can reach its
  // private members.
  std::shared_ptr<MiniConnection> self() {
    return std::static_pointer_cast<MiniConnection>(shared_from_this());
  }

  // With keep-alive, buffer_ keeps any bytes already read past the last request, and they start
  // the next header. Otherwise both directions are shut down and the socket closed.
  void next(bool keep_alive) {
    if (keep_alive) {
      readHeader();
      return;
    }
    // Shutdown can fail if the peer is already gone; the error is dropped and the close goes
    // ahead.
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  void readHeader() {
    // A beast parser handles one message, so each request gets a new one; emplace destroys the
    // previous parser.
    parser_.emplace();
    // No cap on body size, so arbitrarily large bodies can stream through.
    parser_->body_limit(boost::none);
    // Reads the header only; the handler reads the body itself through Stream(), Buffer() and
    // Parser().
    bhttp::async_read_header(stream_, buffer_, *parser_,
                             [self = self()](beast::error_code ec, std::size_t) {
                               // On an error (peer closed or malformed header) nothing is
                               // scheduled, so the last shared pointer goes and the connection is
                               // destroyed.
                               if (!ec) self->dispatchRequest();
                             });
  }

  void dispatchRequest() {
    const auto& header = parser_->get();
    // A fresh Context per request. It replaces and frees the one the previous handler used.
    context_ = std::make_unique<web::Context>();
    web::Request& request = context_->request;
    request.method = std::string(header.method_string());
    request.target = std::string(header.target());
    // Splits at the first "?". For "/movrik/a%20b/c%3Fd?q=%20&r" the path becomes "/movrik/a
    // b/c?d" and raw_query stays "q=%20&r", still encoded.
    const auto question = request.target.find('?');
    // With no "?", substr(0, npos) takes the whole target.
    request.path = percentDecode(std::string_view(request.target).substr(0, question));
    if (question != std::string::npos) request.raw_query = request.target.substr(question + 1);
    for (const auto& field : header) {
      request.headers.Add(std::string(field.name_string()), std::string(field.value()));
    }
    request.remote_address = RemoteAddress();
    // Set before the handler runs, so it appears on every answer, including the 404 below.
    context_->response.headers.Set("Access-Control-Allow-Origin", "*");
    for (const ProxyRoute& route : routes_) {
      // rfind at position 0 is a starts-with test. Routes are tried in order and the first match
      // wins.
      if (request.path.rfind(route.prefix + "/", 0) == 0) {
        // Keeps the leading "/": with prefix "/movrik", the path "/movrik/api/x" gives "/api/x".
        request.params["apiPath"] = request.path.substr(route.prefix.size());
        route.handler(*context_, *this);
        return;
      }
    }
    // No route matched: a bare 404 through the normal reply path.
    Reply(web::Response{404});
  }

  beast::tcp_stream stream_;
  // Persists across requests on the connection, holding bytes read ahead of the current message.
  beast::flat_buffer buffer_;
  std::optional<http::RequestParser> parser_;
  // Owned here so the references the handler receives stay valid until the next request replaces
  // it.
  std::unique_ptr<web::Context> context_;
  const std::vector<ProxyRoute>& routes_;
};

class MiniFront final : public Front {
 public:
  // Two threads by default, so different connections' handlers run in parallel.
  explicit MiniFront(std::vector<ProxyRoute> routes, int threads = 2)
      : routes_(std::move(routes)),
        work_(net::make_work_guard(ioc_)),
        acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    // The first accept is queued before any thread runs the io_context.
    accept();
    for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }
  ~MiniFront() override {
    // Stopping before the join makes each run() return. Pending handlers, and the connections they
    // own, are destroyed with ioc_ afterwards.
    ioc_.stop();
    for (auto& thread : threads_) thread.join();
  }
  std::uint16_t Port() const override { return acceptor_.local_endpoint().port(); }

 private:
  void accept() {
    // Each accepted socket gets its own strand, so one connection's handlers never run at the same
    // time while separate connections do.
    acceptor_.async_accept(net::make_strand(ioc_), [this](beast::error_code ec, tcp::socket socket) {
      // An accept error (for example, after stop) ends the accept loop.
      if (ec) return;
      // Ownership passes to the shared pointers captured by the connection's pending handlers.
      std::make_shared<MiniConnection>(std::move(socket), routes_)->Start();
      accept();
    });
  }

  std::vector<ProxyRoute> routes_;
  net::io_context ioc_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  tcp::acceptor acceptor_;
  std::vector<std::thread> threads_;
};

// The product's HTTP server with the cross-origin step and the proxy routes as route groups.
class ServerFront final : public Front {
 public:
  explicit ServerFront(std::vector<ProxyRoute> routes) {
    // Registered before the groups, so the cross-origin step runs for every proxy route.
    router_.Use(web::CorsStep);
    for (ProxyRoute& route : routes) router_.Group(route.prefix).Any("/*apiPath", std::move(route.handler));
    http::ServerOptions options;
    options.address = "127.0.0.1";
    // Port 0 lets the system choose a free port.
    options.port = 0;
    // Upstream connections are pooled per network thread: with one, every client connection of
    // a test meets the same pool.
    options.network_threads = 1;
    // Discards the request log lines.
    options.request_log = [](std::string_view) {};
    // Built in place only once the router and options are ready.
    server_.emplace(router_, options);
    const Error error = server_->Start();
    // A start failure throws, which fails the test that builds the front.
    if (error) throw std::runtime_error(error.message());
  }
  // server_ is declared after router_, so the server is stopped and destroyed before the router it
  // was given.
  ~ServerFront() override { server_->Stop(); }
  std::uint16_t Port() const override { return server_->Port(); }

 private:
  web::Router router_;
  std::optional<http::HttpServer> server_;
};

enum class FrontKind { kMini, kServer };

// Any kind other than kServer gives the minimal front.
inline std::unique_ptr<Front> MakeFront(FrontKind kind, std::vector<ProxyRoute> routes) {
  if (kind == FrontKind::kServer) return std::make_unique<ServerFront>(std::move(routes));
  return std::make_unique<MiniFront>(std::move(routes));
}

inline std::string FrontName(FrontKind kind) { return kind == FrontKind::kServer ? "Server" : "Mini"; }
// googletest calls this to print the parameter in failure messages.
inline void PrintTo(FrontKind kind, std::ostream* out) { *out << FrontName(kind); }

// A request as an upstream server saw it.
struct Seen {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // Left empty by seenOf; the upstream session fills it.
  std::string body;

  // Matches names case-insensitively and keeps every occurrence in arrival order, so a header sent
  // twice shows up as two entries.
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> values;
    for (const auto& [key, value] : headers) {
      if (web::EqualsIgnoreCase(key, name)) values.push_back(value);
    }
    return values;
  }
  // Returns the first value, or an empty string; an absent header and an empty one look the same.
  std::string Header(std::string_view name) const {
    const auto values = Values(name);
    return values.empty() ? std::string() : values.front();
  }
};

// Shared between the upstream's thread, which adds, and the test thread, which reads. Every access
// holds the mutex, and reads return copies.
class Recorder {
 public:
  void Add(Seen seen) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(seen));
  }
  std::vector<Seen> All() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  Seen Last() const {
    std::lock_guard lock(mutex_);
    // Returns an empty Seen when nothing has arrived, so its target compares as "".
    return seen_.empty() ? Seen{} : seen_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// Copies the method, target and each header field of the parsed message, leaving the body to the
// caller.
template <class Parser>
Seen seenOf(const Parser& parser) {
  const auto& message = parser.get();
  Seen seen;
  seen.method = std::string(message.method_string());
  seen.target = std::string(message.target());
  for (const auto& field : message) {
    seen.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  return seen;
}

// An upstream server on 127.0.0.1 (any free port) running one coroutine per accepted connection.
class LoopbackServer {
 public:
  using Session = std::function<net::awaitable<void>(tcp::socket)>;

  explicit LoopbackServer(Session session)
      : session_(std::move(session)), acceptor_(ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    // The accept coroutine is queued before the thread starts running the io_context.
    net::co_spawn(ioc_, accept(), net::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~LoopbackServer() {
    // Stops the loop and joins; sessions still suspended are destroyed with ioc_.
    ioc_.stop();
    thread_.join();
  }
  std::uint16_t Port() const { return port_; }
  std::string Address() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Counts accepted TCP connections, so tests can tell a reused upstream connection from a new
  // one.
  int Connections() const { return connections_.load(); }

 private:
  net::awaitable<void> accept() {
    for (;;) {
      // use_awaitable throws on an accept error, which ends this detached coroutine and so the
      // accepting.
      tcp::socket socket = co_await acceptor_.async_accept(net::use_awaitable);
      // Counted as soon as a connection is accepted, before its session runs.
      ++connections_;
      // Each connection gets its own coroutine; all of them share the single thread.
      net::co_spawn(ioc_, session_(std::move(socket)), net::detached);
    }
  }

  Session session_;
  net::io_context ioc_;
  tcp::acceptor acceptor_;
  // Must stay declared after acceptor_, since it is initialised from the already bound acceptor.
  std::uint16_t port_ = acceptor_.local_endpoint().port();
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// A blocking HTTP client on one connection.
class Client {
 public:
  // The io_context is never run: only blocking calls are made on this socket.
  explicit Client(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }

  bhttp::response<bhttp::string_body> Send(bhttp::request<bhttp::string_body> request) {
    // Host is required in HTTP/1.1, so a fixed one is added unless the test set its own.
    if (request.count(bhttp::field::host) == 0) request.set(bhttp::field::host, "front.test");
    // Sets the body framing headers to match the body.
    request.prepare_payload();
    bhttp::write(socket_, request);
    // An answer to HEAD carries Content-Length but no body; skip keeps the parser from waiting for
    // one.
    return Read(request.method() == bhttp::verb::head);
  }

  // Reads one whole response. Bytes after it stay in buffer_ for the next Read, which can also be
  // called alone, for example to take an interim 100 answer.
  bhttp::response<bhttp::string_body> Read(bool head = false) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head);
    bhttp::read(socket_, buffer_, parser);
    return parser.release();
  }

  // True when the server has closed the connection (the next read finds its end).
  bool Closed() {
    beast::error_code ec;
    char byte;
    // Bytes already buffered show the connection still delivered data, so the socket is not
    // touched.
    if (buffer_.size() > 0) return false;
    // Blocks until a byte or the end arrives. End of stream or a reset counts as closed; a byte or
    // any other error does not.
    socket_.read_some(net::buffer(&byte, 1), ec);
    return ec == net::error::eof || ec == net::error::connection_reset;
  }

  tcp::socket& Socket() { return socket_; }
  beast::flat_buffer& Buffer() { return buffer_; }

 private:
  net::io_context ioc_;
  tcp::socket socket_;
  beast::flat_buffer buffer_;
};

inline bhttp::request<bhttp::string_body> MakeRequest(bhttp::verb method, std::string target,
                                                      std::string body = {}) {
  // Version 11 is HTTP/1.1.
  bhttp::request<bhttp::string_body> request(method, target, 11);
  request.body() = std::move(body);
  return request;
}

// A closed port: bound once, then released.
inline std::uint16_t ClosedPort() {
  net::io_context ioc;
  tcp::acceptor acceptor(ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  // The acceptor closes on return, so connections to this port are refused until something binds
  // it again.
  return acceptor.local_endpoint().port();
}

}  // namespace mm::proxy::test
