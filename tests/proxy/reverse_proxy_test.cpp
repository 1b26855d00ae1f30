// The collector and plugin proxies against loopback upstreams, behind the test's minimal front and
// behind the product's HTTP server: paths, headers, connection reuse, failures and upgrades.
#include "proxy/reverse_proxy.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "common/plain_log.hpp"
#include "proxy/proxy_handlers.hpp"
#include "proxy_harness.hpp"
#include "support/temp_root.hpp"
#include "upstreams.hpp"

namespace mm::proxy {
namespace {

using namespace mm::proxy::test;

// Every test in this suite runs once behind each front kind.
class ProxyTest : public ::testing::TestWithParam<FrontKind> {
 protected:
  // The front with the collector proxy towards `collector` and the plugin proxy over plugins_.
  void startFront(const std::string& collector) {
    // Tests fill plugins_ before calling this.
    front_ = MakeFront(GetParam(), {{"/movrik", CollectorProxy(collector)}, {"/plugin", PluginProxy(plugins_)}});
  }
  std::uint16_t port() const { return front_->Port(); }

  Recorder seen_;
  // Declared after seen_, so the recorder exists before any session can use it and outlives the
  // server on destruction.
  LoopbackServer upstream_{[this](tcp::socket socket) { return EchoSession(std::move(socket), seen_); }};
  PluginTable plugins_;
  // Declared last, so the front is destroyed first, while the upstream it may still be talking to
  // is alive.
  std::unique_ptr<Front> front_;
};

struct PathRow {
  const char* target;       // sent to the front
  int status;               // the client's answer
  const char* forwarded;    // the target the upstream saw (for 200)
  const char* apikey;       // the "Apikey" the upstream saw
};

TEST_P(ProxyTest, CollectorPathIsTheRestAfterTheGroupWithTheQueryAsSent) {
  startFront(upstream_.Address());
  // The forwarded target is apiPath plus the query exactly as sent. "%20" and "%3F" stay encoded
  // even though the front decoded its own path, and "/movrik/q?" keeps the "?" of its empty query.
  const PathRow rows[] = {
      {"/movrik/api/data/x?y=1", 200, "/api/data/x?y=1", ""},
      {"/movrik/websocket/s", 200, "/websocket/s", ""},
      {"/movrik/", 200, "/", ""},
      {"/movrik/a%20b/c%3Fd?q=%20&r", 200, "/a%20b/c%3Fd?q=%20&r", ""},
      {"/movrik/q?", 200, "/q?", ""},
  };
  // One client connection carries all rows in turn.
  Client client(port());
  for (const PathRow& row : rows) {
    SCOPED_TRACE(row.target);
    const auto answer = client.Send(MakeRequest(bhttp::verb::get, row.target));
    EXPECT_EQ(answer.result_int(), row.status);
    EXPECT_EQ(seen_.Last().target, row.forwarded);
    // The echo upstream answers "upstream " followed by the target it received.
    EXPECT_EQ(answer.body(), std::string("upstream ") + row.forwarded);
  }
}

TEST_P(ProxyTest, PluginIsChosenByTheSecondPathPartAndGetsItsOwnKey) {
  // The plugin port is written as ":" plus the number, the form the plugin proxy appends to its
  // host.
  const std::string port_text = ":" + std::to_string(upstream_.Port());
  plugins_["report"] = {"report", "1", "key-report", port_text};
  plugins_[""] = {"", "1", "key-empty", port_text};
  // The collector address is never dialled here.
  startFront("http://127.0.0.1:1");
  // A missing plugin name after "/plugin/" forwards "/". The empty name is reachable as
  // "/plugin//x", and lookup is exact and case-sensitive, so "Report" and "reports" give 404.
  const PathRow rows[] = {
      {"/plugin/report/api/list?x=1", 200, "/api/list?x=1", "key-report"},
      {"/plugin/report", 200, "/", "key-report"},
      {"/plugin/report/", 200, "/", "key-report"},
      {"/plugin/report/web/index.html", 200, "/web/index.html", "key-report"},
      {"/plugin//x", 200, "/x", "key-empty"},
      {"/plugin/", 200, "/", "key-empty"},
      {"/plugin/Report/x", 404, nullptr, nullptr},
      {"/plugin/reports/x", 404, nullptr, nullptr},
  };
  Client client(port());
  for (const PathRow& row : rows) {
    SCOPED_TRACE(row.target);
    // Counts before the request to prove a 404 reached no upstream.
    const std::size_t before = seen_.All().size();
    auto request = MakeRequest(bhttp::verb::get, row.target);
    request.set("apikey", "from-client");
    // Two client keys under different letter case. The upstream must see only the plugin's key,
    // once.
    request.insert("APIKEY", "second-from-client");
    const auto answer = client.Send(std::move(request));
    ASSERT_EQ(answer.result_int(), row.status);
    if (row.status == 404) {
      EXPECT_EQ(answer.body(), R"({"code":404,"message":"未安装对应插件"})");
      // The 404 carries a JSON body with its content type.
      EXPECT_EQ(answer[bhttp::field::content_type], "application/json; charset=utf-8");
      EXPECT_EQ(seen_.All().size(), before);
      continue;
    }
    const Seen seen = seen_.Last();
    EXPECT_EQ(seen.target, row.forwarded);
    EXPECT_EQ(seen.Values("Apikey"), std::vector<std::string>{row.apikey});
  }
}

TEST_P(ProxyTest, ForwardsEndToEndHeadersAndDropsHopByHopOnes) {
  startFront(upstream_.Address());
  Client client(port());
  auto request = MakeRequest(bhttp::verb::post, "/movrik/api/x", R"({"a":1})");
  request.set(bhttp::field::host, "console.example:8819");
  request.set(bhttp::field::content_type, "application/json");
  request.set("Apikey", "client-key");
  request.set(bhttp::field::authorization, "Bearer token");
  // Connection names X-Private, so that header counts as hop-by-hop and must be dropped too.
  request.set(bhttp::field::connection, "keep-alive, X-Private");
  request.set("X-Private", "hop");
  request.set(bhttp::field::keep_alive, "timeout=9");
  request.set(bhttp::field::proxy_authorization, "Basic eA==");
  request.set(bhttp::field::te, "trailers");
  request.set(bhttp::field::trailer, "X-Sum");
  request.set(bhttp::field::upgrade, "h2c");  // not named by Connection: no upgrade asked
  request.set("X-Forwarded-For", "10.0.0.1");
  request.insert("X-Forwarded-For", "10.0.0.2");
  request.set("X-End-To-End", "kept");

  const auto answer = client.Send(std::move(request));

  ASSERT_EQ(answer.result_int(), 200);
  const Seen seen = seen_.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"a":1})");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(seen.Header("Host"), "console.example:8819");
  EXPECT_EQ(seen.Values("Apikey"), std::vector<std::string>{"client-key"});
  EXPECT_EQ(seen.Header("Authorization"), "Bearer token");
  EXPECT_EQ(seen.Header("X-End-To-End"), "kept");
  EXPECT_EQ(seen.Values("X-Forwarded-For"), std::vector<std::string>{"10.0.0.1, 10.0.0.2, 127.0.0.1"});
  for (const char* dropped : {"Connection", "X-Private", "Keep-Alive", "Proxy-Authorization", "Te",
                              "Trailer", "Upgrade"}) {
    EXPECT_TRUE(seen.Values(dropped).empty()) << dropped;
  }

  // The answer: the upstream's end-to-end headers behind the ones the steps set, without its
  // hop-by-hop headers.
  EXPECT_EQ(answer["X-Upstream"], "yes");
  EXPECT_EQ(answer[bhttp::field::access_control_allow_origin], "*");
  EXPECT_EQ(answer.count("X-Drop-Me"), 0u);
  EXPECT_EQ(answer.count(bhttp::field::keep_alive), 0u);
  EXPECT_EQ(answer.body(), "upstream /api/x");
}

TEST_P(ProxyTest, SequentialRequestsShareOneUpstreamConnection) {
  startFront(upstream_.Address());
  {
    Client client(port());
    EXPECT_EQ(client.Send(MakeRequest(bhttp::verb::get, "/movrik/1")).body(), "upstream /1");
    const auto head = client.Send(MakeRequest(bhttp::verb::head, "/movrik/2"));
    EXPECT_EQ(head.result_int(), 200);
    // The length a GET would get: "upstream /2" is 9 + 2 = 11 bytes.
    EXPECT_EQ(head[bhttp::field::content_length], "11");
    EXPECT_EQ(client.Send(MakeRequest(bhttp::verb::put, "/movrik/3", "body")).body(), "upstream /3");
  }
  // A second client connection must still meet the same upstream pool.
  Client other(port());
  EXPECT_EQ(other.Send(MakeRequest(bhttp::verb::get, "/movrik/4")).body(), "upstream /4");
  EXPECT_EQ(seen_.All().size(), 4u);
  // Four requests over two client connections use a single upstream connection.
  EXPECT_EQ(upstream_.Connections(), 1);
}

// Sends the plain log to a file under a temporary root for the object's lifetime.
class PlainLogCapture {
 public:
  // root_ is declared before file_, so the directory exists when the file is opened.
  PlainLogCapture() : file_(std::fopen((root_ / "plain.log").c_str(), "w+")) { RedirectPlain(file_); }
  ~PlainLogCapture() {
    // Redirection ends before the file is closed, so no log write can reach a closed file.
    RedirectPlain(nullptr);
    std::fclose(file_);
  }
  // Rereads the whole file on each call, so it includes lines written up to that moment.
  std::string Text() const { return mm::test::ReadFile(root_ / "plain.log"); }

 private:
  mm::test::TempRoot root_;
  std::FILE* file_;
};

TEST_P(ProxyTest, AReusedConnectionThatDiesBeforeTheAnswerIsRetriedOnlyWithoutABody) {
  Recorder seen;
  // The third argument makes this echo upstream close a connection that is reused after taking its
  // request, as the comments below expect.
  LoopbackServer flaky([&](tcp::socket socket) { return EchoSession(std::move(socket), seen, true); });
  startFront(flaky.Address());
  PlainLogCapture log;
  Client client(port());

  EXPECT_EQ(client.Send(MakeRequest(bhttp::verb::get, "/movrik/1")).result_int(), 200);
  // The pooled connection takes the request and closes: sent again on a new connection.
  const auto retried = client.Send(MakeRequest(bhttp::verb::get, "/movrik/2"));
  EXPECT_EQ(retried.result_int(), 200);
  EXPECT_EQ(retried.body(), "upstream /2");
  // One connection for the first request, and a second one for the retry after the pooled one
  // died.
  EXPECT_EQ(flaky.Connections(), 2);
  // A body has been passed on and cannot be sent twice.
  Client other(port());
  // A new client connection, but the request goes on the pooled upstream connection, which dies
  // once the body is sent.
  const auto post = other.Send(MakeRequest(bhttp::verb::post, "/movrik/3", "once"));
  EXPECT_EQ(post.result_int(), 502);
  // No third connection: the request with a body was not retried.
  EXPECT_EQ(flaky.Connections(), 2);
  EXPECT_NE(log.Text().find("http: proxy error: "), std::string::npos);
}

TEST_P(ProxyTest, AnUnreachableUpstreamGives502WithAnEmptyBodyAndALogLine) {
  // A port just released, so the dial is refused.
  startFront("http://127.0.0.1:" + std::to_string(ClosedPort()));
  PlainLogCapture log;
  Client client(port());
  // The body is never needed: the dial fails first.
  const auto answer = client.Send(MakeRequest(bhttp::verb::post, "/movrik/api/x", "unread body"));
  EXPECT_EQ(answer.result_int(), 502);
  EXPECT_TRUE(answer.body().empty());
  EXPECT_EQ(answer[bhttp::field::access_control_allow_origin], "*");
  const std::string text = log.Text();
  EXPECT_NE(text.find("http: proxy error: dial tcp 127.0.0.1:"), std::string::npos) << text;
}

// ":abc" has no digits and ":65536" exceeds 65535. Both give 500, and no upstream is dialled.
TEST_P(ProxyTest, APluginPortThatFormsNoAddressGives500) {
  plugins_["letters"] = {"letters", "1", "k", ":abc"};
  plugins_["big"] = {"big", "1", "k", ":65536"};
  startFront(upstream_.Address());
  Client client(port());
  for (const char* target : {"/plugin/letters/x", "/plugin/big/x"}) {
    SCOPED_TRACE(target);
    const auto answer = client.Send(MakeRequest(bhttp::verb::get, target));
    EXPECT_EQ(answer.result_int(), 500);
    EXPECT_TRUE(answer.body().empty());
  }
  EXPECT_EQ(upstream_.Connections(), 0);
}

TEST_P(ProxyTest, APluginKeyWithALineBreakIsNeverSent) {
  // The port is valid; only the key differs from a working plugin.
  plugins_["split"] = {"split", "1", "key\r\nX-Injected: yes", ":" + std::to_string(upstream_.Port())};
  startFront(upstream_.Address());
  PlainLogCapture log;
  Client client(port());
  EXPECT_EQ(client.Send(MakeRequest(bhttp::verb::get, "/plugin/split/x")).result_int(), 502);
  // The bad key is caught before any connection is made.
  EXPECT_EQ(upstream_.Connections(), 0);
  EXPECT_NE(log.Text().find("http: proxy error: invalid header field value for \"Apikey\""),
            std::string::npos);
}

TEST_P(ProxyTest, TheClientsContinueExpectationIsAnsweredBeforeItsBodyIsRead) {
  startFront(upstream_.Address());
  Client client(port());
  // Written raw so the client can wait for the interim answer before sending the 5 bytes.
  const std::string header =
      "POST /movrik/upload HTTP/1.1\r\nHost: front.test\r\nContent-Length: 5\r\n"
      "Expect: 100-continue\r\n\r\n";
  net::write(client.Socket(), net::buffer(header));
  const auto interim = client.Read();
  EXPECT_EQ(interim.result_int(), 100);
  net::write(client.Socket(), net::buffer(std::string("12345")));
  const auto answer = client.Read();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(seen_.Last().body, "12345");
  EXPECT_TRUE(seen_.Last().Values("Expect").empty());
}

TEST_P(ProxyTest, AnUpgradeIsRelayedBothWaysAsRawBytes) {
  Recorder seen;
  LoopbackServer echo([&](tcp::socket socket) { return UpgradeEchoSession(std::move(socket), seen); });
  startFront(echo.Address());
  Client client(port());
  // Bytes of the new protocol may follow the request header at once.
  const std::string request =
      "GET /movrik/websocket/s HTTP/1.1\r\nHost: front.test\r\nConnection: Upgrade\r\n"
      "Upgrade: websocket\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\nearly";
  net::write(client.Socket(), net::buffer(request));

  // An empty_body parser reads only the header; relayed bytes after it stay in client.Buffer().
  bhttp::response_parser<bhttp::empty_body> parser;
  bhttp::read_header(client.Socket(), client.Buffer(), parser);
  EXPECT_EQ(parser.get().result_int(), 101);
  EXPECT_EQ(parser.get()["X-Switched"], "yes");
  EXPECT_EQ(parser.get()[bhttp::field::upgrade], "websocket");

  std::string relayed;
  auto readUntilSize = [&](std::size_t size) {
    while (relayed.size() < size) {
      // Drains what is buffered first and only reads the socket when the buffer is empty.
      if (client.Buffer().size() == 0) {
        auto space = client.Buffer().prepare(4096);
        client.Buffer().commit(client.Socket().read_some(space));
      }
      const auto data = client.Buffer().data();
      relayed.append(static_cast<const char*>(data.data()), data.size());
      client.Buffer().consume(data.size());
    }
  };
  readUntilSize(10);
  // The test expects "hello" from the upstream, then the echoed "early": 5 + 5 = 10 bytes.
  EXPECT_EQ(relayed, "helloearly");
  net::write(client.Socket(), net::buffer(std::string("ping")));
  // Adds the echoed "ping": 10 + 4 = 14 bytes.
  readUntilSize(14);
  EXPECT_EQ(relayed, "helloearlyping");

  // Ending the client's side ends the upstream's, which ends the connection.
  client.Socket().shutdown(tcp::socket::shutdown_send);
  EXPECT_TRUE(client.Closed());

  const Seen upgrade = seen.Last();
  EXPECT_EQ(upgrade.target, "/websocket/s");
  EXPECT_EQ(upgrade.Header("Connection"), "Upgrade");
  EXPECT_EQ(upgrade.Header("Upgrade"), "websocket");
  EXPECT_EQ(upgrade.Header("Host"), "front.test");
  EXPECT_EQ(upgrade.Header("Sec-WebSocket-Key"), "dGhlIHNhbXBsZSBub25jZQ==");
}

TEST_P(ProxyTest, ASwitchThatWasNotAskedForGives502) {
  Recorder seen;
  LoopbackServer echo([&](tcp::socket socket) { return UpgradeEchoSession(std::move(socket), seen); });
  startFront(echo.Address());
  PlainLogCapture log;
  Client client(port());
  // A plain GET with no Upgrade, which this upstream still answers with a protocol switch.
  const auto answer = client.Send(MakeRequest(bhttp::verb::get, "/movrik/plain"));
  EXPECT_EQ(answer.result_int(), 502);
  EXPECT_NE(log.Text().find("http: proxy error: backend tried to switch protocol"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Fronts, ProxyTest, ::testing::Values(FrontKind::kMini, FrontKind::kServer),
                         [](const ::testing::TestParamInfo<FrontKind>& front) { return FrontName(front.param); });

TEST(ParseUpstreamTest, TakesHttpAddressesWithAnOptionalPort) {
  struct Row {
    const char* address;
    bool ok;
    const char* host;
    int port;
    const char* base_path;
  };
  // With no port or an empty one, the port is 80. "127.0.0.18080" is all host. The port must be
  // all digits and at most 65535, a space is rejected, and only http is accepted.
  const Row rows[] = {
      {"http://127.0.0.1:8820", true, "127.0.0.1", 8820, ""},
      {"http://127.0.0.1", true, "127.0.0.1", 80, ""},  // an empty plugin port
      {"http://127.0.0.1:", true, "127.0.0.1", 80, ""},
      {"http://127.0.0.18080", true, "127.0.0.18080", 80, ""},  // a port without its colon
      {"http://127.0.0.1:9000/base", true, "127.0.0.1", 9000, "/base"},
      {"http://127.0.0.1:abc", false, "", 0, ""},
      {"http://127.0.0.1:80abc", false, "", 0, ""},
      {"http://127.0.0.1:65536", false, "", 0, ""},
      {"http://127.0.0.1: 80", false, "", 0, ""},
      {"ftp://127.0.0.1:21", false, "", 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    const auto upstream = ParseUpstream(row.address);
    // ASSERT stops a failing row before value() is read.
    ASSERT_EQ(upstream.ok(), row.ok);
    if (!row.ok) continue;
    EXPECT_EQ(upstream.value().host, row.host);
    EXPECT_EQ(upstream.value().port, row.port);
    EXPECT_EQ(upstream.value().base_path, row.base_path);
  }
}

}  // namespace
}  // namespace mm::proxy
