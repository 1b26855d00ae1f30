// The worker pool.
#include "http/worker_pool.hpp"


namespace mm::http {

// The work guard keeps each thread's run() from returning while the queue is empty; a request for
// zero threads still gets one thread.
WorkerPool::WorkerPool(std::size_t threads) : work_(context_.get_executor()) {
  if (threads == 0) threads = 1;
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { context_.run(); });
  }
}

WorkerPool::~WorkerPool() { Stop(); }

// Dropping the guard before stop() lets every run() return; the cleared vector makes a second
// Stop, such as the destructor's, a no-op.
void WorkerPool::Stop() {
  work_.reset();
  context_.stop();
  for (std::thread& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

}  // namespace mm::http
