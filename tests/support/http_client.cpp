/*
 * Speaks HTTP/1.1 and WebSocket over raw loopback sockets, without a library. Fetch sends one
 * request with Connection: close and reads until the server ends the stream or the deadline
 * passes. It then splits the head from the body and undoes chunked encoding. WebSocketClient sends
 * a fixed upgrade request and keeps the bytes that followed the 101 head in pending_. Next reads
 * frames out of that buffer and joins fragments into one message. Only readSome waits, bounded by
 * poll with what is left of the deadline.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace mm::test {
namespace {

using Clock = std::chrono::steady_clock;

int connectTo(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// send may take only part of the data, so the loop resends the rest. MSG_NOSIGNAL turns a closed
// peer into an error instead of a SIGPIPE that would end the test process.
bool sendAll(int fd, const std::string& data) {
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads what is available before the deadline into `out`; false on end of stream or error.
bool readSome(int fd, std::string& out, Clock::time_point deadline) {
  // The time left is rounded down to whole milliseconds, so less than 1 ms counts as expired. A
  // timeout, an error and a closed peer all give false, and callers cannot tell them apart.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return false;
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
  char buffer[65536];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  out.append(buffer, static_cast<std::size_t>(n));
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// Parses "HTTP/1.1 200 ..." and the header fields of `head`.
int parseHead(const std::string& head, std::map<std::string, std::string>& headers) {
  // The status is read at offset 9, right after "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives
  // 404. A head of 12 characters or fewer gives 0. Each later line is split at its first colon,
  // the name lowercased and leading spaces dropped from the value. A repeated name keeps its last
  // value.
  int status = 0;
  std::size_t pos = head.find("\r\n");
  if (head.size() > 12) status = std::atoi(head.c_str() + 9);
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t end = head.find("\r\n", pos + 2);
    const std::string line = head.substr(pos + 2, end - pos - 2);
    const auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      headers[lower(line.substr(0, colon))] = value;
    }
    pos = end;
  }
  return status;
}

// Each chunk is a hex size line, the data, then CRLF, so "5\r\nhello\r\n0\r\n\r\n" gives "hello".
// Decoding stops at a zero size or a missing line end, and trailers are ignored.
std::string dechunk(const std::string& body) {
  std::string out;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t line_end = body.find("\r\n", pos);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(body.substr(pos, line_end - pos), nullptr, 16);
    if (size == 0) break;
    out.append(body, line_end + 2, size);
    pos = line_end + 2 + size + 2;
  }
  return out;
}

}  // namespace

HttpAnswer Fetch(std::uint16_t port, const HttpCall& call, std::chrono::milliseconds limit) {
  HttpAnswer answer;
  const int fd = connectTo(port);
  if (fd < 0) return answer;
  // Content-Length goes with any body, and always with POST, so an empty POST carries
  // "Content-Length: 0".
  std::string request = call.method + " " + call.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : call.headers) request += name + ": " + value + "\r\n";
  if (!call.body.empty() || call.method == "POST") {
    request += "Content-Length: " + std::to_string(call.body.size()) + "\r\n";
  }
  request += "\r\n" + call.body;
  const auto deadline = Clock::now() + limit;
  std::string data;
  if (sendAll(fd, request)) {
    while (readSome(fd, data, deadline)) {
    }
  }
  ::close(fd);
  // Without a blank line ending the head, the answer stays default-constructed, for example when
  // the server never replied.
  const auto head_end = data.find("\r\n\r\n");
  if (head_end == std::string::npos) return answer;
  answer.status = parseHead(data.substr(0, head_end), answer.headers);
  answer.body = data.substr(head_end + 4);
  // The header keys were lowercased by parseHead. operator[] yields an empty value when the field
  // is absent.
  if (lower(answer.headers["transfer-encoding"]) == "chunked") answer.body = dechunk(answer.body);
  return answer;
}

// The boundary is fixed, so `content` must not contain it. content_type is an output and is set to
// the matching form-data type.
std::string MultipartFile(const std::string& field, const std::string& filename,
                          const std::string& content, std::string& content_type) {
  const std::string boundary = "mmtestboundary7f3a9c";
  content_type = "multipart/form-data; boundary=" + boundary;
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" +
         filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" +
         boundary + "--\r\n";
}

// The key is constant and the accept field is never checked: only status 101 sets connected_. The
// handshake gets 10 seconds. Bytes after the head are kept, because the first frame may arrive in
// the same read.
WebSocketClient::WebSocketClient(std::uint16_t port, const std::string& target) {
  fd_ = connectTo(port);
  if (fd_ < 0) return;
  const std::string request = "GET " + target +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!sendAll(fd_, request)) return;
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  std::string data;
  while (data.find("\r\n\r\n") == std::string::npos) {
    if (!readSome(fd_, data, deadline)) return;
  }
  const auto head_end = data.find("\r\n\r\n");
  std::map<std::string, std::string> headers;
  handshake_status_ = parseHead(data.substr(0, head_end), headers);
  connected_ = handshake_status_ == 101;
  pending_ = data.substr(head_end + 4);
}

WebSocketClient::~WebSocketClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Bytes already in pending_ are served first, and more are read only while too few are held.
// Leftovers stay for the next frame.
bool WebSocketClient::readExact(std::size_t count, std::string& out, Clock::time_point deadline) {
  while (pending_.size() < count) {
    if (!readSome(fd_, pending_, deadline)) return false;
  }
  out = pending_.substr(0, count);
  pending_.erase(0, count);
  return true;
}

std::optional<std::string> WebSocketClient::Next(std::chrono::milliseconds limit) {
  if (!connected_) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  std::string message;
  while (true) {
    std::string head;
    // The low 7 bits of the second byte give the length, while 126 means a 16-bit length follows
    // and 127 a 64-bit one, both big-endian. For example, 0x81 0x7E 0x01 0x00 announces a final
    // text frame of 256 bytes. The mask bit is ignored, as server frames come unmasked.
    if (!readExact(2, head, deadline)) return std::nullopt;
    const auto b0 = static_cast<unsigned char>(head[0]);
    const auto b1 = static_cast<unsigned char>(head[1]);
    std::uint64_t length = b1 & 0x7f;
    std::string extra;
    if (length == 126) {
      if (!readExact(2, extra, deadline)) return std::nullopt;
      length = (static_cast<unsigned char>(extra[0]) << 8) | static_cast<unsigned char>(extra[1]);
    } else if (length == 127) {
      if (!readExact(8, extra, deadline)) return std::nullopt;
      length = 0;
      for (char c : extra) length = (length << 8) | static_cast<unsigned char>(c);
    }
    std::string payload;
    if (!readExact(static_cast<std::size_t>(length), payload, deadline)) return std::nullopt;
    // Opcode 8 (close) gives nothing, and other control frames are skipped. Data and continuation
    // payloads are appended until a frame with the 0x80 bit ends the message, all under one
    // deadline.
    const int opcode = b0 & 0x0f;
    if (opcode == 0x8) return std::nullopt;  // close
    if (opcode >= 0x8) continue;             // ping/pong: not answered, not needed here
    message += payload;
    if (b0 & 0x80) return message;
  }
}

// Only checks that a connection is accepted, then closes it at once.
bool PortOpen(std::uint16_t port) {
  const int fd = connectTo(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace mm::test
