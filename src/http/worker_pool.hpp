// The worker pool for blocking request work (service control, child processes, bcrypt, disk), so
// that no network thread ever waits for it. Its threads keep the normal priority: a lowered
// priority would pass to every program they start (the collector among them), which could never
// raise it again. CPU-heavy work limits its own concurrency instead (bcrypt: see auth/password).
#pragma once

#include <cstddef>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace mm::http {

class WorkerPool {
 public:
  explicit WorkerPool(std::size_t threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Post work here (boost::asio::post).
  boost::asio::io_context& context() { return context_; }
  // Drops queued work; running work finishes. Then waits for the threads.
  void Stop();

 private:
  boost::asio::io_context context_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
};

}  // namespace mm::http
