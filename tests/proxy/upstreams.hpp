// Scripted upstream sessions for the proxy tests, each a coroutine serving one connection.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>
#include <string>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>

#include "proxy_harness.hpp"

namespace mm::proxy::test {

// The large bodies of the streaming tests repeat 23 letters; a piece of up to kMaxPatternPiece
// bytes at any offset is a window of one table, so that filling and checking stay cheap.
inline constexpr std::size_t kPatternPeriod = 23;
inline constexpr std::size_t kMaxPatternPiece = 64 * 1024;

inline const char* patternAt(std::uint64_t offset) {
  static const std::vector<char> table = [] {
    std::vector<char> bytes(kMaxPatternPiece + kPatternPeriod);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % kPatternPeriod);
    return bytes;
  }();
  return table.data() + offset % kPatternPeriod;
}

inline void FillPattern(char* out, std::size_t n, std::uint64_t offset) {
  std::memcpy(out, patternAt(offset), n);
}

inline bool MatchesPattern(const char* in, std::size_t n, std::uint64_t offset) {
  return std::memcmp(in, patternAt(offset), n) == 0;
}

// Answers every request with 200 and the body "upstream " + target, carrying hop-by-hop headers
// of its own; a HEAD request gets the header of that body without it. With `close_on_second`, the
// second request of a connection is read and the connection closed without an answer, as a
// server does that drops a connection just as the proxy reuses it.
inline net::awaitable<void> EchoSession(tcp::socket socket, Recorder& recorder,
                                        bool close_on_second = false) {
  beast::flat_buffer buffer;
  try {
    for (int served = 0;; ++served) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(boost::none);
      co_await bhttp::async_read(socket, buffer, parser, net::use_awaitable);
      Seen seen = seenOf(parser);
      seen.body = parser.get().body();
      recorder.Add(seen);
      if (close_on_second && served == 1) break;

      const std::string body = "upstream " + seen.target;
      bhttp::response<bhttp::string_body> answer(bhttp::status::ok, 11);
      answer.set("X-Upstream", "yes");
      answer.set(bhttp::field::connection, "X-Drop-Me");
      answer.set("X-Drop-Me", "1");
      answer.set(bhttp::field::keep_alive, "timeout=5");
      answer.set(bhttp::field::content_type, "text/plain");
      answer.keep_alive(parser.get().keep_alive());
      if (seen.method == "HEAD") {
        answer.content_length(body.size());
        bhttp::response_serializer<bhttp::string_body> writer(answer);
        co_await bhttp::async_write_header(socket, writer, net::use_awaitable);
      } else {
        answer.body() = body;
        answer.prepare_payload();
        co_await bhttp::async_write(socket, answer, net::use_awaitable);
      }
      if (!answer.keep_alive()) break;
    }
  } catch (const boost::system::system_error&) {
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// What the streaming upstream saw of a large body.
struct StreamSeen {
  std::atomic<std::uint64_t> bytes{0};
  std::atomic<bool> intact{false};  // every byte followed the pattern
  std::atomic<bool> chunked{false};
};

// Reads a request body piece by piece, checking the pattern, then answers with `answer_bytes`
// pattern bytes in pieces, chunked or with a Content-Length.
inline net::awaitable<void> StreamSession(tcp::socket socket, StreamSeen& seen,
                                          std::uint64_t answer_bytes, bool answer_chunked) {
  constexpr std::size_t kPiece = kMaxPatternPiece;
  std::vector<char> piece(kPiece);
  beast::flat_buffer buffer;
  buffer.reserve(kPiece);
  try {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.body_limit(boost::none);
    co_await bhttp::async_read_header(socket, buffer, parser, net::use_awaitable);
    seen.chunked = parser.chunked();
    std::uint64_t offset = 0;
    bool intact = true;
    while (!parser.is_done()) {
      parser.get().body().data = piece.data();
      parser.get().body().size = piece.size();
      auto [ec, n] = co_await bhttp::async_read_some(socket, buffer, parser,
                                                     net::as_tuple(net::use_awaitable));
      if (ec && ec != bhttp::error::need_buffer) throw boost::system::system_error(ec);
      const std::size_t got = piece.size() - parser.get().body().size;
      intact = intact && MatchesPattern(piece.data(), got, offset);
      offset += got;
    }
    seen.bytes = offset;
    seen.intact = intact;

    bhttp::response<bhttp::buffer_body> answer(bhttp::status::ok, 11);
    if (answer_chunked) {
      answer.chunked(true);
    } else {
      answer.content_length(answer_bytes);
    }
    answer.body().data = nullptr;
    answer.body().more = true;
    bhttp::response_serializer<bhttp::buffer_body> writer(answer);
    auto [header_ec, header_n] =
        co_await bhttp::async_write_header(socket, writer, net::as_tuple(net::use_awaitable));
    if (header_ec && header_ec != bhttp::error::need_buffer) throw boost::system::system_error(header_ec);
    for (std::uint64_t sent = 0; sent < answer_bytes;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, answer_bytes - sent));
      FillPattern(piece.data(), n, sent);
      sent += n;
      answer.body().data = piece.data();
      answer.body().size = n;
      answer.body().more = sent < answer_bytes;
      auto [ec, written] = co_await bhttp::async_write(socket, writer, net::as_tuple(net::use_awaitable));
      if (ec && ec != bhttp::error::need_buffer) throw boost::system::system_error(ec);
    }
    if (answer_bytes == 0) {
      answer.body().more = false;
      co_await bhttp::async_write(socket, writer, net::use_awaitable);
    }
  } catch (const boost::system::system_error&) {
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Switches to an echo protocol: answers the upgrade request with 101 and the bytes "hello" in
// the same write, then sends back every byte it reads until the client ends its side.
inline net::awaitable<void> UpgradeEchoSession(tcp::socket socket, Recorder& recorder) {
  beast::flat_buffer buffer;
  try {
    bhttp::request_parser<bhttp::empty_body> parser;
    co_await bhttp::async_read(socket, buffer, parser, net::use_awaitable);
    recorder.Add(seenOf(parser));
    const std::string switching =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "X-Switched: yes\r\n\r\nhello";
    co_await net::async_write(socket, net::buffer(switching), net::use_awaitable);
    if (buffer.size() > 0) {
      co_await net::async_write(socket, buffer.data(), net::use_awaitable);
      buffer.consume(buffer.size());
    }
    char piece[4096];
    for (;;) {
      auto [ec, n] = co_await socket.async_read_some(net::buffer(piece), net::as_tuple(net::use_awaitable));
      if (ec) break;
      co_await net::async_write(socket, net::buffer(piece, n), net::use_awaitable);
    }
  } catch (const boost::system::system_error&) {
  }
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

}  // namespace mm::proxy::test
