// The worker pool for blocking request work: its threads run at a lower priority than the
// network threads, so that a burst of slow work (twenty logins at cost 10) does not slow the
// answers that need no worker.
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
