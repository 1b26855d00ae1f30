// A small blocking HTTP client for the server tests: raw bytes out, parsed answers in, and a
// deadline on every operation so that a hung server fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace mm::http::client {

struct Answer {
  int status = 0;
  boost::beast::http::response<boost::beast::http::string_body> message;
  std::string Header(std::string_view name) const { return std::string(message[name]); }
  bool Has(std::string_view name) const { return message.find(name) != message.end(); }
  const std::string& Body() const { return message.body(); }
};

class RawClient {
 public:
  static constexpr std::chrono::seconds kDeadline{20};

  explicit RawClient(std::uint16_t port) : stream_(ioc_) {
    boost::asio::ip::tcp::endpoint endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    stream_.expires_after(kDeadline);
    stream_.async_connect(endpoint, [this](boost::beast::error_code ec) { error_ = ec; });
    run();
  }

  bool Connected() const { return !error_; }
  const boost::beast::error_code& LastError() const { return error_; }

  // Writes every byte; false when the server closed or the deadline passed first.
  bool Send(std::string_view bytes) {
    stream_.expires_after(kDeadline);
    boost::asio::async_write(stream_, boost::asio::buffer(bytes.data(), bytes.size()),
                             [this](boost::beast::error_code ec, std::size_t) { error_ = ec; });
    run();
    return !error_;
  }

  // Ends the client's side of the connection (the server reads end of stream).
  void ShutdownSend() {
    boost::beast::error_code ec;
    stream_.socket().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

  // Reads one answer; empty when the connection ended or the deadline passed first (LastError
  // tells which: end_of_stream, or boost::beast::error::timeout).
  std::optional<Answer> Read(bool head_request = false) {
    if (raw_.size() > 0) {
      // Bytes that a raw read took in belong to this answer.
      const auto pending = raw_.data();
      buffer_.commit(boost::asio::buffer_copy(buffer_.prepare(raw_.size()), pending));
      raw_.consume(raw_.size());
    }
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_request);
    stream_.expires_after(kDeadline);
    boost::beast::http::async_read(stream_, buffer_, parser,
                                   [this](boost::beast::error_code ec, std::size_t) { error_ = ec; });
    run();
    if (error_) return std::nullopt;
    Answer answer;
    answer.message = parser.release();
    answer.status = static_cast<int>(answer.message.result_int());
    return answer;
  }

  // Reads the raw bytes of one answer's header (up to the blank line) without parsing further.
  std::string ReadRawHeader() {
    stream_.expires_after(kDeadline);
    std::string out;
    boost::asio::async_read_until(stream_, raw_, "\r\n\r\n", [this](boost::beast::error_code ec, std::size_t) {
      error_ = ec;
    });
    run();
    if (!error_) {
      const auto data = raw_.data();
      const std::string all(boost::asio::buffers_begin(data), boost::asio::buffers_end(data));
      const auto end = all.find("\r\n\r\n") + 4;
      out = all.substr(0, end);
      raw_.consume(end);
    }
    return out;
  }

  // Reads raw bytes until `n` have come, the connection ends, or the deadline.
  std::string ReadRaw(std::size_t n) {
    std::string out;
    const auto data = raw_.data();
    out.assign(boost::asio::buffers_begin(data), boost::asio::buffers_end(data));
    raw_.consume(raw_.size());
    if (out.size() >= n) return out;
    std::string more(n - out.size(), '\0');
    stream_.expires_after(kDeadline);
    std::size_t got = 0;
    boost::asio::async_read(stream_, boost::asio::buffer(more), [&](boost::beast::error_code ec, std::size_t count) {
      error_ = ec;
      got = count;
    });
    run();
    return out + more.substr(0, got);
  }

  // True when the server ends the connection (end of stream or reset) before the deadline and
  // before sending anything more.
  bool ClosedByServer() {
    if (buffer_.size() > 0 || raw_.size() > 0) return false;
    char byte = 0;
    stream_.expires_after(kDeadline);
    std::size_t got = 0;
    stream_.async_read_some(boost::asio::buffer(&byte, 1), [&](boost::beast::error_code ec, std::size_t n) {
      error_ = ec;
      got = n;
    });
    run();
    return got == 0 && error_ && error_ != boost::beast::error::timeout;
  }

  void Close() {
    boost::beast::error_code ec;
    stream_.socket().close(ec);
  }

 private:
  void run() {
    ioc_.restart();
    ioc_.run();
  }

  boost::asio::io_context ioc_;
  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  boost::asio::streambuf raw_;
  boost::beast::error_code error_;
};

}  // namespace mm::http::client
