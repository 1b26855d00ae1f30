// The state stream and the endpoint shape it shares with the resource stream: first message,
// broadcasts of state checks, client messages, close frames and clients that vanish.
#include "streams/state_stream.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "collector/movrik.hpp"
#include "common/build_info.hpp"
#include "console/state_monitor.hpp"
#include "stream_harness.hpp"
#include "streams/broadcast_stream.hpp"

namespace mm::streams {
namespace {

using namespace mm::streams::test;

constexpr char kRoute[] = "/websocket/movrikstatus";

class StateStreamTest : public ::testing::Test {
 protected:
  // Each test starts with the collector reporting "RUNNING" and the version
  // "v2.0.0_20250101000000".
  void SetUp() override {
    Logs().Clear();
    setCollector(Result<std::string>(std::string("RUNNING")), "v2.0.0_20250101000000");
  }
  // The broadcaster and the status source are process-wide, so both are reset to keep later tests
  // from reaching sessions that have been destroyed.
  void TearDown() override {
    console::SetStateBroadcaster(nullptr);
    console::SetStatusSource({});
  }

  // The sessions register as the state broadcaster before the server exists, so a check can reach
  // every client the server accepts.
  void start(ConnectionOptions options = {}) {
    sessions_ = std::make_unique<StateSessions>(options);
    sessions_->RegisterBroadcaster();
    server_ = std::make_unique<StreamServer>(
        std::vector<std::pair<std::string, web::ConnectionHandler>>{{kRoute, sessions_->Handler()}});
  }

  static void setCollector(Result<std::string> status, std::string version) {
    // Both lambdas capture copies, so the source does not depend on the caller's values; the
    // version comes with an empty Error.
    console::SetStatusSource({[status] { return status; },
                              [version] { return collector::CommandOutput{version, Error()}; }});
  }

  // A client that has received its first message.
  std::unique_ptr<WsClient> connect() {
    auto client = std::make_unique<WsClient>(server_->Port(), kRoute);
    EXPECT_TRUE(client->connected()) << client->error();
    // The first message is consumed here, so the test's own Reads see only broadcasts.
    EXPECT_TRUE(client->Read().has_value()) << client->error();
    return client;
  }

  std::unique_ptr<StateSessions> sessions_;
  std::unique_ptr<StreamServer> server_;
};

TEST_F(StateStreamTest, FirstMessageCarriesTheCurrentPairAndTheManagerVersion) {
  start();
  // The check runs before the client connects, so the first message carries the pair that is
  // current at connect time.
  console::checkMovrikStatus();
  WsClient client(server_->Port(), kRoute);
  ASSERT_TRUE(client.connected()) << client.error();
  const auto first = client.Read();
  ASSERT_TRUE(first.has_value()) << client.error();
  const std::string manager = build::kVersion;
  // Only the part of the manager's version after the first '_' is sent; for a version shaped like
  // "v2.0.0_20250101000000" that part is "20250101000000". With no '_' at all, npos+1 is 0 and the
  // whole version is kept.
  EXPECT_EQ(*first, R"({"state": "RUNNING", "version":"v2.0.0_20250101000000", "mVersion":")" +
                        manager.substr(manager.find('_') + 1) + "\"}");
  // The session count may lag behind the first message, so it is polled.
  EXPECT_TRUE(WaitFor([&] { return sessions_->Count() == 1; }));
}

TEST_F(StateStreamTest, BroadcastAfterACheckReachesEveryClient) {
  start();
  std::vector<std::unique_ptr<WsClient>> clients;
  for (int i = 0; i < 3; ++i) clients.push_back(connect());
  ASSERT_TRUE(WaitFor([&] { return sessions_->Count() == 3; }));

  // A not-installed error is broadcast as "NOT_INSTALL" with the version "UNKNOWN", and the
  // broadcast has no mVersion.
  setCollector(Error(std::string(collector::kNotInstalled)), "");
  console::checkMovrikStatus();
  for (auto& client : clients) {
    const auto message = client->Read();
    ASSERT_TRUE(message.has_value()) << client->error();
    EXPECT_EQ(*message, R"({"state": "NOT_INSTALL", "version":"UNKNOWN"})");
  }
}

TEST_F(StateStreamTest, ClientMessagesAreLoggedExceptTheHeartbeat) {
  start();
  auto client = connect();
  // The exact heartbeat goes unlogged in a text frame and in a binary frame, while the same word
  // with a trailing '\n' is logged.
  ASSERT_TRUE(client->Write(kHeartMessage));
  ASSERT_TRUE(client->Write(kHeartMessage, /*binary=*/true));
  ASSERT_TRUE(client->Write("heart_message\n"));
  ASSERT_TRUE(client->Write("hello"));
  // "hello" is the last message sent, so waiting for its entry means the entries for the earlier
  // messages are already in.
  ASSERT_TRUE(WaitFor([] { return Logs().IndexOf("ws接收到消息:hello") >= 0; }));

  std::vector<std::string> received;
  for (const auto& line : Logs().Starting("ws接收到消息:")) {
    EXPECT_EQ(line.level, logging::Level::kInfo);
    received.push_back(line.message);
  }
  EXPECT_EQ(received, (std::vector<std::string>{"ws接收到消息:heart_message\n", "ws接收到消息:hello"}));
}

class StateStreamCloseTest : public StateStreamTest, public ::testing::WithParamInterface<std::uint16_t> {};

TEST_P(StateStreamCloseTest, CloseFrameIsAnsweredWithItsCodeAndEndsTheSession) {
  start();
  auto client = connect();
  ASSERT_TRUE(WaitFor([&] { return sessions_->Count() == 1; }));
  // The answered code must equal the code sent, for each of the three codes.
  const auto answered = client->Close(GetParam());
  ASSERT_TRUE(answered.has_value()) << client->error();
  EXPECT_EQ(*answered, GetParam());
  EXPECT_TRUE(WaitFor([&] { return sessions_->Count() == 0; }));

  // The close handler's entry comes before the read failure's.
  ASSERT_TRUE(WaitFor([] { return Logs().IndexOf("Failed to read message:") >= 0; }));
  const auto closed = Logs().Starting("ws连接");
  ASSERT_EQ(closed.size(), 1u);
  // The entry is the prefix, exactly 36 bytes, and the suffix.
  EXPECT_EQ(closed[0].message.size(), std::string("ws连接").size() + 36 + std::string("已断开").size());
  EXPECT_TRUE(closed[0].message.ends_with("已断开"));
  EXPECT_LT(Logs().IndexOf("ws连接"), Logs().IndexOf("Failed to read message:"));
  EXPECT_EQ(Logs().Starting("Failed to read message:")[0].level, logging::Level::kError);
}

std::string codeName(const ::testing::TestParamInfo<std::uint16_t>& code) { return "Code" + std::to_string(code.param); }

// codeName turns each code into a test name such as Code1000.
INSTANTIATE_TEST_SUITE_P(Codes, StateStreamCloseTest, ::testing::Values(1000, 1001, 4001), codeName);

// A client that goes without a close frame loses its session: at once when its connection ends,
// after the idle time when it just stops answering.
TEST_F(StateStreamTest, VanishedClientsLoseTheirSession) {
  ConnectionOptions options;
  // A 1 s idle timeout ends the silent client's session quickly.
  options.idle_timeout = 1s;
  start(options);
  struct Row {
    const char* name;
    bool drop;  // end the TCP connection; else stop reading, so that pings go unanswered
  };
  for (const Row row : {Row{"connection ended", true}, Row{"silent client", false}}) {
    SCOPED_TRACE(row.name);
    auto client = connect();
    ASSERT_TRUE(WaitFor([&] { return sessions_->Count() == 1; }));
    // The silent client is never read again, so pings go unanswered and the session ends only when
    // the idle time runs out.
    if (row.drop) client->Drop();
    EXPECT_TRUE(WaitFor([&] { return sessions_->Count() == 0; }));
    // Without a close frame the close handler's entry is never logged.
    EXPECT_TRUE(Logs().Starting("ws连接").empty());
  }
}

}  // namespace
}  // namespace mm::streams
