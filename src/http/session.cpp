// One client connection: request after request, every blocking step on the worker pool, every
// socket operation on the connection's network thread.
#include "http/session.hpp"

#include <algorithm>
#include <array>
#include <future>
#include <limits>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

namespace mm::http {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

constexpr std::size_t kPieceSize = 64 * 1024;
// A response stream's pieces are gathered up to this size and written as one chunk: producers
// may hand over small pieces (a log download reads 1 KiB at a time), and every write costs two
// thread hand-overs and a system call.
constexpr std::size_t kStreamChunkBytes = 64 * 1024;
// An unread request body up to this size is read and dropped after the answer, so that the
// connection can carry the next request; a larger one ends the connection.
constexpr std::uint64_t kMaxDiscardBytes = 256 * 1024;
// After the last answer on a connection, what the client still sends is read and dropped for at
// most this long, so that closing does not reset the connection before the client read the answer.
constexpr std::chrono::seconds kLingerTime{2};
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

bool isParseError(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category();
}

// The client left, cleanly or in the middle of a message.
bool isClientGone(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
}

std::string peerAddress(const net::ip::tcp::socket& socket) {
  beast::error_code ec;
  const auto endpoint = socket.remote_endpoint(ec);
  if (ec) return {};
  const net::ip::address address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()).to_string();
  }
  return address.to_string();
}

// Turns the answer into a refusal with `status`, keeping the headers the steps set.
void refuse(web::Response& response, int status) {
  const web::Response plain = PlainAnswer(status);
  response.status = status;
  response.headers.Set("Content-Type", plain.headers.Get("Content-Type"));
  response.body = plain.body;
  response.file.reset();
  response.stream = nullptr;
}

}  // namespace

ServerState::ServerState(const web::Router& router_in, ServerOptions options_in,
                         boost::asio::io_context& pool_in)
    : router(router_in), options(std::move(options_in)), pool(pool_in) {
  body_limits.max_plain_bytes = options.max_body_bytes;
  body_limits.form_memory_bytes = options.form_memory_bytes;
  body_limits.temp_dir = options.temp_dir;
}

Session::Session(net::ip::tcp::socket socket, std::shared_ptr<ServerState> state)
    : stream_(std::move(socket)), state_(std::move(state)) {
  remote_address_ = peerAddress(stream_.socket());
}

Session::~Session() {
  if (exchange_ != nullptr) logRequest(exchange_->ctx.response.status);
}

std::shared_ptr<Session> Session::self() {
  return std::static_pointer_cast<Session>(shared_from_this());
}

void Session::Start() {
  parser_.reset();
  readHeader();
}

// ---- Reading a request -------------------------------------------------------------------------

void Session::readHeader() {
  if (!parser_ || parser_->is_header_done()) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(state_->options.header_limit, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(boost::none);  // the body's limits are the body reader's
    releaseExchange();
    body_.reset();
    continue_sent_ = false;
    handed_over_ = false;
    replied_ = false;
  }
  // The idle time counts from the last byte that arrived, not from the start of the header.
  stream_.expires_after(state_->options.idle_timeout);
  bhttp::async_read_some(stream_, buffer_, *parser_,
                         [self = self()](beast::error_code ec, std::size_t) { self->onHeaderRead(ec); });
}

void Session::onHeaderRead(beast::error_code ec) {
  stream_.expires_never();
  if (ec) {
    if (ec == bhttp::error::header_limit) return writePlainAndClose(431);
    if (isParseError(ec) && !isClientGone(ec)) return writePlainAndClose(400);
    return close();  // gone, timed out or reset
  }
  if (!parser_->is_header_done()) return readHeader();

  auto request = MakeRequest(parser_->get(), remote_address_);
  if (!request.ok()) return writePlainAndClose(400);
  exchange_ = std::make_unique<Exchange>();
  exchange_->ctx.request = std::move(request).value();
  head_ = exchange_->ctx.request.method == "HEAD";
  if (Route(state_->router, *exchange_) == web::RouteMatch::Kind::kRedirect) {
    return answer(parser_->get().keep_alive());
  }
  if (runsInline()) {
    return onSteps(RunSteps(state_->router, *exchange_, state_->options.fault_log));
  }
  net::post(state_->pool, [self = self()] {
    const bool run_handler =
        RunSteps(self->state_->router, *self->exchange_, self->state_->options.fault_log);
    net::post(self->stream_.get_executor(), [self, run_handler] { self->onSteps(run_handler); });
  });
}

// Requests without a route run only the router-wide steps, which never block; a route runs
// inline when it says so.
bool Session::runsInline() const {
  const auto& match = exchange_->match;
  if (match.kind != web::RouteMatch::Kind::kRoute) return true;
  return std::holds_alternative<web::Handler>(match.route->handler) && match.route->run == web::Run::kInline;
}

void Session::onSteps(bool run_handler) {
  if (!run_handler) return answer(parser_->get().keep_alive());
  if (std::holds_alternative<web::ConnectionHandler>(exchange_->match.route->handler)) {
    return handOver();
  }
  readBody();
}

void Session::readBody() {
  body_ = std::make_unique<RequestBodyReader>(exchange_->ctx.request.headers.Get("Content-Type"),
                                              state_->body_limits);
  if (parser_->is_done()) return runHandler();
  const auto length = parser_->content_length();
  if (!body_->IsForm() && length && *length > state_->options.max_body_bytes) {
    refuse(exchange_->ctx.response, 413);
    return answer(false);
  }
  const auto& header = parser_->get();
  if (header.version() >= 11 && web::EqualsIgnoreCase(header[bhttp::field::expect], "100-continue")) {
    continue_sent_ = true;
    stream_.expires_after(state_->options.idle_timeout);
    return net::async_write(stream_, net::buffer(kContinue, sizeof kContinue - 1),
                            [self = self()](beast::error_code ec, std::size_t) {
                              self->stream_.expires_never();
                              if (ec) return self->close();
                              self->readBodyPiece();
                            });
  }
  readBodyPiece();
}

void Session::readBodyPiece() {
  piece_.resize(kPieceSize);
  auto& body = parser_->get().body();
  body.data = piece_.data();
  body.size = piece_.size();
  stream_.expires_after(state_->options.idle_timeout);
  bhttp::async_read_some(stream_, buffer_, *parser_,
                         [self = self()](beast::error_code ec, std::size_t) { self->onBodyRead(ec); });
}

void Session::onBodyRead(beast::error_code ec) {
  stream_.expires_never();
  if (ec == bhttp::error::need_buffer) ec = {};
  const std::size_t got = piece_.size() - parser_->get().body().size;
  parser_->get().body().data = nullptr;
  if (got > 0 && body_->IsForm()) {
    // The form parser writes file content beyond its memory budget to disk: on the pool. The
    // next read waits, so the piece stays untouched meanwhile.
    return net::post(state_->pool, [self = self(), got, ec] {
      self->body_->Feed(std::string_view(self->piece_.data(), got));
      net::post(self->stream_.get_executor(), [self, ec] { self->onBodyPieceTaken(ec); });
    });
  }
  if (got > 0 && !body_->Feed(std::string_view(piece_.data(), got))) {
    refuse(exchange_->ctx.response, 413);
    return answer(false);
  }
  onBodyPieceTaken(ec);
}

void Session::onBodyPieceTaken(beast::error_code ec) {
  if (ec) {
    if (isParseError(ec) && !isClientGone(ec)) {
      refuse(exchange_->ctx.response, 400);
      return answer(false);
    }
    return close();
  }
  if (!parser_->is_done()) return readBodyPiece();
  runHandler();
}

void Session::runHandler() {
  if (runsInline() && !(body_ && body_->IsForm())) {
    if (body_) {
      body_->Finish(exchange_->ctx.request);
      body_.reset();
    }
    RunHandler(*exchange_, state_->options.fault_log);
    return answer(parser_->get().keep_alive());
  }
  net::post(state_->pool, [self = self()] {
    if (self->body_) {
      self->body_->Finish(self->exchange_->ctx.request);
      self->body_.reset();
    }
    RunHandler(*self->exchange_, self->state_->options.fault_log);
    net::post(self->stream_.get_executor(), [self] { self->answer(self->parser_->get().keep_alive()); });
  });
}

void Session::handOver() {
  handed_over_ = true;
  const auto& handler = std::get<web::ConnectionHandler>(exchange_->match.route->handler);
  const auto keep = self();
  const bool ok = Recover(exchange_->ctx, state_->options.fault_log,
                          [&] { handler(exchange_->ctx, *this); });
  if (ok || replied_) return;
  // The handler failed before it answered: the 500 goes out unless it took the socket away.
  if (stream_.socket().is_open()) return answer(false);
  replied_ = true;
  logRequest(exchange_->ctx.response.status);
}

// Reply and Finish always run later on the network thread, never inside the handler's own call:
// the handler may still use its Context after calling them.
void Session::Reply(web::Response response) {
  net::post(stream_.get_executor(), [self = self(), response = std::move(response)]() mutable {
    if (!self->handed_over_ || self->replied_) return;
    self->exchange_->ctx.response = std::move(response);
    if (!self->stream_.socket().is_open()) {
      self->replied_ = true;
      return self->logRequest(self->exchange_->ctx.response.status);
    }
    self->answer(self->parser_->get().keep_alive());
  });
}

void Session::Finish(bool keep_alive) {
  net::post(stream_.get_executor(), [self = self(), keep_alive] {
    if (!self->handed_over_ || self->replied_) return;
    self->replied_ = true;
    self->logRequest(self->exchange_->ctx.response.status);
    if (keep_alive && self->stream_.socket().is_open() && self->parser_->is_done()) {
      self->releaseExchange();
      return self->readHeader();
    }
    self->close();
  });
}

// ---- Writing an answer -------------------------------------------------------------------------

void Session::answer(bool keep_alive) {
  replied_ = true;
  web::Response& response = exchange_->ctx.response;
  if (response.status < 100 || response.status > 999) {
    ReportFault(exchange_->ctx, state_->options.fault_log,
                "invalid status code " + std::to_string(response.status));
    response.status = 500;
    response.body.clear();
    response.file.reset();
    response.stream = nullptr;
  }
  const bool header_read = parser_ && parser_->is_header_done();
  const unsigned version = header_read ? parser_->get().version() : 11;
  // A request body that is still unread: a small one is dropped after the answer, otherwise the
  // connection ends with this answer.
  if (keep_alive && header_read && !parser_->is_done()) {
    const auto remaining = parser_->content_length_remaining();
    const bool client_waits =
        !continue_sent_ && web::EqualsIgnoreCase(parser_->get()[bhttp::field::expect], "100-continue");
    if (client_waits || !remaining || *remaining > kMaxDiscardBytes) keep_alive = false;
  }
  if (response.file && !StatusForbidsBody(response.status)) {
    file_.close();
    file_.clear();
    file_.open(response.file->path, std::ios::binary);
    if (file_) file_.seekg(static_cast<std::streamoff>(response.file->offset));
    if (!file_) {
      ReportFault(exchange_->ctx, state_->options.fault_log, "cannot read " + response.file->path);
      response.status = 500;
      response.file.reset();
    }
  }
  const AnswerPlan plan = PlanAnswer(response, head_, version, keep_alive);
  using Source = AnswerPlan::Source;
  const Source source = plan.source;
  file_remaining_ = plan.source == Source::kFile ? plan.length : 0;

  keep_alive_ = plan.keep_alive;
  if (source == Source::kNothing || source == Source::kMemory) {
    // The head and a body in memory go out in one write, without Beast's serializer.
    head_text_.clear();
    AppendResponseHead(response, version, plan.keep_alive, plan.framing, plan.length, head_text_);
    const std::array<net::const_buffer, 2> buffers{
        net::buffer(head_text_),
        source == Source::kMemory ? net::buffer(response.body) : net::const_buffer()};
    stream_.expires_after(state_->options.idle_timeout);
    return net::async_write(stream_, buffers, [self = self()](beast::error_code ec, std::size_t) {
      self->onAnswerWritten(ec);
    });
  }
  response_.emplace();
  FillResponseHeader(response, version, plan.keep_alive, plan.framing, plan.length, *response_);
  response_->body().data = nullptr;
  response_->body().size = 0;
  response_->body().more = source != Source::kNothing;
  serializer_.emplace(*response_);

  if (source == Source::kFile) {
    piece_.resize(kPieceSize);
    return writeFilePiece();
  }
  startStream();
}

void Session::writePlainAndClose(int status) {
  exchange_ = std::make_unique<Exchange>();
  exchange_->logged = true;  // not a request the router saw
  exchange_->ctx.response = PlainAnswer(status);
  head_ = false;
  answer(false);
}

void Session::writeFilePiece() {
  const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(piece_.size(), file_remaining_));
  file_.read(piece_.data(), static_cast<std::streamsize>(want));
  if (static_cast<std::size_t>(file_.gcount()) != want) {
    // The file shrank after its length was announced: the answer cannot be completed.
    ReportFault(exchange_->ctx, state_->options.fault_log,
                "short read from " + exchange_->ctx.response.file->path);
    logRequest(exchange_->ctx.response.status);
    return close();
  }
  file_remaining_ -= want;
  response_->body().data = piece_.data();
  response_->body().size = want;
  response_->body().more = file_remaining_ > 0;
  stream_.expires_after(state_->options.idle_timeout);
  bhttp::async_write(stream_, *serializer_, [self = self()](beast::error_code ec, std::size_t) {
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec || self->serializer_->is_done()) return self->onAnswerWritten(ec);
    self->stream_.expires_never();
    self->writeFilePiece();
  });
}

void Session::startStream() {
  stream_.expires_after(state_->options.idle_timeout);
  bhttp::async_write_header(stream_, *serializer_, [self = self()](beast::error_code ec, std::size_t) {
    self->stream_.expires_never();
    if (ec) return self->onAnswerWritten(ec);
    net::post(self->state_->pool, [self] {
      // On a worker thread: the pieces are gathered into chunks, each written on the network
      // thread while this thread waits.
      auto gone = std::make_shared<std::atomic<bool>>(false);
      // Writes one chunk and waits for it; false once the client is gone.
      const auto send = [self, gone](std::string_view piece) -> bool {
        if (*gone) return false;
        if (piece.empty()) return true;  // an empty chunk would end the body
        auto done = std::make_shared<std::promise<bool>>();
        auto written = done->get_future();
        net::post(self->stream_.get_executor(), [self, piece, done] {
          self->response_->body().data = const_cast<char*>(piece.data());
          self->response_->body().size = piece.size();
          self->response_->body().more = true;
          self->stream_.expires_after(self->state_->options.idle_timeout);
          bhttp::async_write(self->stream_, *self->serializer_,
                             [self, done](beast::error_code write_error, std::size_t) {
                               self->stream_.expires_never();
                               done->set_value(!write_error || write_error == bhttp::error::need_buffer);
                             });
        });
        while (written.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
          if (self->state_->stopped) return false;
        }
        if (!written.get()) *gone = true;
        return !*gone;
      };
      std::string gathered;
      gathered.reserve(kStreamChunkBytes);
      const auto write = [&send, &gathered, gone](std::string_view piece) -> bool {
        if (*gone) return false;
        if (gathered.empty() && piece.size() >= kStreamChunkBytes) return send(piece);
        gathered.append(piece);
        if (gathered.size() < kStreamChunkBytes) return true;
        const bool sent = send(gathered);
        gathered.clear();
        return sent;
      };
      bool failed = false;
      try {
        self->exchange_->ctx.response.stream(write);
      } catch (const std::exception& e) {
        ReportFault(self->exchange_->ctx, self->state_->options.fault_log, e.what());
        failed = true;
      } catch (...) {
        ReportFault(self->exchange_->ctx, self->state_->options.fault_log, "unknown exception");
        failed = true;
      }
      // What the stream left in the gathering buffer goes out before the body ends.
      const bool flushed = failed || gathered.empty() || send(gathered);
      net::post(self->stream_.get_executor(), [self, ok = !failed && flushed && !*gone] {
        if (!ok) {
          // The body cannot be ended properly: the client sees the answer cut short.
          self->logRequest(self->exchange_->ctx.response.status);
          return self->close();
        }
        self->endStream();
      });
    });
  });
}

void Session::endStream() {
  response_->body().data = nullptr;
  response_->body().size = 0;
  response_->body().more = false;
  stream_.expires_after(state_->options.idle_timeout);
  bhttp::async_write(stream_, *serializer_, [self = self()](beast::error_code ec, std::size_t) {
    self->onAnswerWritten(ec);
  });
}

void Session::onAnswerWritten(beast::error_code ec) {
  stream_.expires_never();
  logRequest(exchange_->ctx.response.status);
  file_.close();
  serializer_.reset();
  response_.reset();
  if (ec) return close();
  if (!keep_alive_) return closeGracefully();
  next();
}

// ---- Between requests --------------------------------------------------------------------------

void Session::logRequest(int status) {
  if (exchange_ == nullptr || exchange_->logged) return;
  exchange_->logged = true;
  state_->options.request_log(RequestLogLine(*exchange_, status));
}

void Session::releaseExchange() {
  if (exchange_ != nullptr && exchange_->ctx.request.form != nullptr) {
    // Removing the temporary files of an uploaded form is disk work: on the pool.
    net::post(state_->pool, [exchange = std::shared_ptr<Exchange>(std::move(exchange_))] {});
  }
  exchange_.reset();
}

void Session::next() {
  releaseExchange();
  handed_over_ = false;
  if (parser_ && parser_->is_header_done() && !parser_->is_done()) return discardBodyThenNext();
  readHeader();
}

void Session::discardBodyThenNext() {
  piece_.resize(kPieceSize);
  auto& body = parser_->get().body();
  body.data = piece_.data();
  body.size = piece_.size();
  stream_.expires_after(state_->options.idle_timeout);
  bhttp::async_read_some(stream_, buffer_, *parser_, [self = self()](beast::error_code ec, std::size_t) {
    self->stream_.expires_never();
    self->parser_->get().body().data = nullptr;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (ec) return self->close();
    if (!self->parser_->is_done()) return self->discardBodyThenNext();
    self->readHeader();
  });
}

void Session::closeGracefully() {
  releaseExchange();
  beast::error_code ec;
  stream_.socket().shutdown(net::ip::tcp::socket::shutdown_send, ec);
  if (ec) return close();
  piece_.resize(kPieceSize);
  stream_.expires_after(kLingerTime);
  // Reads until the client closes its side or the linger time is over.
  struct Linger {
    std::shared_ptr<Session> self;
    void operator()(beast::error_code read_error = {}, std::size_t = 0) {
      if (read_error) return self->close();
      self->stream_.async_read_some(net::buffer(self->piece_), std::move(*this));
    }
  };
  Linger{self()}();
}

void Session::close() {
  if (exchange_ != nullptr) logRequest(exchange_->ctx.response.status);
  releaseExchange();
  beast::error_code ec;
  if (stream_.socket().is_open()) {
    stream_.socket().shutdown(net::ip::tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }
}

}  // namespace mm::http
