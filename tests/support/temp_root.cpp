/*
 * Gives each TempRoot its own directory under test-roots in the build tree, named from the process
 * id, a process-wide counter and a clock stamp so that fixtures and parallel runs do not collide,
 * and deletes that whole tree when the fixture is destroyed; ReadFile and WriteFile move bytes
 * unchanged.
 */
#include "support/temp_root.hpp"

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace mm::test {

TempRoot::TempRoot() {
  static std::atomic<int> counter{0};
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ = std::filesystem::path(MM_TEST_BINARY_DIR) / "test-roots" /
          ("r" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(stamp % 1000000));
  std::filesystem::create_directories(path_);
  // Resolved only after creation, because canonical needs an existing path; tests can then compare
  // against link-free paths.
  path_ = std::filesystem::canonical(path_);
}

TempRoot::~TempRoot() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteFile(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace mm::test
