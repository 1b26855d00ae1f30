// The Connection behind a real upgrade: close-once, the bounded queue and its waits, the
// network-thread rule, and the handshake check with its 400 answer.
#include "streams/ws_connection.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stream_harness.hpp"
#include "streams/ws_upgrade.hpp"

namespace mm::streams {
namespace {

using namespace mm::streams::test;

// Releases a waiting producer when a test ends early.
struct CloseOnExit {
  std::shared_ptr<Connection> connection;
  ~CloseOnExit() { connection->Close(); }
};

// A stream whose open connections go to the test; `on_open` runs first, on the network thread.
class ConnectionTest : public ::testing::Test {
 protected:
  void SetUp() override { Logs().Clear(); }
  // A connection must not outlive the io_context of its server.
  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      opened_.clear();
    }
    server_.reset();
  }

  void start(std::function<void(const std::shared_ptr<Connection>&)> on_open, ConnectionOptions options = {}) {
    on_open_ = std::move(on_open);
    web::ConnectionHandler handler = [this, options](web::Context& ctx, http::Connection& connection) {
      Upgrade(ctx, connection, options, [this](std::shared_ptr<Connection> opened) {
        if (on_open_) on_open_(opened);
        std::lock_guard lock(mutex_);
        opened_.push_back(std::move(opened));
        changed_.notify_all();
      });
    };
    server_ = std::make_unique<StreamServer>(std::vector<std::pair<std::string, web::ConnectionHandler>>{{"/probe", handler}});
  }

  std::shared_ptr<Connection> waitOpened() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kDeadline, [&] { return !opened_.empty(); })) return nullptr;
    return opened_.front();
  }

  std::uint16_t port() const { return server_->Port(); }

  std::function<void(const std::shared_ptr<Connection>&)> on_open_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<Connection>> opened_;
  std::unique_ptr<StreamServer> server_;
};

TEST_F(ConnectionTest, CloseFromThreeThreadsClosesOnce) {
  start([](const std::shared_ptr<Connection>& connection) {
    connection->StartWriter();
    connection->StartReading({});
  });
  WsClient client(port(), "/probe");
  ASSERT_TRUE(client.connected()) << client.error();
  const auto connection = waitOpened();
  ASSERT_NE(connection, nullptr);

  std::atomic<int> closed_here{0};
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::vector<std::thread> closers;
  for (int i = 0; i < 3; ++i) {
    closers.emplace_back([&] {
      gate.wait();
      if (connection->Close()) ++closed_here;
    });
  }
  go.set_value();
  for (auto& closer : closers) closer.join();

  EXPECT_EQ(closed_here.load(), 1);
  EXPECT_TRUE(connection->IsClosed());
  EXPECT_FALSE(connection->Close());
  EXPECT_FALSE(client.Read().has_value());  // the socket was closed, without a close frame
  const Error refused = connection->WriteMessage("late");
  EXPECT_EQ(refused.message(), kConnectionClosed);
}

// The writer has not started: 1000 messages fill the queue, the next producer waits, and starting
// the writer lets it through; the client gets all of them in queue order.
TEST_F(ConnectionTest, FullQueueWaitsUntilTheWriterTakesOne) {
  start([](const std::shared_ptr<Connection>& connection) { connection->StartReading({}); });
  WsClient client(port(), "/probe");
  ASSERT_TRUE(client.connected()) << client.error();
  const auto connection = waitOpened();
  ASSERT_NE(connection, nullptr);

  for (std::size_t i = 0; i < kQueueCapacity; ++i) ASSERT_FALSE(connection->WriteMessage(std::to_string(i)));
  EXPECT_EQ(connection->Queued(), kQueueCapacity);
  auto waiting = std::async(std::launch::async, [&] { return connection->WriteMessage(std::to_string(kQueueCapacity)); });
  const CloseOnExit release{connection};
  ASSERT_TRUE(WaitFor([&] { return connection->WaitingProducers() == 1; }));
  EXPECT_EQ(connection->Queued(), kQueueCapacity);

  connection->StartWriter();
  ASSERT_EQ(waiting.wait_for(kDeadline), std::future_status::ready);
  EXPECT_FALSE(waiting.get());
  for (std::size_t i = 0; i <= kQueueCapacity; ++i) {
    const auto message = client.Read();
    ASSERT_TRUE(message.has_value()) << client.error();
    ASSERT_EQ(*message, std::to_string(i));
  }
}

// The writer is stalled on a socket that the client never reads: with 1000 messages queued the
// next producer waits, until the connection closes.
TEST_F(ConnectionTest, FullQueueWaitsUntilTheConnectionCloses) {
  start([](const std::shared_ptr<Connection>& connection) {
    connection->StartWriter();
    connection->StartReading({});
  });
  WsClient client(port(), "/probe");
  ASSERT_TRUE(client.connected()) << client.error();
  client.SetReceiveBuffer(4096);
  const auto connection = waitOpened();
  ASSERT_NE(connection, nullptr);

  // One producer writes until refused. What the kernel does not take stays queued, without
  // copies: every message is the same buffer.
  const Message big = std::make_shared<const std::string>(256 * 1024, 'x');
  auto producer = std::async(std::launch::async, [&] {
    for (;;) {
      if (Error refused = connection->WriteMessage(big); refused) return refused;
    }
  });
  const CloseOnExit release{connection};
  // Once the socket takes nothing more, the producer waits with the queue full, for good.
  ASSERT_TRUE(WaitFor([&] { return connection->WaitingProducers() == 1 && connection->Queued() == kQueueCapacity; }));

  connection->Close();
  ASSERT_EQ(producer.wait_for(kDeadline), std::future_status::ready);
  EXPECT_EQ(producer.get().message(), kConnectionClosed);
  EXPECT_EQ(connection->Queued(), 0u);
  EXPECT_EQ(connection->WaitingProducers(), 0u);
}

// A producer on a network thread never waits for a full queue: its message is dropped.
TEST_F(ConnectionTest, ProducerOnANetworkThreadDropsInsteadOfWaiting) {
  std::promise<Error> outcome;
  start([&](const std::shared_ptr<Connection>& connection) {
    for (std::size_t i = 0; i < kQueueCapacity; ++i) connection->WriteMessage(std::to_string(i));
    outcome.set_value(connection->WriteMessage("one too many"));
    connection->StartReading({});
  });
  WsClient client(port(), "/probe");
  ASSERT_TRUE(client.connected()) << client.error();
  auto result = outcome.get_future();
  ASSERT_EQ(result.wait_for(kDeadline), std::future_status::ready);
  const Error dropped = result.get();
  EXPECT_TRUE(dropped);
  EXPECT_NE(dropped.message(), kConnectionClosed);
  const auto connection = waitOpened();
  ASSERT_NE(connection, nullptr);
  EXPECT_EQ(connection->Queued(), kQueueCapacity);
  EXPECT_FALSE(connection->IsClosed());
}

// A producer that must never wait closes a client whose waiting messages pass the byte limit;
// one message alone always fits.
TEST_F(ConnectionTest, ByteLimitClosesTheConnectionWhenSoConfigured) {
  struct Row {
    const char* name;
    std::vector<std::size_t> accepted;  // sizes queued without a close
  };
  const Row rows[] = {{"up to the limit", {30, 10}}, {"one oversized message", {50}}};
  ConnectionOptions options;
  options.queue_byte_limit = 40;
  options.when_full = ConnectionOptions::WhenFull::kClose;
  start([](const std::shared_ptr<Connection>& connection) { connection->StartReading({}); }, options);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    {
      std::lock_guard lock(mutex_);
      opened_.clear();
    }
    WsClient client(port(), "/probe");
    ASSERT_TRUE(client.connected()) << client.error();
    const auto connection = waitOpened();
    ASSERT_NE(connection, nullptr);
    for (const std::size_t size : row.accepted) EXPECT_FALSE(connection->WriteMessage(std::string(size, 'a')));
    EXPECT_FALSE(connection->IsClosed());
    EXPECT_TRUE(connection->WriteMessage("b"));
    EXPECT_TRUE(connection->IsClosed());
    EXPECT_FALSE(client.Read().has_value());
  }
}

struct HandshakeRow {
  const char* name;
  std::function<void(http::RequestParser::value_type&)> change;
  boost::beast::websocket::error expected;  // ignored when `good`
  bool good;
};

TEST(CheckUpgradeRequestTest, AcceptsWhatBeastAcceptsAndNamesTheFirstFault) {
  using boost::beast::websocket::error;
  namespace field = boost::beast::http;
  const HandshakeRow rows[] = {
      {"good", [](auto&) {}, {}, true},
      {"tokens in lists, any case", [](auto& r) {
         r.set(field::field::connection, "keep-alive, Upgrade");
         r.set(field::field::upgrade, "WebSocket");
       }, {}, true},
      {"http 1.0", [](auto& r) { r.version(10); }, error::bad_http_version, false},
      {"post", [](auto& r) { r.method(field::verb::post); }, error::bad_method, false},
      {"no host", [](auto& r) { r.erase(field::field::host); }, error::no_host, false},
      {"no connection", [](auto& r) { r.erase(field::field::connection); }, error::no_connection, false},
      {"connection without upgrade", [](auto& r) { r.set(field::field::connection, "keep-alive"); },
       error::no_connection_upgrade, false},
      {"no upgrade", [](auto& r) { r.erase(field::field::upgrade); }, error::no_upgrade, false},
      {"upgrade to something else", [](auto& r) { r.set(field::field::upgrade, "h2c"); },
       error::no_upgrade_websocket, false},
      {"no key", [](auto& r) { r.erase(field::field::sec_websocket_key); }, error::no_sec_key, false},
      {"key too long", [](auto& r) { r.set(field::field::sec_websocket_key, std::string(25, 'A')); },
       error::bad_sec_key, false},
      {"no version", [](auto& r) { r.erase(field::field::sec_websocket_version); }, error::no_sec_version, false},
      {"version 8", [](auto& r) { r.set(field::field::sec_websocket_version, "8"); }, error::bad_sec_version, false},
  };
  for (const HandshakeRow& row : rows) {
    SCOPED_TRACE(row.name);
    http::RequestParser::value_type request(field::verb::get, "/websocket/movrikstatus", 11);
    request.set(field::field::host, "127.0.0.1:8819");
    request.set(field::field::connection, "Upgrade");
    request.set(field::field::upgrade, "websocket");
    request.set(field::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    request.set(field::field::sec_websocket_version, "13");
    row.change(request);
    const Error checked = CheckUpgradeRequest(request);
    if (row.good) {
      EXPECT_FALSE(checked) << checked.message();
    } else {
      EXPECT_EQ(checked.message(), boost::beast::websocket::make_error_code(row.expected).message());
    }
  }
}

TEST_F(ConnectionTest, RequestThatIsNoHandshakeIsAnswered400AndLogged) {
  std::atomic<int> opened{0};
  start([&](const std::shared_ptr<Connection>&) { ++opened; });
  const std::vector<std::vector<std::pair<std::string, std::string>>> requests = {
      {},  // a plain GET
      {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
       {"Sec-WebSocket-Version", "8"}},
  };
  for (const auto& fields : requests) {
    Logs().Clear();
    const auto answer = HttpGet(port(), "/probe", fields);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result_int(), 400);
    EXPECT_EQ(answer->body(), "Bad Request");
    EXPECT_EQ(answer->at("Sec-Websocket-Version"), "13");
    const auto logged = Logs().Starting(kUpgradeFailedMessage);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, logging::Level::kError);
    EXPECT_FALSE(logged[0].fields.at("error").empty());
  }
  EXPECT_EQ(opened.load(), 0);
}

}  // namespace
}  // namespace mm::streams
