// The queued, once-closing WebSocket connection.
#include "streams/ws_connection.hpp"

#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace mm::streams {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;

// A read buffer that grew for a large message is given back once the message is handled, so that
// an idle client costs only its socket and the stream's own small buffers.
constexpr std::size_t kKeptReadCapacity = 4096;

}  // namespace

// Held by the pending read's handler. When the server's io_context is destroyed, pending handlers
// are dropped without running: the read loop's end is then reported from here, so that a session
// table lets the connection go before the io_context it belongs to is gone.
class Connection::PendingRead {
 public:
  explicit PendingRead(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}
  PendingRead(PendingRead&& other) noexcept : connection_(std::move(other.connection_)) {}
  PendingRead& operator=(PendingRead&&) = delete;
  ~PendingRead() {
    if (connection_) connection_->abandonReading();
  }
  // The read completed: the handler takes over.
  std::shared_ptr<Connection> Take() { return std::move(connection_); }

 private:
  std::shared_ptr<Connection> connection_;
};

std::shared_ptr<Connection> Connection::Create(beast::tcp_stream stream, ConnectionOptions options) {
  return std::make_shared<Connection>(Private{}, std::move(stream), options);
}

Connection::Connection(Private, beast::tcp_stream stream, ConnectionOptions options)
    : ws_(std::move(stream)), executor_(ws_.get_executor()), options_(options) {
  using IoStrand = net::strand<net::io_context::executor_type>;
  if (const auto* strand = executor_.target<IoStrand>()) {
    io_executor_ = strand->get_inner_executor();
  } else if (const auto* plain = executor_.target<net::io_context::executor_type>()) {
    io_executor_ = *plain;
  }
}

void Connection::Accept(const http::RequestParser::value_type& request, std::function<void(Error)> done) {
  websocket::stream_base::timeout timeouts;
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = options_.idle_timeout;
  timeouts.keep_alive_pings = true;
  ws_.set_option(timeouts);
  ws_.auto_fragment(false);  // one message, one frame
  ws_.text(true);
  ws_.async_accept(request, [self = shared_from_this(), done = std::move(done)](beast::error_code ec) {
    done(ec ? Error(ec.message()) : Error());
  });
}

bool Connection::full(std::size_t incoming) const {
  if (queue_.size() >= options_.queue_capacity) return true;
  return options_.queue_byte_limit != 0 && !queue_.empty() &&
         queued_bytes_ + incoming > options_.queue_byte_limit;
}

bool Connection::onNetworkThread() const {
  // An executor of unknown kind: assume the worst and never wait.
  return !io_executor_ || io_executor_->running_in_this_thread();
}

Error Connection::WriteMessage(std::string text) {
  return WriteMessage(std::make_shared<const std::string>(std::move(text)));
}

Error Connection::WriteMessage(Message message) {
  std::unique_lock lock(mutex_);
  if (closed_) return Error(kConnectionClosed);
  if (full(message->size())) {
    if (options_.when_full == ConnectionOptions::WhenFull::kClose) {
      lock.unlock();
      Close();
      return Error("too many messages waiting for the client: connection closed");
    }
    // Waiting here would stop every socket that this network thread serves.
    if (onNetworkThread()) return Error("too many messages waiting for the client: message dropped");
    ++waiting_producers_;
    room_.wait(lock, [&] { return closed_ || !full(message->size()); });
    --waiting_producers_;
    if (closed_) return Error(kConnectionClosed);
  }
  queued_bytes_ += message->size();
  queue_.push_back(std::move(message));
  const bool kick = writer_started_ && !writing_;
  if (kick) writing_ = true;
  lock.unlock();
  if (kick) net::post(executor_, [self = shared_from_this()] { self->writeNext(); });
  return {};
}

std::size_t Connection::Queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t Connection::WaitingProducers() const {
  std::lock_guard lock(mutex_);
  return waiting_producers_;
}

void Connection::StartWriter() {
  std::unique_lock lock(mutex_);
  writer_started_ = true;
  if (closed_ || writing_ || queue_.empty()) return;
  writing_ = true;
  lock.unlock();
  net::dispatch(executor_, [self = shared_from_this()] { self->writeNext(); });
}

void Connection::writeNext() {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_message_ = std::move(queue_.front());
    queue_.pop_front();
    queued_bytes_ -= writing_message_->size();
  }
  room_.notify_one();
  ws_.async_write(net::buffer(*writing_message_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    self->writing_message_.reset();
    if (ec) {
      self->Close();
      return;
    }
    self->writeNext();
  });
}

void Connection::StartReading(ReadEvents events) {
  net::dispatch(executor_, [self = shared_from_this(), events = std::move(events)]() mutable {
    self->events_ = std::move(events);
    // Runs inside a read of this connection, which holds it alive.
    self->ws_.control_callback([raw = self.get()](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) raw->onCloseFrame();
    });
    self->readNext();
  });
}

void Connection::readNext() {
  if (is_closed_.load()) {
    endReading(Error());
    return;
  }
  ws_.async_read(read_buffer_, [pending = PendingRead(shared_from_this())](beast::error_code ec, std::size_t) mutable {
    const auto self = pending.Take();
    if (ec) {
      self->endReading(Error(ec.message()));
      return;
    }
    const auto bytes = self->read_buffer_.cdata();
    if (self->events_.on_message) {
      self->events_.on_message(std::string_view(static_cast<const char*>(bytes.data()), bytes.size()));
    }
    self->read_buffer_.consume(self->read_buffer_.size());
    if (self->read_buffer_.capacity() > kKeptReadCapacity) self->read_buffer_.shrink_to_fit();
    self->readNext();
  });
}

void Connection::onCloseFrame() {
  // Beast writes the answer and waits for the client to end the connection; a client that takes
  // too long is cut off.
  close_deadline_.emplace(executor_);
  close_deadline_->expires_after(kCloseAnswerDeadline);
  close_deadline_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->Close();
  });
  if (events_.on_close_frame) events_.on_close_frame(ws_.reason().code);
}

void Connection::endReading(const Error& error) {
  if (close_deadline_) close_deadline_->cancel();
  ws_.control_callback();
  ReadEvents events = std::move(events_);
  events_ = {};
  if (events.on_end) events.on_end(error);
  Close();
}

void Connection::abandonReading() {
  // No network thread runs any more; nothing is left to close.
  ReadEvents events = std::move(events_);
  events_ = {};
  if (events.on_end) events.on_end(Error("server stopped"));
}

bool Connection::Close() {
  if (is_closed_.load()) return false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    is_closed_ = true;
  }
  room_.notify_all();
  net::dispatch(executor_, [self = shared_from_this()] {
    // Cancels the pending read and write; their handlers end the loops.
    beast::get_lowest_layer(self->ws_).close();
  });
  return true;
}

}  // namespace mm::streams
