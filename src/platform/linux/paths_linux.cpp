// Linux: executable path from /proc/self/exe, links resolved with realpath(3).
#include "platform/paths.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace mm::platform {

Result<std::string> ExecutablePath() {
  // readlink returns the byte count and writes no terminating zero, so the string is cut to that
  // count.
  std::string buffer(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n <= 0) return Error(std::string("cannot read /proc/self/exe: ") + std::strerror(errno));
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

Result<std::string> ResolveLinks(const std::string& path) {
  if (path.empty()) return Error("empty path");
  // Given nullptr, realpath allocates the result with malloc; it is copied and then freed. It
  // fails when any component is missing.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return Error(path + ": " + std::strerror(errno));
  std::string result(resolved);
  std::free(resolved);
  return result;
}

// An unset variable and an empty one both give ""; HasEnv tells them apart.
std::string GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value ? std::string(value) : std::string();
}

bool HasEnv(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

// The final 1 replaces any existing value.
void SetEnv(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void UnsetEnv(const std::string& name) { ::unsetenv(name.c_str()); }

// PATH entries are separated by colons on Linux, and executables need no suffix, so ExecutableName
// returns the base unchanged.
char SearchPathSeparator() { return ':'; }

std::string ExecutableName(const std::string& base) { return base; }

}  // namespace mm::platform
