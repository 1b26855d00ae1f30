// Linux: directory watch through inotify, read on a thread of its own; an eventfd wakes that
// thread when the watch is destroyed.
#include "platform/file_watch.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

namespace mm::platform {
namespace {

constexpr std::uint32_t kWatchMask = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_MOVED_TO |
                                     IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_ONLYDIR;

std::string errnoText(int error) {
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);
}

// What the watch thread needs; shared with the DirectoryWatch, so that the thread may outlive
// a watch destroyed from inside its own callback.
struct WatchState {
  int inotify_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::function<bool(const WatchEvent&)> on_event;

  ~WatchState() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }
};

// Translates one inotify record; false when it ends the watch.
bool deliver(WatchState& state, const inotify_event& event) {
  if (event.mask & (IN_DELETE_SELF | IN_IGNORED)) return false;
  // Records about the directory itself carry no name; overflow records none either.
  if (event.len == 0 || event.name[0] == '\0') return true;
  WatchEvent out{event.name, WatchEventKind::kWrite};
  if (event.mask & (IN_CREATE | IN_MOVED_TO)) {
    out.kind = WatchEventKind::kCreate;
  } else if (event.mask & IN_DELETE) {
    out.kind = WatchEventKind::kRemove;
  } else if (event.mask & IN_MOVED_FROM) {
    out.kind = WatchEventKind::kRename;
  } else if (!(event.mask & (IN_MODIFY | IN_CLOSE_WRITE))) {
    return true;
  }
  if (state.stopping.load()) return false;
  return state.on_event(out);
}

void watchLoop(const std::shared_ptr<WatchState>& state) {
  // Large enough for many records; inotify never splits one across reads.
  alignas(inotify_event) std::array<char, 64 * 1024> buffer;
  while (!state->stopping.load()) {
    pollfd fds[2] = {{state->inotify_fd, POLLIN, 0}, {state->wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents & (POLLERR | POLLNVAL)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const ssize_t n = ::read(state->inotify_fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    for (ssize_t offset = 0; offset < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + offset);
      if (!deliver(*state, *event)) return;
      offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

class LinuxDirectoryWatch final : public DirectoryWatch {
 public:
  explicit LinuxDirectoryWatch(std::shared_ptr<WatchState> state)
      : state_(std::move(state)), thread_([state = state_] { watchLoop(state); }) {}

  ~LinuxDirectoryWatch() override {
    state_->stopping.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t ignored = ::write(state_->wake_fd, &one, sizeof one);
    // Destroyed by its own callback: the thread ends by itself after the callback returns.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

 private:
  std::shared_ptr<WatchState> state_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<DirectoryWatch>> WatchDirectory(
    const std::string& directory, std::function<bool(const WatchEvent&)> on_event) {
  auto state = std::make_shared<WatchState>();
  state->on_event = std::move(on_event);
  state->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (state->inotify_fd < 0) return Error("watch " + directory + ": " + errnoText(errno));
  if (::inotify_add_watch(state->inotify_fd, directory.c_str(), kWatchMask) < 0) {
    return Error("watch " + directory + ": " + errnoText(errno));
  }
  state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return Error("watch " + directory + ": " + errnoText(errno));
  return std::unique_ptr<DirectoryWatch>(new LinuxDirectoryWatch(std::move(state)));
}

}  // namespace mm::platform
