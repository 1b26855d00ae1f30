// Stop/start cycle time of the collector through the console: `control [--port P] [--cycles N]
// [--user U] [--password W]` logs in, keeps one WebSocket open on /websocket/movrikstatus,
// installs and starts the collector (GET /movrikManage/install and /start; "already installed"
// or "already running" answers are accepted), then runs N cycles (default 20) of GET
// /movrikManage/stop and GET /movrikManage/start. A cycle lasts from the stop request to the first
// state message with the state "RUNNING" that follows it; it reports each cycle with its parts
// (the stop answer, the start answer, start answer to that message), then median and p99.
//
// Each action starts one state check, which broadcasts one message; a cycle therefore also waits
// (untimed) for its second message, so that the next cycle does not start with a stale one.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/http_client.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using mm::test::Fetch;
using mm::test::HttpAnswer;
using mm::test::HttpCall;
using mm::test::WebSocketClient;

constexpr int kMessagesPerCycle = 2;  // the stop's state check and the start's
constexpr auto kRunningWait = std::chrono::seconds(10);
constexpr auto kTailWait = std::chrono::seconds(3);

int usage() {
  std::fputs("usage: control [--port P] [--cycles N] [--user U] [--password W]\n", stderr);
  return 2;
}

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The text value of `"key":` in a flat JSON object (spaces allowed around the colon), or "".
std::string textField(std::string_view json, std::string_view key) {
  const std::string quoted = "\"" + std::string(key) + "\"";
  auto at = json.find(quoted);
  if (at == std::string_view::npos) return {};
  at = json.find_first_not_of(" \t", at + quoted.size());
  if (at == std::string_view::npos || json[at] != ':') return {};
  at = json.find_first_not_of(" \t", at + 1);
  if (at == std::string_view::npos || json[at] != '"') return {};
  const auto end = json.find('"', at + 1);
  if (end == std::string_view::npos) return {};
  return std::string(json.substr(at + 1, end - at - 1));
}

// Nearest-rank percentile of sorted values.
double percentile(const std::vector<double>& sorted, double p) {
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(sorted.size())));
  return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

class Console {
 public:
  Console(std::uint16_t port, std::string token) : port_(port), token_(std::move(token)) {}

  HttpAnswer Get(const std::string& route) const {
    HttpCall call;
    call.target = "/movrikManage/" + route;
    call.headers = {{"Authorization", "Bearer " + token_}};
    return Fetch(port_, call);
  }

 private:
  std::uint16_t port_;
  std::string token_;
};

// Reads state messages until one says RUNNING; `seen` collects the state words read.
bool awaitRunning(WebSocketClient& ws, Clock::time_point deadline, std::vector<std::string>& seen) {
  while (Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto message = ws.Next(std::max(left, std::chrono::milliseconds(1)));
    if (!message) return false;
    seen.push_back(textField(*message, "state"));
    if (seen.back() == "RUNNING") return true;
  }
  return false;
}

void awaitMessages(WebSocketClient& ws, std::size_t count, std::vector<std::string>& seen) {
  const auto deadline = Clock::now() + kTailWait;
  while (seen.size() < count && Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const auto message = ws.Next(std::max(left, std::chrono::milliseconds(1)));
    if (!message) return;
    seen.push_back(textField(*message, "state"));
  }
}

std::string joined(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + (word.empty() ? "\"\"" : word);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  int port = 8819;
  int cycles = 20;
  std::string user = "admin";
  std::string password = "Movrik@2025";
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--port") {
      port = std::atoi(value);
    } else if (arg == "--cycles") {
      cycles = std::atoi(value);
    } else if (arg == "--user") {
      user = value;
    } else if (arg == "--password") {
      password = value;
    } else {
      return usage();
    }
  }
  if (port <= 0 || port > 65535 || cycles <= 0) return usage();
  const auto port16 = static_cast<std::uint16_t>(port);

  HttpCall login;
  login.method = "POST";
  login.target = "/login";
  login.headers = {{"Content-Type", "application/json"}};
  login.body = R"({"username":")" + user + R"(","password":")" + password + R"("})";
  const std::string token = textField(Fetch(port16, login).body, "token");
  if (token.empty()) {
    std::fputs("control: login failed\n", stderr);
    return 1;
  }
  const Console console(port16, token);

  WebSocketClient ws(port16, "/websocket/movrikstatus?token=" + token);
  const auto first = ws.connected() ? ws.Next() : std::nullopt;
  if (!first) {
    std::fprintf(stderr, "control: no state stream (handshake status %d)\n", ws.handshake_status());
    return 1;
  }
  std::printf("first state message: %s\n", first->c_str());

  // Setup: whatever the answers, the start's state check must report RUNNING.
  for (const char* route : {"install", "start"}) {
    const HttpAnswer answer = console.Get(route);
    std::printf("setup %s: %d %s\n", route, answer.status, answer.body.c_str());
  }
  std::vector<std::string> setup_seen;
  if (!awaitRunning(ws, Clock::now() + kRunningWait, setup_seen)) {
    std::fprintf(stderr, "control: the collector did not report RUNNING after setup (saw: %s)\n",
                 joined(setup_seen).c_str());
    return 1;
  }
  awaitMessages(ws, kMessagesPerCycle, setup_seen);

  std::vector<double> totals;
  std::vector<double> stops;
  std::vector<double> starts;
  std::vector<double> tails;
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    const auto began = Clock::now();
    const HttpAnswer stopped = console.Get("stop");
    const auto stop_answered = Clock::now();
    const HttpAnswer started = console.Get("start");
    const auto start_answered = Clock::now();
    if (stopped.status != 200 || started.status != 200) {
      std::fprintf(stderr, "control: cycle %d: stop answered %d %s, start answered %d %s\n", cycle,
                   stopped.status, stopped.body.c_str(), started.status, started.body.c_str());
      return 1;
    }
    std::vector<std::string> seen;
    if (!awaitRunning(ws, start_answered + kRunningWait, seen)) {
      std::fprintf(stderr, "control: cycle %d: no RUNNING message (saw: %s)\n", cycle, joined(seen).c_str());
      return 1;
    }
    const auto running = Clock::now();
    awaitMessages(ws, kMessagesPerCycle, seen);

    totals.push_back(millis(running - began));
    stops.push_back(millis(stop_answered - began));
    starts.push_back(millis(start_answered - stop_answered));
    tails.push_back(millis(running - start_answered));
    std::printf("cycle %2d: %7.1f ms (stop %6.1f, start %6.1f, to RUNNING %6.1f; messages: %s)\n", cycle,
                totals.back(), stops.back(), starts.back(), tails.back(), joined(seen).c_str());
  }

  std::vector<double> sorted = totals;
  std::sort(sorted.begin(), sorted.end());
  std::printf("cycles: %d; cycle time median %.1f ms, p99 %.1f ms, max %.1f ms (goal: median <= 150 ms)\n",
              cycles, median(totals), percentile(sorted, 99), sorted.back());
  std::printf("medians of the parts: stop answer %.1f ms, start answer %.1f ms, start answer to RUNNING %.1f ms\n",
              median(stops), median(starts), median(tails));
  return 0;
}
