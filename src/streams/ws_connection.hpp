// One upgraded WebSocket connection of a stream: a bounded queue of outgoing text messages drained
// by a single writer, a read loop that hands over what the client sends, and a close that happens
// exactly once. Every socket operation runs on the connection's strand; producers on any thread
// only touch the queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "common/error.hpp"
#include "http/connection.hpp"
#include "streams/stream_options.hpp"

namespace mm::streams {

// No compression is ever negotiated, so the stream is built without it.
using WsStream = boost::beast::websocket::stream<boost::beast::tcp_stream, false>;
// One outgoing text; a broadcast queues the same buffer for every client.
using Message = std::shared_ptr<const std::string>;

// WriteMessage's error once the connection is closed.
inline constexpr char kConnectionClosed[] = "connect is close";

class Connection final : public std::enable_shared_from_this<Connection> {
 public:
  // What the read loop reports. Every callback runs on the connection's strand.
  struct ReadEvents {
    // Each message the client sends, text or binary, as bytes.
    std::function<void(std::string_view message)> on_message;
    // The client's close frame, with its status code (1005 when it carried none), before the
    // answer goes out. The answer carries the same code; a frame without code is answered with
    // 1000, as Beast does. The connection is closed at the latest kCloseAnswerDeadline later.
    std::function<void(std::uint16_t code)> on_close_frame;
    // Once, when the loop ends: the read failure (a close frame included), or no error when the
    // loop found the connection already closed. The connection is closed right after.
    std::function<void(const Error& error)> on_end;
  };

  // Takes over the client socket of an HTTP connection (before the handshake).
  static std::shared_ptr<Connection> Create(boost::beast::tcp_stream stream, ConnectionOptions options);

  // Answers the upgrade `request` with 101 (no subprotocol, no compression, every origin) and
  // gives the failure to `done`, on the strand. The request is read before Accept returns.
  void Accept(const http::RequestParser::value_type& request, std::function<void(Error)> done);

  // Queues `message` for the writer; see ConnectionOptions::WhenFull for a full queue. Fails with
  // kConnectionClosed on a closed connection; a message queued just before a close is dropped.
  // Any thread.
  Error WriteMessage(Message message);
  Error WriteMessage(std::string text);

  // Starts the writer: queued messages go out one at a time, as text frames, in queue order.
  // A failed write closes the connection. Call once.
  void StartWriter();
  // Starts the read loop. Pings are answered while it runs. Call once.
  void StartReading(ReadEvents events);

  // Closes the socket (no close frame), drops what is queued and wakes every waiting producer.
  // True for the one call that closed. Any thread, any number of times.
  bool Close();
  bool IsClosed() const { return is_closed_.load(); }

  // Messages waiting for the writer.
  std::size_t Queued() const;
  // Producers waiting in WriteMessage for room in the queue.
  std::size_t WaitingProducers() const;

 private:
  struct Private {};  // restricts construction to Create

 public:
  Connection(Private, boost::beast::tcp_stream stream, ConnectionOptions options);

 private:
  class PendingRead;

  bool full(std::size_t incoming) const;  // with mutex_ held
  bool onNetworkThread() const;
  void writeNext();
  void readNext();
  void onCloseFrame();
  void endReading(const Error& error);
  void abandonReading();

  WsStream ws_;
  const WsStream::executor_type executor_;  // the strand
  const ConnectionOptions options_;
  // The io_context behind the strand, when known: its threads are the network threads.
  std::optional<boost::asio::io_context::executor_type> io_executor_;

  // Queue state, shared with producers.
  mutable std::mutex mutex_;
  std::condition_variable room_;  // a message was taken, or the connection closed
  std::deque<Message> queue_;
  std::size_t queued_bytes_ = 0;
  std::size_t waiting_producers_ = 0;
  bool closed_ = false;
  bool writer_started_ = false;
  bool writing_ = false;  // a write is under way or about to start
  std::atomic<bool> is_closed_{false};

  // Strand-only state.
  Message writing_message_;  // kept alive while its write runs
  boost::beast::flat_buffer read_buffer_;
  ReadEvents events_;
  std::optional<boost::asio::steady_timer> close_deadline_;
};

}  // namespace mm::streams
