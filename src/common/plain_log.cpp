// The plain line logger.
#include "common/plain_log.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "platform/time.hpp"

namespace mm {
namespace {

// Serializes writes and target changes, so lines from concurrent threads never interleave.
std::mutex g_mutex;
std::FILE* g_target = nullptr;  // nullptr: standard error

// Builds the whole line before the lock is taken, so only the write holds the mutex. The stamp is
// local year/month/day hours:minutes:seconds followed by a blank.
std::string formatLine(std::string_view message) {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  const std::tm t = platform::LocalTime(now);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  std::string line(stamp);
  line.append(message);
  // A message that already ends in a line feed gets no second one. An empty message still yields
  // the stamp and one line feed.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

}  // namespace

void PlainPrint(std::string_view message) {
  const std::string line = formatLine(message);
  std::lock_guard lock(g_mutex);
  std::FILE* out = g_target ? g_target : stderr;
  std::fwrite(line.data(), 1, line.size(), out);
  std::fflush(out);
}

void PlainFatal(std::string_view message) {
  PlainPrint(message);
  // Flushes every open output stream, because _Exit ends the process without flushing buffers or
  // running exit handlers.
  std::fflush(nullptr);
  std::_Exit(1);
}

void RedirectPlain(std::FILE* target) {
  std::lock_guard lock(g_mutex);
  g_target = target;
}

}  // namespace mm
