// Socket handles that child processes never inherit.
// Platform specific code is in linux/sockets_linux.cpp and win/sockets_win.cpp.
#pragma once

#include <cstdint>

#include "common/error.hpp"

namespace mm::platform {

// Marks a socket (a native handle as the networking library gives it) close-on-exec / not
// inheritable. Asio creates its sockets without that flag.
Error SetSocketNotInheritable(std::uintptr_t native_socket);

}  // namespace mm::platform
