// The HTTP server end to end over loopback: routing as clients see it, fault recovery,
// keep-alive, HEAD, request bodies (chunked, limits, multipart spilled to disk), malformed
// requests, file and streamed answers, and connection hand-over.
#include "http/server.hpp"

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "http/connection.hpp"
#include "raw_client.hpp"
#include "support/temp_root.hpp"
#include "web/cors.hpp"
#include "web/json_answer.hpp"

namespace mm::http {
namespace {

namespace fs = std::filesystem;
using client::Answer;
using client::RawClient;

// Bounds every eventually() wait: log lines, blocked workers, temp-file removal and stream
// shutdown.
constexpr std::chrono::seconds kPollDeadline{20};

// Polls `condition` until it holds or the deadline passes.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPollDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check after the deadline, so a condition that became true during the final sleep
  // still counts.
  return condition();
}

// extra_headers must be whole lines, each ending in CRLF, because the blank line that ends the
// head is appended after them.
std::string get(std::string_view target, std::string_view extra_headers = "") {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra_headers) + "\r\n";
}

// Content-Length comes from body.size(), so post("/echo", "abc") declares 3 and the body follows
// the blank line directly.
std::string post(std::string_view target, std::string_view body, std::string_view extra_headers = "") {
  return "POST " + std::string(target) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

// Gives deterministic content whose pattern shifts every 251 bytes, so a shifted or cut region
// does not compare equal: i=0 gives 'a', i=1 gives 'h', and i=251 gives (1757+1)%26=16, which is
// 'q'. The update handler checks uploads by regenerating patterned(size) from the size alone.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return text;
}

// A connection handler that takes the socket over, answers 101 and echoes every byte, as a
// WebSocket stream or an upgrade relay does.
struct EchoRelay : std::enable_shared_from_this<EchoRelay> {
  // The stream is taken by value; the caller moves the connection's stream in, so from here the
  // relay alone owns the socket.
  explicit EchoRelay(boost::beast::tcp_stream stream) : stream(std::move(stream)) {}
  void Start(std::string pending) {
    // Any bytes the client sent after the request head go out right after the 101 head, in the
    // same write, so they are echoed before anything read later.
    data = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n" + pending;
    write();
  }
  void write() {
    // Writes and reads alternate, each started from the other's completion, so only one operation
    // is in flight and data serves as the single buffer. The captured shared_from_this keeps the
    // relay alive between them.
    boost::asio::async_write(stream, boost::asio::buffer(data),
                             [self = shared_from_this()](boost::beast::error_code ec, std::size_t) {
                               if (!ec) self->read();
                             });
  }
  void read() {
    // The buffer is grown before each read and shrunk to n afterwards, so the echo writes exactly
    // the bytes received.
    data.resize(4096);
    stream.async_read_some(boost::asio::buffer(data), [self = shared_from_this()](boost::beast::error_code ec,
                                                                                 std::size_t n) {
      // On any error, including the client closing, no new operation is started, so nothing holds
      // self any more and the relay and its socket are released.
      if (ec) return;
      self->data.resize(n);
      self->write();
    });
  }
  boost::beast::tcp_stream stream;
  std::string data;
};

class HttpServerTest : public ::testing::Test {
 protected:
  // SetUp builds the content file and the routes. Each test then calls Start, optionally with its
  // own limits. Start forces the address, port, thread counts, temp dir and log hooks, so options
  // set by a test only change the limits.
  void SetUp() override {
    fs::create_directories(temp_dir());
    // Large enough that the /file region (offset 100, 1,200,000 bytes) lies inside it, and HEAD
    // /file reports the full 1,500,000.
    file_content_ = patterned(1'500'000);
    mm::test::WriteFile(root_ / "download.bin", file_content_);
    // Routes are registered before any server exists; the HttpServer made in Start is given
    // router_.
    buildRoutes();
  }

  // Destroys the server while log_, faults_, mutex_ and the condition variable still exist. The
  // log hooks and routes use these members, and by member order they would otherwise be destroyed
  // before server_.
  void TearDown() override { server_.reset(); }

  fs::path temp_dir() const { return root_ / "tmp"; }

  void Start(ServerOptions options = {}) {
    options.address = "127.0.0.1";
    // Port 0 lets the system choose a free port; port_ is read back from Port() after Start.
    options.port = 0;
    options.network_threads = 2;
    options.worker_threads = 4;
    options.temp_dir = temp_dir().string();
    // The hooks can be called from network and worker threads at once, so each append takes
    // mutex_.
    options.request_log = [this](std::string_view line) {
      std::lock_guard lock(mutex_);
      log_.emplace_back(line);
    };
    options.fault_log = [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      faults_.emplace_back(text);
    };
    server_ = std::make_unique<HttpServer>(router_, options);
    // Start yields a value that tests false on success. A fatal assertion here leaves only this
    // helper, so the calling test goes on with port_ 0 and fails its own checks.
    ASSERT_FALSE(server_->Start()) << "server did not start";
    port_ = server_->Port();
    ASSERT_NE(port_, 0);
  }

  // Returns a copy taken under the lock, so callers can inspect the lines while the server keeps
  // appending.
  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<std::string> Faults() {
    std::lock_guard lock(mutex_);
    return faults_;
  }
  bool WaitForLogLines(std::size_t count) {
    // Waits for at least count lines; tests that need an exact count check the size afterwards.
    return eventually([&] { return Log().size() >= count; });
  }

  // One request on a fresh connection.
  std::optional<Answer> RoundTrip(const std::string& request, bool head = false) {
    // A fresh connection each time, so earlier keep-alive or close decisions cannot affect this
    // request. nullopt means only that sending failed; head tells Read to expect no body.
    RawClient client(port_);
    if (!client.Send(request)) return std::nullopt;
    return client.Read(head);
  }

  void buildRoutes() {
    // A router-wide step. The cors column of the routing rows shows which answers passed through
    // it and which were produced before it ran.
    router_.Use(web::CorsStep);
    const web::Handler guard = [](web::Context& ctx) {
      // Without Apikey "k" the step answers 401 and aborts, so the route handler never runs.
      if (ctx.request.headers.Get("Apikey") != "k") {
        web::AnswerEnvelope(ctx.response, 401, "denied");
        ctx.Abort();
      }
    };
    auto root = router_.Root();
    auto manage = router_.Group("/movrikManage", {guard});
    manage.Get("/status", [](web::Context& ctx) { web::AnswerEnvelope(ctx.response, 200, "ok"); });
    manage.Get("/logs/:service", [](web::Context& ctx) { ctx.response.body = ctx.request.Param("service"); });
    // Reports what the server's multipart handling produced, as JSON: whether a form exists, its
    // error text, its values and, per file, its name, size, storage and integrity. Integrity is
    // checked against patterned(size), so uploads must be built with patterned.
    manage.Post("/update", [this](web::Context& ctx) {
      nlohmann::json summary;
      const web::Request& request = ctx.request;
      summary["form"] = request.form != nullptr;
      summary["error"] = request.form_error.message();
      if (request.form) {
        for (const auto& [name, value] : request.form->values) summary["values"][name] = value;
        for (const auto& [field, file] : request.form->files) {
          nlohmann::json entry;
          entry["filename"] = file.filename;
          entry["size"] = file.size;
          // An empty temp_path means the file stayed in memory; otherwise the content is read back
          // from disk.
          entry["on_disk"] = !file.temp_path.empty();
          const std::string content = file.temp_path.empty() ? file.memory : mm::test::ReadFile(file.temp_path);
          entry["intact"] = content == patterned(file.size);
          if (!file.temp_path.empty()) {
            // Spilled paths are recorded under the lock, so the test can check their directory
            // after the files are gone.
            std::lock_guard lock(mutex_);
            spilled_.push_back(file.temp_path);
          }
          summary["files"][field] = entry;
        }
      }
      web::AnswerJson(ctx.response, 200, summary);
    });
    // Echoes the raw target, showing that routing used a decoded or absolute-form path while the
    // request keeps the target as sent.
    root.Get("/a/b", [](web::Context& ctx) { ctx.response.body = "a/b:" + ctx.request.target; });
    root.Post("/echo", [](web::Context& ctx) {
      ctx.response.headers.Set("Content-Type", "text/plain");
      ctx.response.body = ctx.request.body;
    });
    root.Get("/text", [](web::Context& ctx) { ctx.response.body = "hello"; });
    // Holds a worker until released.
    root.Get("/block", [this](web::Context& ctx) {
      // Each call counts itself in blocked_ and notifies the test, then waits until released_ is
      // set. Four such requests occupy all four workers.
      std::unique_lock lock(mutex_);
      ++blocked_;
      released_changed_.notify_all();
      released_changed_.wait(lock, [this] { return released_; });
      ctx.response.body = "done";
    });
    // Marked web::Run::kInline; the inline test shows it and its group's guard answering while
    // every worker is held.
    manage.Get("/quick", [](web::Context& ctx) { ctx.response.body = "quick"; }, web::Run::kInline);
    root.Get("/quick-throw", [](web::Context&) -> void { throw std::runtime_error("inline boom"); },
             web::Run::kInline);
    // Sets a body on HEAD; the HEAD test expects only Content-Length 5 and no body bytes on the
    // wire.
    root.Handle("HEAD", "/text", [](web::Context& ctx) { ctx.response.body = "hello"; });
    root.Get("/throw", [](web::Context& ctx) {
      // Set before the throw; the fault test expects this header to survive into the 500 answer.
      ctx.response.headers.Set("X-Before", "1");
      throw std::runtime_error("boom in handler");
    });
    // A thrown int rather than a std::exception, to reach the "unknown exception" fault text.
    root.Get("/throw-int", [](web::Context&) { throw 42; });
    root.Get("/headers", [](web::Context& ctx) {
      // Each Add is a case for the header test: a repeated name must keep its order, CR LF inside
      // a value, a name with a space, and a handler-set Content-Length that must not override the
      // body's length.
      ctx.response.headers.Add("X-Order", "first");
      ctx.response.headers.Add("X-Split", "a\r\nInjected: yes");
      ctx.response.headers.Add("Bad Name", "dropped");
      ctx.response.headers.Add("X-Order", "second");
      ctx.response.headers.Add("Content-Length", "999");
      ctx.response.body = "xyz";
    });
    root.Get("/file", [this](web::Context& ctx) {
      ctx.response.headers.Set("Content-Type", "application/octet-stream");
      // Path, offset and length: bytes 100 through 1,200,099 of download.bin, which the test
      // matches with substr(100, 1'200'000).
      ctx.response.file = web::FileBody{(root_ / "download.bin").string(), 100, 1'200'000};
    });
    root.Handle("HEAD", "/file", [this](web::Context& ctx) {
      ctx.response.file = web::FileBody{(root_ / "download.bin").string(), 0, file_content_.size()};
    });
    root.Get("/stream", [](web::Context& ctx) {
      ctx.response.headers.Set("Content-Type", "text/plain");
      // The empty write between pieces must neither end the chunked body nor add to it; the test
      // expects exactly "one,two,three".
      ctx.response.stream = [](const std::function<bool(std::string_view)>& write) {
        write("one,");
        write("");
        write("two,");
        write("three");
      };
    });
    root.Get("/endless", [this](web::Context& ctx) {
      ctx.response.stream = [this](const std::function<bool(std::string_view)>& write) {
        const std::string piece(64 * 1024, 'x');
        // write returns false once the client is gone. The loop ends only then, and
        // endless_stopped_, an atomic because it is set on a server thread, tells the test that
        // the stream function returned.
        while (write(piece)) {
        }
        endless_stopped_ = true;
      };
    });
    root.HandleConnection("GET", "/conn/reply", [](web::Context&, Connection& connection) {
      web::Response response;
      web::AnswerEnvelope(response, 403, "refused by handler");
      // The answer goes out through the connection itself. The connection stays usable, so the
      // pipelined requests behind this one are still served.
      connection.Reply(std::move(response));
    });
    root.HandleConnection("GET", "/conn/finish/:text", [](web::Context& ctx, Connection& connection) {
      // The handler writes a raw answer itself. Its Content-Length of 6 fits only a six-byte
      // parameter such as "abcdef".
      auto text = std::make_shared<std::string>("HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\n" +
                                                ctx.request.Param("text"));
      // The shared pointer and the text are captured so both outlive the async write. Finish(!ec)
      // hands the connection back, keeping it only if the write succeeded.
      auto keep = connection.shared_from_this();
      boost::asio::async_write(connection.Stream(), boost::asio::buffer(*text),
                               [keep, text](boost::beast::error_code ec, std::size_t) { keep->Finish(!ec); });
    });
    root.HandleConnection("GET", "/conn/echo", [](web::Context&, Connection& connection) {
      // Bytes already read past the request head, such as the client's "early", sit in the
      // connection's buffer. They are copied out before the stream is moved away.
      const auto pending = connection.Buffer().data();
      std::string leftover(boost::asio::buffers_begin(pending), boost::asio::buffers_end(pending));
      auto relay = std::make_shared<EchoRelay>(std::move(connection.Stream()));
      relay->Start(std::move(leftover));
      // Called after the stream has been moved into the relay; false keeps the connection from
      // going on with the request loop on that stream.
      connection.Finish(false);
    });
    root.HandleConnection("GET", "/conn/throw", [](web::Context&, Connection&) {
      // A throw from a connection handler: the fault test expects a 500 answer and then the
      // connection closed.
      throw std::runtime_error("boom in connection handler");
    });
  }

  // The temporary tree holding download.bin and the tmp directory used for spilled uploads.
  mm::test::TempRoot root_;
  web::Router router_;
  std::unique_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::string file_content_;
  // Set from the /endless stream on a server thread and polled by the test.
  std::atomic<bool> endless_stopped_{false};
  std::mutex mutex_;
  std::condition_variable released_changed_;
  // Count of /block handlers now waiting. released_ is the flag they wait on; both are guarded by
  // mutex_ and signalled through released_changed_.
  int blocked_ = 0;
  bool released_ = false;
  std::vector<std::string> log_;
  std::vector<std::string> faults_;
  // Temp paths the update handler saw, checked after the request to confirm they lay under
  // temp_dir().
  std::vector<std::string> spilled_;
};

struct RouteRow {
  const char* name;
  std::string request;
  int status;
  const char* body;      // nullptr: not checked
  const char* location;  // nullptr: no Location
  bool cors;             // the router-wide step ran
};

TEST_F(HttpServerTest, RoutesAsClientsSeeThem) {
  Start();
  const RouteRow rows[] = {
      {"guarded route", get("/movrikManage/status", "Apikey: k\r\n"), 200, R"({"code":200,"message":"ok"})", nullptr, true},
      {"guard refuses", get("/movrikManage/status"), 401, R"({"code":401,"message":"denied"})", nullptr, true},
      {"trailing slash GET", get("/movrikManage/status/"), 301,
       "<a href=\"/movrikManage/status\">Moved Permanently</a>.\n\n", "/movrikManage/status", false},
      {"trailing slash POST", post("/movrikManage/update/", "x"), 307, "", "/movrikManage/update", false},
      {"slash added, query kept", get("/a/b/?x=1&token=t"), 301, nullptr, "/a/b?x=1&token=t", false},
      {"wrong method", get("/movrikManage/update"), 404, "404 page not found", nullptr, true},
      {"no route", get("/nothing"), 404, "404 page not found", nullptr, true},
      {"preflight without route", "OPTIONS /nothing HTTP/1.1\r\nHost: t\r\n\r\n", 204, "", nullptr, true},
      {"preflight before guard", "OPTIONS /movrikManage/status HTTP/1.1\r\nHost: t\r\n\r\n", 204, "", nullptr, true},
      {"encoded slash routes as slash", get("/a%2Fb"), 200, "a/b:/a%2Fb", nullptr, true},
      {"absolute form", get("http://example.com/a/b?q"), 200, "a/b:http://example.com/a/b?q", nullptr, true},
      {"decoded parameter", get("/movrikManage/logs/a%20b", "Apikey: k\r\n"), 200, "a b", nullptr, true},
      {"encoded slash splits a parameter", get("/movrikManage/logs/a%2Fb", "Apikey: k\r\n"), 404,
       "404 page not found", nullptr, true},
      {"NUL in path", get("/a%00b"), 400, "400 Bad Request", nullptr, false},
      {"malformed escape", get("/a%zzb"), 400, "400 Bad Request", nullptr, false},
      {"relative target", get("a/b"), 400, "400 Bad Request", nullptr, false},
  };
  for (const RouteRow& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row uses its own connection, so a 400 that closes the connection cannot spoil the next
    // row.
    const auto answer = RoundTrip(row.request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, row.status);
    if (row.body != nullptr) {
      EXPECT_EQ(answer->Body(), row.body);
    }
    // Location must be absent whenever the row gives nullptr, and equal to the row's value
    // otherwise.
    EXPECT_EQ(answer->Has("Location"), row.location != nullptr);
    if (row.location != nullptr) {
      EXPECT_EQ(answer->Header("Location"), row.location);
    }
    // Redirects and 400 answers show no CORS header: they are produced before the router-wide step
    // runs. Unrouted 404s and preflights do pass through it.
    EXPECT_EQ(answer->Has("Access-Control-Allow-Origin"), row.cors);
  }
  // The default 404 answer is text/plain.
  EXPECT_EQ(RoundTrip(get("/nothing"))->Header("Content-Type"), "text/plain");
}

TEST_F(HttpServerTest, LogsRoutedRequestsButNotRedirects) {
  Start();
  RawClient client(port_);
  // Three pipelined requests on one connection. Only the 200 and the 404 reach the log; the 301
  // for the trailing slash does not.
  ASSERT_TRUE(client.Send(get("/movrikManage/status/") +
                          get("/movrikManage/status?token=secret&x=1",
                              "Apikey: k\r\nX-Forwarded-For: 203.0.113.9, 10.0.0.1\r\n") +
                          get("/nothing")));
  EXPECT_EQ(client.Read()->status, 301);
  EXPECT_EQ(client.Read()->status, 200);
  EXPECT_EQ(client.Read()->status, 404);
  ASSERT_TRUE(WaitForLogLines(2));
  const auto lines = Log();
  // Exactly two: WaitForLogLines only ensures at least two, and a third line would mean the
  // redirect was logged.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("| 200 |"), std::string::npos) << lines[0];
  // The first X-Forwarded-For entry is used as the client address, the token value is masked as
  // ***, and the other query parameters are kept.
  EXPECT_NE(lines[0].find("|     203.0.113.9 | GET      \"/movrikManage/status?token=***&x=1\"\n"),
            std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);
  EXPECT_NE(lines[1].find("| 404 |"), std::string::npos) << lines[1];
  // Without that header the peer address of the loopback connection is logged.
  EXPECT_NE(lines[1].find("|       127.0.0.1 | GET      \"/nothing\""), std::string::npos) << lines[1];
}

TEST_F(HttpServerTest, FaultsAnswer500AndTheServerGoesOn) {
  Start();
  auto client = std::make_unique<RawClient>(port_);
  // The two route faults reuse one connection to show it stays open after a 500. Only the
  // connection-handler fault closes it, so a new client follows that one.
  for (const char* target : {"/throw", "/throw-int", "/conn/throw"}) {
    SCOPED_TRACE(target);
    ASSERT_TRUE(client->Send(get(target)));
    const auto failed = client->Read();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    // Fault answers have an empty body but still carry the CORS header.
    EXPECT_EQ(failed->Body(), "");
    EXPECT_EQ(failed->Header("Access-Control-Allow-Origin"), "*");
    if (std::string(target) == "/conn/throw") {
      // The answer of a failed connection handler ends its connection.
      EXPECT_TRUE(client->ClosedByServer());
      client = std::make_unique<RawClient>(port_);
    }
  }
  ASSERT_TRUE(client->Send(get("/text")));
  EXPECT_EQ(client->Read()->Body(), "hello");
  EXPECT_EQ(RoundTrip(get("/throw"))->Header("X-Before"), "1");

  const auto faults = Faults();
  // Faults are read in request order, which holds because the requests were sent and answered one
  // at a time.
  ASSERT_GE(faults.size(), 3u);
  EXPECT_NE(faults[0].find("panic recovered"), std::string::npos);
  EXPECT_NE(faults[0].find("GET /throw\nboom in handler"), std::string::npos) << faults[0];
  EXPECT_NE(faults[1].find("unknown exception"), std::string::npos);
  EXPECT_NE(faults[2].find("boom in connection handler"), std::string::npos);
}

// Inline routes answer on the network thread: busy workers do not hold them up, and their faults
// are recovered like any other.
TEST_F(HttpServerTest, InlineRoutesAnswerWhileEveryWorkerIsBusy) {
  // The four /block requests below match the four worker threads that Start sets.
  Start();  // four workers
  std::vector<std::unique_ptr<RawClient>> blockers;
  for (int i = 0; i < 4; ++i) {
    blockers.push_back(std::make_unique<RawClient>(port_));
    ASSERT_TRUE(blockers.back()->Send(get("/block")));
  }
  // Waits until all four handlers are inside their wait, so no worker is free for what follows.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex_);
    return blocked_ == 4;
  }));

  RawClient client(port_);
  ASSERT_TRUE(client.Send("GET /movrikManage/quick HTTP/1.1\r\nHost: x\r\nApikey: k\r\n\r\n"));
  const auto quick = client.Read();
  ASSERT_TRUE(quick);
  EXPECT_EQ(quick->Body(), "quick");
  // The group's guard runs inline too.
  ASSERT_TRUE(client.Send(get("/movrikManage/quick")));
  EXPECT_EQ(client.Read()->status, 401);
  ASSERT_TRUE(client.Send(get("/quick-throw")));
  EXPECT_EQ(client.Read()->status, 500);
  // An unrouted request is also answered while the workers are held.
  ASSERT_TRUE(client.Send(get("/no-such-route")));
  EXPECT_EQ(client.Read()->status, 404);

  {
    std::lock_guard lock(mutex_);
    // The flag is set under the lock, then all waiters are woken; each blocker then receives
    // "done".
    released_ = true;
  }
  released_changed_.notify_all();
  for (auto& blocker : blockers) EXPECT_EQ(blocker->Read()->Body(), "done");
}

TEST_F(HttpServerTest, KeepAliveCloseAndHttp10) {
  Start();
  {
    SCOPED_TRACE("pipelined requests on one connection");
    RawClient client(port_);
    // The third request asks for close, so the server answers it and then ends the connection.
    ASSERT_TRUE(client.Send(get("/text") + post("/echo", "abc") + get("/text", "Connection: close\r\n")));
    EXPECT_EQ(client.Read()->Body(), "hello");
    const auto echoed = client.Read();
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->Body(), "abc");
    // The middle answer keeps the connection, because the connection continues after it.
    EXPECT_TRUE(echoed->message.keep_alive());
    const auto last = client.Read();
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->message.keep_alive());
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    SCOPED_TRACE("HTTP/1.0");
    RawClient client(port_);
    // An HTTP/1.0 request without keep-alive gets a 1.0 answer, and the connection is closed.
    ASSERT_TRUE(client.Send("GET /text HTTP/1.0\r\n\r\n"));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->message.version(), 10u);
    EXPECT_EQ(answer->Body(), "hello");
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    SCOPED_TRACE("a small unread body is dropped and the connection kept");
    RawClient client(port_);
    // The guard refuses without reading the 5,000-byte body. The server discards it and still
    // parses the GET behind it.
    ASSERT_TRUE(client.Send(post("/movrikManage/update", std::string(5000, 'b')) + get("/text")));
    EXPECT_EQ(client.Read()->status, 401);
    EXPECT_EQ(client.Read()->Body(), "hello");
  }
  {
    SCOPED_TRACE("a large unread body ends the connection after the answer");
    RawClient client(port_);
    // Declares 10,000,000 bytes but sends none. The server answers 401 and closes rather than
    // reading that much.
    ASSERT_TRUE(client.Send("POST /movrikManage/update HTTP/1.1\r\nHost: t\r\nContent-Length: 10000000\r\n\r\n"));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
    EXPECT_FALSE(answer->message.keep_alive());
    EXPECT_TRUE(client.ClosedByServer());
  }
}

TEST_F(HttpServerTest, HeadAnswersCarryHeadersOnly) {
  Start();
  RawClient client(port_);
  ASSERT_TRUE(client.Send("HEAD /text HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Reads only the head, so any body bytes sent after a HEAD answer would show up at the start of
  // the next read.
  std::string header = client.ReadRawHeader();
  EXPECT_NE(header.find("Content-Length: 5\r\n"), std::string::npos) << header;
  ASSERT_TRUE(client.Send("HEAD /file HTTP/1.1\r\nHost: t\r\n\r\n"));
  header = client.ReadRawHeader();
  EXPECT_NE(header.find("Content-Length: 1500000\r\n"), std::string::npos) << header;
  // No body bytes came between the answers: the next answer starts right away.
  ASSERT_TRUE(client.Send("HEAD /missing HTTP/1.1\r\nHost: t\r\n\r\nHEAD /nothing HTTP/1.1\r\nHost: t\r\n\r\n"));
  header = client.ReadRawHeader();
  EXPECT_EQ(header.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << header;
  // 18 is the length of "404 page not found", which a GET would receive as its body.
  EXPECT_NE(header.find("Content-Length: 18\r\n"), std::string::npos) << header;
  header = client.ReadRawHeader();
  EXPECT_EQ(header.rfind("HTTP/1.1 404 Not Found\r\n", 0), 0u) << header;
  ASSERT_TRUE(client.Send(get("/text")));
  EXPECT_EQ(client.Read()->Body(), "hello");
}

TEST_F(HttpServerTest, SendsHandlerHeadersInOrderAndSafely) {
  Start();
  RawClient client(port_);
  ASSERT_TRUE(client.Send(get("/headers")));
  const std::string header = client.ReadRawHeader();
  const auto first = header.find("X-Order: first\r\n");
  const auto second = header.find("X-Order: second\r\n");
  EXPECT_NE(first, std::string::npos) << header;
  EXPECT_LT(first, second) << header;
  // CR and LF in the value each become a space, so no separate Injected line appears.
  EXPECT_NE(header.find("X-Split: a  Injected: yes\r\n"), std::string::npos) << header;
  EXPECT_EQ(header.find("\r\nInjected"), std::string::npos) << header;
  // A header whose name contains a space is dropped entirely.
  EXPECT_EQ(header.find("Bad Name"), std::string::npos) << header;
  EXPECT_NE(header.find("Content-Length: 3\r\n"), std::string::npos) << header;
  // The handler's Content-Length of 999 is replaced by the body's real length, 3.
  EXPECT_EQ(header.find("999"), std::string::npos) << header;
  EXPECT_EQ(client.ReadRaw(3), "xyz");
}

TEST_F(HttpServerTest, RequestBodiesChunkedLimitedAndExpectContinue) {
  ServerOptions options;
  // Limits request bodies to 1,000 bytes for every case in this test.
  options.max_body_bytes = 1000;
  Start(options);
  {
    SCOPED_TRACE("chunked body");
    const auto answer = RoundTrip(
        "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
        "5\r\nhello\r\n1;ext=1\r\n,\r\n6\r\n world\r\n0\r\nTrailer: x\r\n\r\n");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->Body(), "hello, world");
  }
  {
    SCOPED_TRACE("declared length beyond the limit");
    RawClient client(port_);
    // 1001 is refused from the header alone, before any body arrives, and the connection is
    // closed.
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1001\r\n\r\n"));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
    EXPECT_EQ(answer->Header("Access-Control-Allow-Origin"), "*");
    EXPECT_TRUE(client.ClosedByServer());
  }
  {
    SCOPED_TRACE("chunked body growing beyond the limit");
    RawClient client(port_);
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n"
                            "3e8\r\n" + std::string(1000, 'a') + "\r\n1\r\nb\r\n0\r\n\r\n"));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 413);
  }
  {
    SCOPED_TRACE("100-continue before the body");
    RawClient client(port_);
    ASSERT_TRUE(client.Send("POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
    // The interim answer is exactly a status line and a blank line, sent before the client sends
    // the body.
    EXPECT_EQ(client.ReadRawHeader(), "HTTP/1.1 100 Continue\r\n\r\n");
    ASSERT_TRUE(client.Send("body"));
    EXPECT_EQ(client.Read()->Body(), "body");
  }
  {
    SCOPED_TRACE("no 100-continue when a step refuses");
    RawClient client(port_);
    // The guard refuses before the body is requested, so no 100 Continue is sent. The body never
    // follows, so the connection is closed after the 401.
    ASSERT_TRUE(client.Send("POST /movrikManage/update HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\n"
                            "Expect: 100-continue\r\n\r\n"));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 401);
    EXPECT_TRUE(client.ClosedByServer());
  }
}

std::string multipartBody(const std::string& boundary, std::size_t file_size) {
  // A text field note="hi" and a file field named file, holding patterned(file_size), closed by
  // the final --boundary-- line.
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nhi\r\n--" + boundary +
         "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"movrik.exe\"\r\n"
         "Content-Type: application/octet-stream\r\n\r\n" +
         patterned(file_size) + "\r\n--" + boundary + "--\r\n";
}

std::string upload(const std::string& body, const std::string& boundary = "XyZ") {
  // The header boundary must match the one used in the body; both default to XyZ.
  return "POST /movrikManage/update HTTP/1.1\r\nHost: t\r\nApikey: k\r\nContent-Type: multipart/form-data; boundary=" +
         boundary + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool isEmptyDirectory(const fs::path& dir) { return fs::is_empty(dir); }

TEST_F(HttpServerTest, MultipartUploadsInMemoryAndSpilledToDisk) {
  Start();
  {
    SCOPED_TRACE("small form in memory");
    const auto answer = RoundTrip(upload(multipartBody("XyZ", 1000)));
    ASSERT_TRUE(answer);
    const auto summary = nlohmann::json::parse(answer->Body());
    EXPECT_EQ(summary["form"], true);
    EXPECT_EQ(summary["values"]["note"], "hi");
    EXPECT_EQ(summary["files"]["file"]["filename"], "movrik.exe");
    EXPECT_EQ(summary["files"]["file"]["size"], 1000);
    EXPECT_EQ(summary["files"]["file"]["on_disk"], false);
    EXPECT_EQ(summary["files"]["file"]["intact"], true);
  }
  {
    SCOPED_TRACE("beyond 32 MiB the file goes to a temporary file, removed after the request");
    // 33,554,432 + 196,608 + 17 = 33,751,057 bytes: just over 32 MiB and not a multiple of 64 KiB.
    const std::size_t size = (32u << 20) + 3 * 65536 + 17;
    RawClient client(port_);
    ASSERT_TRUE(client.Send(upload(multipartBody("XyZ", size))));
    const auto answer = client.Read();
    ASSERT_TRUE(answer);
    const auto summary = nlohmann::json::parse(answer->Body());
    EXPECT_EQ(summary["files"]["file"]["size"], size);
    EXPECT_EQ(summary["files"]["file"]["on_disk"], true);
    EXPECT_EQ(summary["files"]["file"]["intact"], true);
    // Polled, because the temporary file may be removed after the answer has been sent.
    EXPECT_TRUE(eventually([&] { return isEmptyDirectory(temp_dir()); }));
    std::lock_guard lock(mutex_);
    ASSERT_EQ(spilled_.size(), 1u);
    EXPECT_EQ(fs::path(spilled_[0]).parent_path(), temp_dir());
  }
  {
    SCOPED_TRACE("malformed form: the handler sees the error");
    // The body has no closing boundary, so no form is built and the handler sees a non-empty
    // error.
    const auto answer = RoundTrip(upload("--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"));
    ASSERT_TRUE(answer);
    const auto summary = nlohmann::json::parse(answer->Body());
    EXPECT_EQ(summary["form"], false);
    EXPECT_NE(summary["error"], "");
  }
  {
    SCOPED_TRACE("not a form");
    const auto answer = RoundTrip(post("/movrikManage/update", "{}", "Apikey: k\r\nContent-Type: application/json\r\n"));
    ASSERT_TRUE(answer);
    // A JSON body yields this exact error text, with no form.
    EXPECT_EQ(nlohmann::json::parse(answer->Body())["error"], "request Content-Type isn't multipart/form-data");
  }
  // Nothing from any of the four uploads is left in the temp directory.
  EXPECT_TRUE(isEmptyDirectory(temp_dir()));
}

struct MalformedRow {
  const char* name;
  std::string bytes;
  bool shutdown_after;  // the client ends its side after sending
  int status;           // 0: the server closes without an answer
};

TEST_F(HttpServerTest, MalformedRequestsAreAnsweredOrClosedNeverHung) {
  Start();
  const MalformedRow rows[] = {
      {"truncated header then close", "GET /text HTTP/1.1\r\nHost: t\r\n", true, 0},
      {"truncated body then close", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc", true, 0},
      {"oversized header", "GET /text HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(70 * 1024, 'a') + "\r\n\r\n", false, 431},
      {"bad request line", "GARBAGE\r\n\r\n", false, 400},
      {"bad version", "GET /text HTTP/2\r\n\r\n", false, 400},
      {"field without colon", "GET /text HTTP/1.1\r\nHost t\r\n\r\n", false, 400},
      {"bad chunk size", "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n", false, 400},
      {"absurd Content-Length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 99999999999999999999999\r\n\r\n", false, 400},
      {"negative Content-Length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: -1\r\n\r\n", false, 400},
      {"two Content-Lengths", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", false, 400},
      {"huge Content-Length", "POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 1000000000000000\r\n\r\n", false, 413},
  };
  for (const MalformedRow& row : rows) {
    SCOPED_TRACE(row.name);
    RawClient client(port_);
    ASSERT_TRUE(client.Send(row.bytes));
    // Half-closing the send side lets the server see end of input; truncated requests must then
    // end in a close, not a wait.
    if (row.shutdown_after) client.ShutdownSend();
    // A status of 0 means no answer is expected, only the close.
    if (row.status == 0) {
      EXPECT_TRUE(client.ClosedByServer()) << client.LastError().message();
      continue;
    }
    const auto answer = client.Read();
    ASSERT_TRUE(answer) << client.LastError().message();
    EXPECT_EQ(answer->status, row.status);
    // Every answered malformed request also ends its connection.
    EXPECT_FALSE(answer->message.keep_alive());
    EXPECT_TRUE(client.ClosedByServer()) << client.LastError().message();
  }
  // The server is still there.
  EXPECT_EQ(RoundTrip(get("/text"))->Body(), "hello");
}

TEST_F(HttpServerTest, IdleConnectionsAreClosed) {
  ServerOptions options;
  // One second of idleness ends a connection, whether or not it ever sent a request.
  options.idle_timeout = std::chrono::seconds(1);
  Start(options);
  RawClient silent(port_);
  // This client never sends anything; the server still closes it.
  EXPECT_TRUE(silent.ClosedByServer()) << silent.LastError().message();
  RawClient after_answer(port_);
  ASSERT_TRUE(after_answer.Send(get("/text")));
  EXPECT_EQ(after_answer.Read()->Body(), "hello");
  // After an answer, the same idle limit closes the kept-alive connection.
  EXPECT_TRUE(after_answer.ClosedByServer()) << after_answer.LastError().message();
}

TEST_F(HttpServerTest, FileRegionsAndStreamedAnswers) {
  Start();
  RawClient client(port_);
  // Both requests in one send: the file region is followed by a chunked stream on the same
  // connection.
  ASSERT_TRUE(client.Send(get("/file") + get("/stream")));
  const auto file = client.Read();
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Header("Content-Length"), "1200000");
  // Compared with == inside EXPECT_TRUE so that a mismatch does not print 1.2 MB.
  EXPECT_TRUE(file->Body() == file_content_.substr(100, 1'200'000)) << "file region differs";
  const auto streamed = client.Read();
  ASSERT_TRUE(streamed);
  EXPECT_EQ(streamed->Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamed->Body(), "one,two,three");
  // The connection still serves requests after the chunked answer ends.
  ASSERT_TRUE(client.Send(get("/text")));
  EXPECT_EQ(client.Read()->Body(), "hello");

  // A stream whose client leaves sees its writer fail and ends.
  RawClient leaving(port_);
  ASSERT_TRUE(leaving.Send(get("/endless")));
  EXPECT_NE(leaving.ReadRawHeader().find("Transfer-Encoding: chunked"), std::string::npos);
  // Closing after the head makes the stream's next write fail, which ends its loop.
  leaving.Close();
  EXPECT_TRUE(eventually([&] { return endless_stopped_.load(); }));
}

TEST_F(HttpServerTest, ConnectionHandlersTakeTheConnectionOver) {
  Start();
  {
    SCOPED_TRACE("reply and keep the connection");
    RawClient client(port_);
    // Three pipelined requests: a Reply, a handler's own write, then an ordinary route. This shows
    // the connection returns to normal handling after both.
    ASSERT_TRUE(client.Send(get("/conn/reply") + get("/conn/finish/abcdef") + get("/text")));
    const auto refused = client.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_EQ(refused->Body(), R"({"code":403,"message":"refused by handler"})");
    EXPECT_EQ(refused->Header("Access-Control-Allow-Origin"), "");  // the handler's answer as given
    const auto own = client.Read();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->Body(), "abcdef");
    EXPECT_EQ(client.Read()->Body(), "hello");
  }
  {
    SCOPED_TRACE("socket moved out: an echoing upgrade");
    RawClient client(port_);
    // "early" follows the request head in the same send, so it lands in the connection's buffer
    // before the handler runs.
    ASSERT_TRUE(client.Send(get("/conn/echo", "Connection: Upgrade\r\nUpgrade: echo\r\n") + "early"));
    EXPECT_EQ(client.ReadRawHeader().rfind("HTTP/1.1 101 Switching Protocols\r\n", 0), 0u);
    // The relay echoes the leftover bytes right after the 101 head.
    EXPECT_EQ(client.ReadRaw(5), "early");
    ASSERT_TRUE(client.Send("ping"));
    EXPECT_EQ(client.ReadRaw(4), "ping");
  }
  // Waits for at least four lines, as many as the requests in this test, including those answered
  // by connection handlers.
  ASSERT_TRUE(WaitForLogLines(4));
}

TEST_F(HttpServerTest, ListeningOnATakenPortFails) {
  Start();
  ServerOptions options;
  options.address = "127.0.0.1";
  options.port = port_;
  HttpServer second(router_, options);
  // Listen alone reports the bind failure, as "listen tcp host:port: bind: " followed by the
  // system's reason.
  const Error error = second.Listen();
  ASSERT_TRUE(error);
  EXPECT_EQ(error.message().rfind("listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: ", 0), 0u)
      << error.message();
  // Run on a server whose Listen failed also yields an error.
  EXPECT_TRUE(second.Run());
}

}  // namespace
}  // namespace mm::http
