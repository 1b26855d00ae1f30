// The running configuration, published as immutable snapshots under a mutex.
#include "config/running_config.hpp"

#include <mutex>
#include <utility>

namespace mm::config {
namespace {

struct State {
  // Guards the pointer only; a snapshot, once published, is never changed.
  std::mutex current_mutex;
  std::shared_ptr<const Server> current = std::make_shared<const Server>();
  // Orders the writers (Publish and Update's read-modify-publish), so that no update is lost.
  std::mutex writer_mutex;
};

// Never destroyed: the configuration watch may still reload while the process exits.
State& state() {
  static State* instance = new State;
  return *instance;
}

void publishLocked(State& s, Server server) {
  auto snapshot = std::make_shared<const Server>(std::move(server));
  std::lock_guard lock(s.current_mutex);
  s.current.swap(snapshot);
  // The old snapshot is released after the lock, when `snapshot` goes out of scope.
}

}  // namespace

std::shared_ptr<const Server> Current() {
  State& s = state();
  std::lock_guard lock(s.current_mutex);
  return s.current;
}

void Publish(Server server) {
  State& s = state();
  std::lock_guard lock(s.writer_mutex);
  publishLocked(s, std::move(server));
}

void Update(const std::function<void(Server&)>& change) {
  State& s = state();
  std::lock_guard lock(s.writer_mutex);
  Server copy = *Current();
  change(copy);
  publishLocked(s, std::move(copy));
}

}  // namespace mm::config
