// Helpers of the platform tests: polling with a generous deadline, reading fixture markers.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

namespace mm::platform::test_util {

// Polls `done` until it holds or a generous deadline passes; true when it held.
template <class Predicate>
bool WaitUntil(Predicate done, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline std::string Slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The value of "key=" in a marker written by the fixture program (one key=value per line).
inline std::string MarkerValue(const std::string& marker, const std::string& key) {
  const std::string prefix = key + "=";
  std::size_t begin = 0;
  while (begin < marker.size()) {
    std::size_t end = marker.find('\n', begin);
    if (end == std::string::npos) end = marker.size();
    if (marker.compare(begin, prefix.size(), prefix) == 0) {
      return marker.substr(begin + prefix.size(), end - begin - prefix.size());
    }
    begin = end + 1;
  }
  return "";
}

// True once the process has ended: gone from /proc, or a zombie waiting for its reaper.
inline bool ProcessEnded(const std::string& pid) {
  const std::string stat = Slurp("/proc/" + pid + "/stat");
  const auto paren = stat.rfind(')');
  return stat.empty() || paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

}  // namespace mm::platform::test_util
