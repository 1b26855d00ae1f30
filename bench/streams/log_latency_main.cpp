// Latency of the live log stream: `log_latency --file PATH [--host H] [--port P] [--service S]
// [--lines N] [--interval-ms T]` follows /websocket/log/S (default "movrik") while it appends N
// lines (default 200), one every T ms (default 10), to PATH, the file that the service word names
// on the server; half-way the file is rotated (renamed to PATH.1 and created anew). It reports the
// time from each append to the line's arrival (median, p99, max) and the lines that never
// arrived within 5 seconds of the last append. Lines are marked with this run's id; other lines
// of the file (its last 50, or what others write) are ignored.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

int usage() {
  std::fputs("usage: log_latency --file PATH [--host H] [--port P] [--service S] [--lines N] [--interval-ms T]\n",
             stderr);
  return 2;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  std::string port = "8819";
  std::string service = "movrik";
  std::string file;
  int lines = 200;
  int interval_ms = 10;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--host") {
      host = value;
    } else if (arg == "--port") {
      port = value;
    } else if (arg == "--service") {
      service = value;
    } else if (arg == "--file") {
      file = value;
    } else if (arg == "--lines") {
      lines = std::atoi(value);
    } else if (arg == "--interval-ms") {
      interval_ms = std::atoi(value);
    } else {
      return usage();
    }
  }
  if (file.empty() || lines <= 0 || interval_ms < 0) return usage();

  const std::string run_id = "bench-" + std::to_string(std::random_device{}());
  std::vector<Clock::time_point> appended(static_cast<std::size_t>(lines));
  std::vector<Clock::time_point> arrived(static_cast<std::size_t>(lines));
  std::vector<bool> seen(static_cast<std::size_t>(lines), false);
  std::mutex mutex;  // guards appended (written by the appender, read by the reader)

  net::io_context ioc;
  websocket::stream<beast::tcp_stream> ws(ioc);
  try {
    tcp::resolver resolver(ioc);
    net::connect(beast::get_lowest_layer(ws).socket(), resolver.resolve(host, port));
    ws.handshake(host + ":" + port, "/websocket/log/" + service);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "connect: %s\n", e.what());
    return 1;
  }

  // The reader: every line of this run, by its number.
  std::atomic<int> received{0};
  std::thread reader([&] {
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (;;) {
      ws.read(buffer, ec);
      if (ec) return;
      const auto at = Clock::now();
      const std::string text = beast::buffers_to_string(buffer.data());
      buffer.clear();
      if (text.rfind(run_id + " ", 0) != 0) continue;
      const int number = std::atoi(text.c_str() + run_id.size() + 1);
      if (number < 0 || number >= lines) continue;
      std::lock_guard lock(mutex);
      if (!seen[static_cast<std::size_t>(number)]) {
        seen[static_cast<std::size_t>(number)] = true;
        arrived[static_cast<std::size_t>(number)] = at;
        ++received;
      }
    }
  });

  // The follower starts at the end of the file: give the stream a moment to be set up.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 0; i < lines; ++i) {
    if (i == lines / 2) {
      std::error_code ignored;
      std::filesystem::rename(file, file + ".1", ignored);
    }
    {
      std::ofstream out(file, std::ios::binary | std::ios::app);
      std::lock_guard lock(mutex);
      appended[static_cast<std::size_t>(i)] = Clock::now();
      out << run_id << ' ' << i << " the quick brown fox jumps over the lazy dog\n";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  const auto wait_until = Clock::now() + std::chrono::seconds(5);
  while (received.load() < lines && Clock::now() < wait_until) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
  beast::get_lowest_layer(ws).socket().close(ignored);
  reader.join();

  std::vector<double> latency;
  int lost = 0;
  for (std::size_t i = 0; i < appended.size(); ++i) {
    if (!seen[i]) {
      ++lost;
      continue;
    }
    latency.push_back(millis(arrived[i] - appended[i]));
  }
  std::sort(latency.begin(), latency.end());
  const auto at = [&](double q) { return latency[std::min(latency.size() - 1, static_cast<std::size_t>(q * static_cast<double>(latency.size())))]; };
  std::printf("%d lines appended (rotation after %d), %d lost\n", lines, lines / 2, lost);
  if (!latency.empty()) {
    std::printf("append to arrival: median %.1f ms, p99 %.1f ms, max %.1f ms\n", at(0.5), at(0.99), latency.back());
  }
  return lost == 0 ? 0 : 1;
}
