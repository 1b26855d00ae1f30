// Load on the resource stream: `ws_load [--host H] [--port P] [--clients N] [--pushes K]
// [--pid PID]` opens N WebSocket clients to /websocket/serverinfo (at most 256 handshakes at a
// time), waits until every client has received K pushes of the resource pusher, and reports for
// each push how late each client got it relative to the first client (median, p99, max), the time
// to connect everyone, and, given the server's process id, its resident memory (VmRSS) before the
// clients, once all are connected, and after the pushes.
//
// A push is told apart by its bytes: the pusher queues the same text for every client, so a text
// that every client received (besides its own first snapshot) after all were connected is one
// push.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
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

// Caps the clients that are connecting or handshaking at once. Start fills up to this many, and
// each success or failure starts the next, so the count in flight never grows past it.
constexpr std::size_t kMaxHandshakes = 256;

// Settings from the command line. limit has no flag; it bounds the whole run, and once it has
// passed the watcher stops the loop.
struct Options {
  std::string host = "127.0.0.1";
  std::string port = "8819";
  std::size_t clients = 1000;
  std::size_t pushes = 2;
  long pid = 0;
  std::chrono::seconds limit{120};
};

// VmRSS of `pid` in KiB, or -1.
long residentKiB(long pid) {
  // Without a process id nothing is read, and rss_before stays -1, so the report leaves out the
  // memory line.
  if (pid <= 0) return -1;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // After the six characters of "VmRSS:" comes a number padded with spaces and followed by the
    // unit; strtol skips the spaces and stops at the unit. A file that cannot be read, or has no
    // such line, ends in -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// One arrival of a message: the client that read it and the moment its read completed.
struct Received {
  std::size_t client;
  Clock::time_point at;
};

// Every client runs on the one io_context that main runs on a single thread, so the counters and
// by_text_ are only ever touched from that thread and need no lock.
class Load {
 public:
  Load(net::io_context& ioc, Options options) : ioc_(ioc), options_(std::move(options)), endpoints_(resolve()) {}

  // Every client exists before any callback runs, and callbacks find their client by index in
  // clients_.
  void Start() {
    started_ = Clock::now();
    clients_.reserve(options_.clients);
    for (std::size_t i = 0; i < options_.clients; ++i) clients_.push_back(std::make_unique<Client>(ioc_));
    while (next_ < clients_.size() && in_flight_ < kMaxHandshakes) connectNext();
  }

  // A client that failed never counts as connected, so after any failure this stays false.
  bool AllConnected() const { return connected_ == clients_.size(); }
  std::size_t Failed() const { return failed_; }
  // Only meaningful once AllConnected is true; before that all_connected_ is still the clock's
  // maximum.
  Clock::duration ConnectTime() const { return all_connected_ - started_; }

  // The pushes that every client received after all were connected, in order of arrival.
  std::vector<const std::vector<Received>*> CompletePushes() const {
    std::vector<const std::vector<Received>*> complete;
    for (const auto& [text, arrivals] : by_text_) {
      // A text counts as a push when it has at least as many arrivals as there are clients and its
      // first arrival came no earlier than the last handshake. Texts sent while clients were still
      // joining are left out.
      if (arrivals.size() >= clients_.size() && arrivals.front().at >= all_connected_) complete.push_back(&arrivals);
    }
    // The map orders entries by text, so the list is sorted again by each push's first arrival to
    // number the pushes in time order.
    std::sort(complete.begin(), complete.end(),
              [](const auto* a, const auto* b) { return a->front().at < b->front().at; });
    return complete;
  }

 private:
  // Per-client state. messages counts the reads, so the first one, the client's own snapshot, can
  // be skipped.
  struct Client {
    explicit Client(net::io_context& ioc) : ws(ioc) {}
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
    std::size_t messages = 0;
  };

  // Resolved once in the constructor; every client connects to the same list of endpoints.
  tcp::resolver::results_type resolve() {
    tcp::resolver resolver(ioc_);
    return resolver.resolve(options_.host, options_.port);
  }

  // Starts the next client that has not been started. Its handshake callback, or fail, starts the
  // one after, which keeps the number in flight steady until every client has been started.
  void connectNext() {
    const std::size_t index = next_++;
    ++in_flight_;
    Client& client = *clients_[index];
    // async_connect tries the resolved endpoints in turn. An error skips the handshake and goes to
    // fail.
    beast::get_lowest_layer(client.ws).async_connect(endpoints_, [this, index](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return fail(index, "connect", ec);
      clients_[index]->ws.async_handshake(options_.host + ":" + options_.port, "/websocket/serverinfo",
                                          [this, index](beast::error_code handshake_ec) {
                                            if (handshake_ec) return fail(index, "handshake", handshake_ec);
                                            --in_flight_;
                                            // The last successful handshake stamps all_connected_.
                                            // For example, with 1000 clients the 1000th success
                                            // sets it, and from then on arrivals can count as
                                            // pushes.
                                            if (++connected_ == clients_.size()) all_connected_ = Clock::now();
                                            // Reading starts as soon as the handshake is done, so
                                            // the snapshot and later pushes are not missed.
                                            read(index);
                                            if (next_ < clients_.size()) connectNext();
                                          });
    });
  }

  void read(std::size_t index) {
    Client& client = *clients_[index];
    // Each completed read records its message and starts the next read, so every client keeps one
    // read pending until an error ends the chain.
    client.ws.async_read(client.buffer, [this, index](beast::error_code ec, std::size_t) {
      const auto at = Clock::now();
      Client& self = *clients_[index];
      if (ec) {
        // An aborted operation ends the chain quietly; any other error is printed. Either way that
        // client reads no more.
        if (ec != net::error::operation_aborted) std::fprintf(stderr, "client %zu: read: %s\n", index, ec.message().c_str());
        return;
      }
      // A client's first message is its own snapshot, not a push.
      if (self.messages++ > 0) by_text_[beast::buffers_to_string(self.buffer.data())].push_back({index, at});
      // The buffer is cleared so that the next read holds only the next message.
      self.buffer.clear();
      read(index);
    });
  }

  // A failure frees its slot and starts the next client. main sees failed_ above zero and ends the
  // run.
  void fail(std::size_t index, const char* what, beast::error_code ec) {
    std::fprintf(stderr, "client %zu: %s: %s\n", index, what, ec.message().c_str());
    ++failed_;
    --in_flight_;
    if (next_ < clients_.size()) connectNext();
  }

  net::io_context& ioc_;
  Options options_;
  tcp::resolver::results_type endpoints_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::size_t next_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t connected_ = 0;
  std::size_t failed_ = 0;
  Clock::time_point started_;
  // Starting at the maximum means no arrival passes CompletePushes' time test until every client
  // has connected.
  Clock::time_point all_connected_ = Clock::time_point::max();
  // Arrivals grouped by the exact text received, each group in the order its reads completed.
  std::map<std::string, std::vector<Received>> by_text_;
};

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void report(std::size_t push, const std::vector<Received>& arrivals) {
  std::vector<double> late;
  late.reserve(arrivals.size());
  // Lateness is measured from the first arrival of the same push, so the first client is always 0.
  for (const Received& r : arrivals) late.push_back(millis(r.at - arrivals.front().at));
  std::sort(late.begin(), late.end());
  // Picks index floor(q × count), capped at the last. With 1000 arrivals, q = 0.5 gives index 500
  // and q = 0.99 gives 990.
  const auto at = [&](double q) { return late[std::min(late.size() - 1, static_cast<std::size_t>(q * static_cast<double>(late.size())))]; };
  std::printf("push %zu: %zu clients, lateness after the first client: median %.2f ms, p99 %.2f ms, max %.2f ms\n",
              push, late.size(), at(0.5), at(0.99), late.back());
}

int usage() {
  std::fputs("usage: ws_load [--host H] [--port P] [--clients N] [--pushes K] [--pid PID]\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    const char* value = argv[++i];
    if (arg == "--host") {
      options.host = value;
    } else if (arg == "--port") {
      options.port = value;
    } else if (arg == "--clients") {
      options.clients = std::strtoul(value, nullptr, 10);
    } else if (arg == "--pushes") {
      options.pushes = std::strtoul(value, nullptr, 10);
    } else if (arg == "--pid") {
      options.pid = std::strtol(value, nullptr, 10);
    } else {
      return usage();
    }
  }
  // With zero clients or zero pushes there would be nothing to measure.
  if (options.clients == 0 || options.pushes == 0) return usage();

  const long rss_before = residentKiB(options.pid);
  net::io_context ioc;
  Load load(ioc, options);
  load.Start();

  // Stays -1 until the watcher first sees everyone connected, so it is sampled up to 50 ms after
  // the last handshake.
  long rss_connected = -1;
  const auto deadline = Clock::now() + options.limit;
  net::steady_timer check(ioc);
  // Polls every 50 ms on the same io_context. It stops the loop once any client has failed, enough
  // complete pushes exist or the limit has passed, and that stop is what makes ioc.run return.
  std::function<void()> watch = [&] {
    check.expires_after(std::chrono::milliseconds(50));
    check.async_wait([&](beast::error_code) {
      if (load.AllConnected() && rss_connected < 0) rss_connected = residentKiB(options.pid);
      if (load.Failed() > 0 || load.CompletePushes().size() >= options.pushes || Clock::now() > deadline) {
        ioc.stop();
        return;
      }
      watch();
    });
  };
  watch();
  ioc.run();

  if (load.Failed() > 0) {
    std::fprintf(stderr, "%zu clients could not connect\n", load.Failed());
    return 1;
  }
  const auto pushes = load.CompletePushes();
  // Reaching this point without a failure means the deadline passed before every client connected
  // or before enough pushes were complete.
  if (!load.AllConnected() || pushes.size() < options.pushes) {
    std::fprintf(stderr, "timed out: %zu of %zu pushes reached every client\n", pushes.size(), options.pushes);
    return 1;
  }
  std::printf("%zu clients connected in %.0f ms\n", options.clients, millis(load.ConnectTime()));
  // Only the first K complete pushes in time order are reported, even if more arrived before the
  // watcher stopped the loop.
  for (std::size_t i = 0; i < options.pushes; ++i) report(i + 1, *pushes[i]);
  const long rss_after = residentKiB(options.pid);
  // The per-client figure spreads the growth from before to after the pushes over all clients. For
  // example, 20480 KiB more with 1000 clients gives 20.5 KiB.
  if (rss_before >= 0) {
    std::printf("server VmRSS: before %ld KiB, all connected %ld KiB, after the pushes %ld KiB (%.1f KiB per client)\n",
                rss_before, rss_connected, rss_after,
                static_cast<double>(rss_after - rss_before) / static_cast<double>(options.clients));
  }
  return 0;
}
