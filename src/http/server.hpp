// The console's HTTP/1.1 server: a few network threads, each with an io_context of its own, carry
// the sockets; request steps and handlers run on a worker pool, so that nothing blocks a network
// thread.
// Boost.Beast stays inside the implementation: this header is free of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "http/dispatch.hpp"
#include "web/router.hpp"

namespace mm::http {

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 8819;  // 0: any free port (tests), see HttpServer::Port
  int network_threads = 2;
  int worker_threads = 8;
  std::size_t header_limit = 64 * 1024;         // request line and fields; beyond: 431
  std::uint64_t max_body_bytes = 64ull << 20;   // a body that is not a form; beyond: 413
  std::uint64_t form_memory_bytes = 32ull << 20;  // form file content held in memory
  std::string temp_dir;  // temporary files of forms; empty: the system's temporary directory
  // A connection on which nothing moves for this long (no byte read or written while the
  // server waits for one) is closed. No limit applies to a request or an answer as a whole.
  std::chrono::seconds idle_timeout{300};
  TextSink request_log;  // request log lines; default: standard output
  TextSink fault_log;    // fault reports; default: standard error
};

class HttpServer {
 public:
  // `router` must outlive the server and stay unchanged while it serves.
  explicit HttpServer(const web::Router& router, ServerOptions options = {});
  ~HttpServer();  // stops serving
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens (SO_REUSEADDR); fails when the address cannot be used, with a message like
  // "listen tcp 0.0.0.0:8819: bind: Address already in use".
  Error Listen();
  // The bound port, once listening.
  std::uint16_t Port() const;
  // Listens when not yet listening, then serves on the network threads and returns at once.
  Error Start();
  // Start, then blocks until Stop.
  Error Run();
  // Stops accepting, drops every connection, waits for running handlers, ends Run. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace mm::http
