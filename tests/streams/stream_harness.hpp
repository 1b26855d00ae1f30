// What the stream tests share: the product's HTTP server on 127.0.0.1 (any free port) with the
// handlers under test, a WebSocket client whose every wait has a deadline, a plain HTTP client,
// and a recorder of the global logger's entries.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "http/server.hpp"
#include "logging/logger.hpp"
#include "web/router.hpp"

namespace mm::streams::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

// Generous: waits poll and end as soon as what they wait for is there.
inline constexpr std::chrono::milliseconds kDeadline = 15s;

// Polls `done` until it holds or the deadline passes; gives its last value.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = kDeadline) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct LoggedLine {
  logging::Level level = logging::Level::kInfo;
  std::string message;
  std::map<std::string, std::string> fields;
};

class LogRecorder final : public logging::Logger {
 public:
  bool Enabled(logging::Level) const override { return true; }
  void Write(const logging::Entry& entry) override {
    LoggedLine line{entry.level, std::string(entry.message), {}};
    for (const auto& field : *entry.fields) line.fields[field.key] = field.value;
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::vector<LoggedLine> Lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // The entries whose message starts with `prefix`.
  std::vector<LoggedLine> Starting(std::string_view prefix) const {
    std::vector<LoggedLine> found;
    for (auto& line : Lines()) {
      if (std::string_view(line.message).substr(0, prefix.size()) == prefix) found.push_back(line);
    }
    return found;
  }
  // Index of the first entry whose message starts with `prefix`, or -1.
  int IndexOf(std::string_view prefix) const {
    const auto lines = Lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (std::string_view(lines[i].message).substr(0, prefix.size()) == prefix) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<LoggedLine> lines_;
};

// The process-wide recorder, installed once and never replaced: network threads may log at any
// moment.
inline LogRecorder& Logs() {
  static const std::shared_ptr<LogRecorder> recorder = [] {
    auto installed = std::make_shared<LogRecorder>();
    logging::SetGlobal(installed);
    return installed;
  }();
  return *recorder;
}

// The product's HTTP server with GET routes taken over by connection handlers.
class StreamServer {
 public:
  explicit StreamServer(const std::vector<std::pair<std::string, web::ConnectionHandler>>& routes) {
    for (const auto& [path, handler] : routes) router_.Root().HandleConnection("GET", path, handler);
    http::ServerOptions options;
    options.address = "127.0.0.1";
    options.port = 0;
    options.request_log = [](std::string_view) {};
    server_ = std::make_unique<http::HttpServer>(router_, options);
    const Error started = server_->Start();
    EXPECT_FALSE(started) << started.message();
  }
  std::uint16_t Port() const { return server_->Port(); }

 private:
  web::Router router_;
  std::unique_ptr<http::HttpServer> server_;
};

// A WebSocket client on its own io_context; every operation gives up at its deadline.
class WsClient {
 public:
  WsClient(std::uint16_t port, const std::string& target) {
    if (!run([&](auto done) {
          beast::get_lowest_layer(ws_).async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port),
                                                     [done](beast::error_code ec) { done(ec); });
        })) {
      return;
    }
    connected_ = run([&](auto done) {
      ws_.async_handshake("127.0.0.1:" + std::to_string(port), target, [done](beast::error_code ec) { done(ec); });
    });
  }

  bool connected() const { return connected_; }
  const std::string& error() const { return error_; }

  // The next message, or nothing when the connection ended or none came in time (see error()).
  std::optional<std::string> Read(std::chrono::milliseconds limit = kDeadline) {
    buffer_.clear();
    if (!run([&](auto done) { ws_.async_read(buffer_, [done](beast::error_code ec, std::size_t) { done(ec); }); },
             limit)) {
      return std::nullopt;
    }
    return beast::buffers_to_string(buffer_.data());
  }

  bool Write(std::string_view message, bool binary = false) {
    ws_.binary(binary);
    return run([&](auto done) {
      ws_.async_write(net::buffer(message.data(), message.size()),
                      [done](beast::error_code ec, std::size_t) { done(ec); });
    });
  }

  // Sends a close frame with `code` and waits for the server's; gives the code it carried.
  std::optional<std::uint16_t> Close(std::uint16_t code) {
    if (!run([&](auto done) {
          ws_.async_close(websocket::close_reason(code), [done](beast::error_code ec) { done(ec); });
        })) {
      return std::nullopt;
    }
    return ws_.reason().code;
  }

  // Ends the TCP connection without a close frame.
  void Drop() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // Shrinks the socket's receive buffer (a client that reads slowly fills up sooner).
  void SetReceiveBuffer(int bytes) {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(net::socket_base::receive_buffer_size(bytes), ignored);
  }

 private:
  template <class Start>
  bool run(Start start, std::chrono::milliseconds limit = kDeadline) {
    bool done = false;
    beast::error_code result;
    start([&done, &result](beast::error_code ec) {
      done = true;
      result = ec;
    });
    ioc_.restart();
    ioc_.run_for(limit);
    if (!done) {
      beast::get_lowest_layer(ws_).cancel();
      ioc_.restart();
      ioc_.run();
      error_ = "timed out";
      return false;
    }
    if (result) {
      error_ = result.message();
      return false;
    }
    return true;
  }

  net::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_{ioc_};
  beast::flat_buffer buffer_;
  bool connected_ = false;
  std::string error_;
};

// One plain HTTP/1.1 GET with the given extra header fields; nothing when no answer came.
inline std::optional<bhttp::response<bhttp::string_body>> HttpGet(
    std::uint16_t port, const std::string& target, const std::vector<std::pair<std::string, std::string>>& fields = {}) {
  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  std::optional<bhttp::response<bhttp::string_body>> answer;
  bhttp::request<bhttp::string_body> request(bhttp::verb::get, target, 11);
  request.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [name, value] : fields) request.set(name, value);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> response;
  stream.expires_after(kDeadline);
  stream.async_connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), [&](beast::error_code ec) {
    if (ec) return;
    bhttp::async_write(stream, request, [&](beast::error_code write_ec, std::size_t) {
      if (write_ec) return;
      bhttp::async_read(stream, buffer, response, [&](beast::error_code read_ec, std::size_t) {
        if (!read_ec) answer = std::move(response);
      });
    });
  });
  ioc.run();
  return answer;
}

}  // namespace mm::streams::test
