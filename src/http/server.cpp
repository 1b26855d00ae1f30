// The listener, the network threads and the worker pool.
#include "http/server.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/session.hpp"
#include "http/worker_pool.hpp"
#include "platform/sockets.hpp"

namespace mm::http {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

constexpr std::chrono::milliseconds kAcceptRetry{100};

// Sockets must never be inherited by child processes: a collector started by the manager would
// keep port 8819 and a restarted manager would find it taken. Asio 1.81 creates sockets with plain
// socket() and accept(), without SOCK_CLOEXEC, so the platform layer has to mark them.
template <class Socket>
void markNotInheritable(Socket& socket) {
  platform::SetSocketNotInheritable(static_cast<std::uintptr_t>(socket.native_handle()));
}

void writeTo(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The request log goes to standard output through the stream's buffer, one write per burst
// rather than one per request: a flusher thread empties the buffer every 100 ms.
void writeRequestLog(std::string_view line) {
  static const bool flusher_started = [] {
    std::thread([] {
      while (true) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::fflush(stdout);
      }
    }).detach();
    return true;
  }();
  (void)flusher_started;
  std::fwrite(line.data(), 1, line.size(), stdout);
}

ServerOptions withSinks(ServerOptions options) {
  if (!options.request_log) options.request_log = writeRequestLog;
  if (!options.fault_log) options.fault_log = [](std::string_view text) { writeTo(stderr, text); };
  if (options.temp_dir.empty()) {
    std::error_code ec;
    options.temp_dir = std::filesystem::temp_directory_path(ec).string();
  }
  options.network_threads = std::max(options.network_threads, 1);
  options.worker_threads = std::max(options.worker_threads, 1);
  return options;
}

}  // namespace

struct HttpServer::Impl {
  Impl(const web::Router& router, ServerOptions options)
      : contexts(makeContexts(options.network_threads)),
        pool(static_cast<std::size_t>(withSinks(options).worker_threads)),
        state(std::make_shared<ServerState>(router, withSinks(std::move(options)), pool.context())) {}

  // Each connection lives on one network thread's io_context, taken in turn, for its whole life:
  // its handlers never cross threads, so no strand and no hand-over between network threads.
  net::io_context& nextContext() {
    net::io_context& context = *contexts[next_context];
    next_context = (next_context + 1) % contexts.size();
    return context;
  }

  void accept() {
    acceptor.async_accept(nextContext(), [this](boost::system::error_code ec, tcp::socket socket) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
      if (ec) {
        // Out of descriptors or memory for the moment: try again a little later.
        retry.expires_after(kAcceptRetry);
        retry.async_wait([this](boost::system::error_code wait_error) {
          if (!wait_error) accept();
        });
        return;
      }
      markNotInheritable(socket);
      std::make_shared<Session>(std::move(socket), state)->Start();
      accept();
    });
  }

  static std::vector<std::unique_ptr<net::io_context>> makeContexts(int count) {
    std::vector<std::unique_ptr<net::io_context>> made;
    for (int i = 0; i < std::max(count, 1); ++i) made.push_back(std::make_unique<net::io_context>());
    return made;
  }

  // Declared first, destroyed last: the sessions that their queued handlers hold close their
  // sockets against them. One per network thread, each run by that thread alone.
  std::vector<std::unique_ptr<net::io_context>> contexts;
  WorkerPool pool;
  tcp::acceptor acceptor{*contexts.front()};
  net::steady_timer retry{*contexts.front()};
  std::shared_ptr<ServerState> state;
  std::size_t next_context = 0;  // touched only by the accepting handler
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  std::mutex mutex;
  std::condition_variable stopped_changed;
  bool listening = false;
  bool started = false;
  bool stopped = false;
  std::uint16_t port = 0;
};

HttpServer::HttpServer(const web::Router& router, ServerOptions options)
    : impl_(std::make_unique<Impl>(router, std::move(options))) {}

HttpServer::~HttpServer() { Stop(); }

Error HttpServer::Listen() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->listening) return {};
  const ServerOptions& options = impl_->state->options;
  const std::string where = "listen tcp " + options.address + ":" + std::to_string(options.port) + ": ";
  boost::system::error_code ec;
  const auto address = net::ip::make_address(options.address, ec);
  if (ec) return Error(where + "address " + options.address + ": " + ec.message());
  const tcp::endpoint endpoint(address, options.port);
  auto& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return Error(where + "socket: " + ec.message());
  markNotInheritable(acceptor);
  acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (ec) return Error(where + "setsockopt: " + ec.message());
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Error(where + "bind: " + ec.message());
  }
  impl_->port = acceptor.local_endpoint(ec).port();
  impl_->listening = true;
  return {};
}

std::uint16_t HttpServer::Port() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->port;
}

Error HttpServer::Start() {
  if (Error error = Listen(); error) return error;
  std::lock_guard lock(impl_->mutex);
  if (impl_->started || impl_->stopped) return {};
  impl_->started = true;
  for (auto& context : impl_->contexts) {
    impl_->work.push_back(net::make_work_guard(*context));
  }
  net::post(*impl_->contexts.front(), [impl = impl_.get()] { impl->accept(); });
  for (auto& context : impl_->contexts) {
    impl_->threads.emplace_back([context = context.get()] { context->run(); });
  }
  return {};
}

Error HttpServer::Run() {
  if (Error error = Start(); error) return error;
  std::unique_lock lock(impl_->mutex);
  impl_->stopped_changed.wait(lock, [&] { return impl_->stopped; });
  return {};
}

void HttpServer::Stop() {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  net::post(*impl_->contexts.front(), [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->retry.cancel();
  });
  impl_->work.clear();
  for (auto& context : impl_->contexts) context->stop();
  for (std::thread& thread : impl_->threads) thread.join();
  impl_->threads.clear();
  // No socket operation runs any more: writers waiting for one give up, running handlers end.
  impl_->state->stopped = true;
  impl_->pool.Stop();
  impl_->stopped_changed.notify_all();
}

}  // namespace mm::http
