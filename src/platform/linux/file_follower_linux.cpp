// Linux: the file follower polls with stat/fstat and reads with pread on a descriptor that child
// processes never inherit. The open descriptor keeps a renamed or deleted file's inode alive, so
// a re-created file always shows a different device/inode pair.
#include "platform/file_follower.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <sys/types.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mm::platform {
namespace {

constexpr std::size_t kReadChunkBytes = 64 * 1024;

std::string errnoText(int error) {
  char buffer[256];
  return ::strerror_r(error, buffer, sizeof buffer);
}

// Everything the follower's thread touches; shared with the FileFollower so that the thread may
// outlive a follower stopped or destroyed from inside its own callback.
struct FollowState {
  std::string path;
  FileFollower::LineHandler on_line;
  std::chrono::milliseconds interval{};

  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<bool> stopping{false};

  // Touched by the follower's thread only (and by Start before the thread exists).
  int fd = -1;
  dev_t device = 0;
  ino_t inode = 0;
  off_t offset = 0;      // next byte to read
  std::string partial;   // a line whose line feed has not arrived yet
  std::vector<char> buffer = std::vector<char>(kReadChunkBytes);

  ~FollowState() { closeFile(); }

  void closeFile() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }

  // Opens the path; 0 on success, else the errno value. The read position is the end of the
  // file or its beginning.
  int openFile(bool at_end) {
    const int opened = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened < 0) return errno;
    struct stat info {};
    if (::fstat(opened, &info) != 0) {
      const int saved = errno;
      ::close(opened);
      return saved;
    }
    if (S_ISDIR(info.st_mode)) {
      ::close(opened);
      return EISDIR;
    }
    fd = opened;
    device = info.st_dev;
    inode = info.st_ino;
    offset = at_end ? info.st_size : 0;
    return 0;
  }

  void deliver(std::string line) {
    if (stopping.load()) return;
    on_line(std::move(line));
  }

  void flushPartial() {
    if (partial.empty()) return;
    std::string line = std::move(partial);
    partial.clear();
    deliver(std::move(line));
  }

  void split(const char* data, std::size_t size) {
    const char* const end = data + size;
    while (data < end && !stopping.load()) {
      const auto* feed = static_cast<const char*>(std::memchr(data, '\n', static_cast<std::size_t>(end - data)));
      if (feed == nullptr) {
        partial.append(data, end);
        return;
      }
      if (partial.empty()) {
        deliver(std::string(data, feed));
      } else {
        partial.append(data, feed);
        flushPartial();
      }
      data = feed + 1;
    }
  }

  // Reads the open file from `offset` to its current end. A read error leaves the rest for the
  // next poll.
  void drain() {
    while (fd >= 0 && !stopping.load()) {
      const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), offset);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      offset += got;
      split(buffer.data(), static_cast<std::size_t>(got));
    }
  }

  void poll() {
    if (fd < 0 && openFile(false) != 0) return;

    struct stat open_info {};
    if (::fstat(fd, &open_info) == 0 && open_info.st_size < offset) {
      // Truncated in place: what was read is gone; the file starts over.
      flushPartial();
      offset = 0;
    }
    drain();

    struct stat named_info {};
    const bool named = ::stat(path.c_str(), &named_info) == 0;
    if (named && named_info.st_dev == device && named_info.st_ino == inode) return;

    // Rotated, or removed: the old file may have grown since the read above; finish it, and its
    // last line, before turning to the new one.
    drain();
    flushPartial();
    closeFile();
    if (named && openFile(false) == 0) drain();
  }
};

void followLoop(const std::shared_ptr<FollowState>& state) {
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      if (state->wake.wait_for(lock, state->interval, [&] { return state->stopping.load(); })) return;
    }
    state->poll();
  }
}

}  // namespace

struct FileFollower::Impl {
  std::shared_ptr<FollowState> state;
  std::thread thread;
  std::thread::id thread_id;
  std::mutex stop_mutex;  // one joiner at a time
};

FileFollower::FileFollower(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<FileFollower>> FileFollower::Start(const std::string& path, LineHandler on_line,
                                                          std::chrono::milliseconds interval) {
  auto state = std::make_shared<FollowState>();
  state->path = path;
  state->on_line = std::move(on_line);
  state->interval = interval;
  if (const int error = state->openFile(true); error != 0 && error != ENOENT) {
    return Error("open " + path + ": " + errnoText(error));
  }

  auto impl = std::make_unique<Impl>();
  impl->state = state;
  try {
    impl->thread = std::thread([state] { followLoop(state); });
  } catch (const std::system_error& e) {
    return Error("follow " + path + ": " + e.what());
  }
  impl->thread_id = impl->thread.get_id();
  return std::unique_ptr<FileFollower>(new FileFollower(std::move(impl)));
}

void FileFollower::Stop() {
  {
    std::lock_guard lock(impl_->state->mutex);
    impl_->state->stopping = true;
  }
  impl_->state->wake.notify_all();
  // From inside the callback the thread cannot be joined; it ends when the callback returns.
  if (std::this_thread::get_id() == impl_->thread_id) return;
  std::lock_guard lock(impl_->stop_mutex);
  if (impl_->thread.joinable()) impl_->thread.join();
}

FileFollower::~FileFollower() {
  Stop();
  if (impl_->thread.joinable()) impl_->thread.detach();
}

}  // namespace mm::platform
