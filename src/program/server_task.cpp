// The server task. The web front is not built yet: the task holds the start task open for the
// life of the process.
#include "program/server_task.hpp"

#include <condition_variable>
#include <mutex>

namespace mm::program {

void RunServerTask() {
  std::mutex mutex;
  std::condition_variable never;
  std::unique_lock lock(mutex);
  never.wait(lock, [] { return false; });
}

}  // namespace mm::program
