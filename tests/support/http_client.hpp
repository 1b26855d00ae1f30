// A small blocking HTTP/1.1 and WebSocket client over loopback TCP for tests and benchmarks that
// talk to a running manager: one request per connection, every wait bounded.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace mm::test {

struct HttpAnswer {
  int status = 0;  // 0: no answer (refused, timed out, malformed)
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

struct HttpCall {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

HttpAnswer Fetch(std::uint16_t port, const HttpCall& call,
                 std::chrono::milliseconds limit = std::chrono::seconds(30));

// A multipart/form-data body with one file field; gives the body and sets `content_type`.
std::string MultipartFile(const std::string& field, const std::string& filename,
                          const std::string& content, std::string& content_type);

// A WebSocket client: the handshake, then text frames as they come.
class WebSocketClient {
 public:
  // Connects and upgrades `target`; connected() tells whether the server answered 101.
  WebSocketClient(std::uint16_t port, const std::string& target);
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  bool connected() const { return connected_; }
  int handshake_status() const { return handshake_status_; }
  // The next text or binary message, or nullopt on close, error or time-out.
  std::optional<std::string> Next(std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  bool readExact(std::size_t count, std::string& out, std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  bool connected_ = false;
  int handshake_status_ = 0;
  std::string pending_;
};

// True once something accepts connections on the port.
bool PortOpen(std::uint16_t port);

}  // namespace mm::test
