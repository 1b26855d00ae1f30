// Linux: the detached child's surroundings.
#include "platform/linux/detached_child_linux.hpp"

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace mm::platform {

// Returns the open-descriptor limit from sysconf, or 1024 when it reports none (-1 or 0), and caps
// it at INT_MAX so the narrowing cast cannot overflow.
int MaxDescriptorCount() {
  const long open_max = ::sysconf(_SC_OPEN_MAX);
  if (open_max <= 0) return 1024;
  return open_max > INT_MAX ? INT_MAX : static_cast<int>(open_max);
}

void DetachForExec(int keep_fd, int max_fd) {
  ::setsid();
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &action, nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null_fd, fd);
    if (null_fd > 2) ::close(null_fd);
  }
  // close_range closes [3, keep_fd-1] and [keep_fd+1, top], leaving 0 to 2 and keep_fd open; with
  // keep_fd 7 it closes 3..6, then 8 upward. A keep_fd of 3 or less skips the first range. If
  // either call fails, the loop closes every descriptor below max_fd except keep_fd, one by one.
  const unsigned kept = static_cast<unsigned>(keep_fd);
  bool closed = kept <= 3 || ::close_range(3, kept - 1, 0) == 0;
  closed = ::close_range(kept + 1, ~0U, 0) == 0 && closed;
  if (!closed) {
    for (int fd = 3; fd < max_fd; ++fd) {
      if (fd != keep_fd) ::close(fd);
    }
  }
}

}  // namespace mm::platform
