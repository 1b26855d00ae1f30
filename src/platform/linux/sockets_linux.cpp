// Linux: FD_CLOEXEC on socket descriptors.
#include "platform/sockets.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace mm::platform {

// The flags are read first so that FD_CLOEXEC is added to them; a failure of either fcntl call
// gives the errno text.
Error SetSocketNotInheritable(std::uintptr_t native_socket) {
  // On Linux the native socket is the descriptor number.
  const int fd = static_cast<int>(native_socket);
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) < 0) {
    return Error(std::string("fcntl FD_CLOEXEC: ") + std::strerror(errno));
  }
  return {};
}

}  // namespace mm::platform
