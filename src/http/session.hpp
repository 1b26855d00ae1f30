// One client connection of the HTTP server: reads requests one after another (keep-alive), runs
// each through the router and writes its answer; hands the connection over to connection
// handlers (WebSocket streams, reverse proxies).
#pragma once

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/serializer.hpp>

#include "http/connection.hpp"
#include "http/dispatch.hpp"
#include "http/message.hpp"
#include "http/request_body.hpp"
#include "http/server.hpp"

namespace mm::http {

// What every session of one server shares.
struct ServerState {
  ServerState(const web::Router& router_in, ServerOptions options_in, boost::asio::io_context& pool_in);

  const web::Router& router;
  ServerOptions options;  // sinks filled in
  BodyLimits body_limits;
  boost::asio::io_context& pool;  // the worker pool
  // Set once the network threads have ended: a response stream's writer then gives false
  // instead of waiting for a write that will never run.
  std::atomic<bool> stopped{false};
};

class Session final : public Connection {
 public:
  Session(boost::asio::ip::tcp::socket socket, std::shared_ptr<ServerState> state);
  ~Session() override;

  // Starts reading the first request. Call once, after construction, through a shared_ptr.
  void Start();

  // Connection
  boost::beast::tcp_stream& Stream() override { return stream_; }
  boost::beast::flat_buffer& Buffer() override { return buffer_; }
  RequestParser& Parser() override { return *parser_; }
  std::string RemoteAddress() const override { return remote_address_; }
  void Reply(web::Response response) override;
  void Finish(bool keep_alive) override;

 private:
  using Serializer = boost::beast::http::response_serializer<boost::beast::http::buffer_body>;

  std::shared_ptr<Session> self();

  // Reading a request.
  void readHeader();
  void onHeaderRead(boost::beast::error_code ec);
  void onSteps(bool run_handler);
  bool runsInline() const;
  void readBody();
  void readBodyPiece();
  void onBodyRead(boost::beast::error_code ec);
  void onBodyPieceTaken(boost::beast::error_code ec);
  void runHandler();
  void handOver();

  // Writing an answer.
  void answer(bool keep_alive);
  void writePlainAndClose(int status);
  void writeFilePiece();
  void startStream();
  void endStream();
  void onAnswerWritten(boost::beast::error_code ec);

  // Between requests.
  void logRequest(int status);
  void releaseExchange();
  void next();
  void discardBodyThenNext();
  void closeGracefully();
  void close();

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::shared_ptr<ServerState> state_;
  std::string remote_address_;

  std::optional<RequestParser> parser_;
  std::unique_ptr<Exchange> exchange_;
  std::unique_ptr<RequestBodyReader> body_;
  bool continue_sent_ = false;
  bool handed_over_ = false;  // a connection handler owns the connection
  bool replied_ = false;      // Reply or Finish came back, or the answer began

  // The answer being written.
  bool keep_alive_ = false;
  bool head_ = false;
  std::optional<BeastResponse> response_;
  std::optional<Serializer> serializer_;  // files and streams
  std::string head_text_;                 // the head of a small answer, capacity kept
  std::vector<char> piece_;
  std::ifstream file_;
  std::uint64_t file_remaining_ = 0;
};

}  // namespace mm::http
