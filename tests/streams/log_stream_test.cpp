// The live log stream over files in a scratch directory: the last lines, appended lines, rotation,
// a file that appears later, the service word, the client's close and the follower's failures.
#include "streams/log_stream.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "stream_harness.hpp"
#include "support/temp_root.hpp"
#include "tools/root_path.hpp"

namespace mm::streams {
namespace {

using namespace mm::streams::test;
namespace fs = std::filesystem;

// Binary mode writes "\r\n" unchanged, which the line-ending test depends on.
void appendTo(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << text;
}

class LogStreamTest : public ::testing::Test {
 protected:
  // Logs() is shared by all tests, so it is cleared here so that lookups by prefix see only this
  // test's entries.
  void SetUp() override { Logs().Clear(); }
  void TearDown() override {
    // The server is destroyed first, and only then is every follower expected to have stopped; a
    // follower still running here fails the test.
    server_.reset();
    EXPECT_TRUE(WaitFor([] { return RunningLogFollowers() == 0; }));
  }

  // Serves /websocket/log/:service following `file` (empty: the stream's own choice of file).
  void start(const fs::path& file, LogStreamOptions options = {}) {
    // A 20 ms poll keeps the wait for appended or rotated lines short.
    options.poll_interval = std::chrono::milliseconds(20);
    // The path is captured by value, and the service word is ignored, so every service follows the
    // same file.
    if (!file.empty()) options.file = [file](std::string_view) { return file.string(); };
    server_ = std::make_unique<StreamServer>(std::vector<std::pair<std::string, web::ConnectionHandler>>{
        {"/websocket/log/:service", LogStream(std::move(options))}});
  }

  std::unique_ptr<WsClient> connect(const std::string& service = "movrik") {
    auto client = std::make_unique<WsClient>(server_->Port(), "/websocket/log/" + service);
    EXPECT_TRUE(client->connected()) << client->error();
    return client;
  }

  // Reads the next messages and compares them with `expected`.
  static void expectLines(WsClient& client, const std::vector<std::string>& expected) {
    for (const std::string& line : expected) {
      const auto message = client.Read();
      // An ASSERT in a void helper returns only from the helper, and the message names the line
      // still awaited.
      ASSERT_TRUE(message.has_value()) << "waiting for " << line << ": " << client.error();
      ASSERT_EQ(*message, line);
    }
  }

  mm::test::TempRoot root_;
  // file_ is declared after root_, so it is built from the scratch directory that already exists.
  fs::path file_ = root_ / "app.log";
  std::unique_ptr<StreamServer> server_;
};

TEST_F(LogStreamTest, SendsTheLastFiftyLinesThenEachAppendedLine) {
  std::string content;
  for (int i = 1; i <= 60; ++i) content += "line " + std::to_string(i) + "\n";
  mm::test::WriteFile(file_, content);
  start(file_);
  auto client = connect();
  std::vector<std::string> last;
  for (int i = 11; i <= 60; ++i) last.push_back("line " + std::to_string(i));
  expectLines(*client, last);

  appendTo(file_, "line 61\r\nline 62\n");
  expectLines(*client, {"line 61\r", "line 62"});
}

TEST_F(LogStreamTest, KeepsFollowingAcrossRotation) {
  mm::test::WriteFile(file_, "before\n");
  start(file_);
  auto client = connect();
  expectLines(*client, {"before"});
  // Waiting for the follower before renaming makes the rename happen while a file is being
  // followed, not before the follow starts.
  ASSERT_TRUE(WaitFor([] { return RunningLogFollowers() == 1; }));

  // After the rename, a line is appended to the old file before the new app.log exists; "old tail"
  // must come first, then the new file from its start.
  fs::rename(file_, root_ / "app.log.1");
  appendTo(root_ / "app.log.1", "old tail\n");
  mm::test::WriteFile(file_, "new 1\nnew 2\n");
  expectLines(*client, {"old tail", "new 1", "new 2"});
  appendTo(file_, "new 3\n");
  expectLines(*client, {"new 3"});
}

// No file exists when the client connects, and the follower must still be running while it waits.
TEST_F(LogStreamTest, MissingFileIsWaitedFor) {
  start(file_);
  auto client = connect();
  ASSERT_TRUE(WaitFor([] { return RunningLogFollowers() == 1; }));
  mm::test::WriteFile(file_, "first\nsecond\n");
  expectLines(*client, {"first", "second"});
}

TEST_F(LogStreamTest, ServiceWordChoosesTheCollectorsOrTheManagersFile) {
  const std::string previous_root = tools::RootDir();
  tools::SetRootDir(root_.str());
  fs::create_directories(root_ / "movrik" / "log");
  fs::create_directories(root_ / "log");
  mm::test::WriteFile(root_ / "movrik" / "log" / "movrik.log", "collector line\n");
  mm::test::WriteFile(root_ / "log" / "movrik-manage.log", "manager line\n");
  // An empty path leaves the choice of file to the stream, under the root directory set above.
  start({});
  // "movrik" selects movrik/log/movrik.log; "movrik-manage" and any other word such as "other"
  // select log/movrik-manage.log.
  const std::pair<std::string, std::string> rows[] = {
      {"movrik", "collector line"}, {"movrik-manage", "manager line"}, {"other", "manager line"}};
  for (const auto& [service, line] : rows) {
    SCOPED_TRACE(service);
    auto client = connect(service);
    expectLines(*client, {line});
  }
  tools::SetRootDir(previous_root);
}

TEST_F(LogStreamTest, ClientCloseIsAnsweredAndStopsTheFollower) {
  mm::test::WriteFile(file_, "x\n");
  start(file_);
  auto client = connect();
  expectLines(*client, {"x"});
  ASSERT_TRUE(WaitFor([] { return RunningLogFollowers() == 1; }));

  // Close sends 4001 and gives the code of the server's answering close frame; value_or(0) makes a
  // missing answer fail.
  EXPECT_EQ(client->Close(4001).value_or(0), 4001) << client->error();
  EXPECT_TRUE(WaitFor([] { return RunningLogFollowers() == 0; }));
  // Exactly one entry is logged at info level, and it carries no fields.
  const auto logged = Logs().Starting("日志读取websocket连接已断开");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::Level::kInfo);
  EXPECT_TRUE(logged[0].fields.empty());
}

TEST_F(LogStreamTest, FollowerThatCannotStartEndsTheStream) {
  // A directory at the path gives the stream nothing to read.
  fs::create_directories(file_);  // a directory: no lines, and nothing to follow
  start(file_);
  auto client = connect();
  // Read with no value means the stream ended without sending any message.
  EXPECT_FALSE(client->Read().has_value());
  const auto logged = Logs().Starting("日志文件监听读取发生异常");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].level, logging::Level::kError);
  EXPECT_FALSE(logged[0].fields.at("error").empty());
}

// The follower never waits for a client: one that stops reading is cut once its waiting lines
// pass the byte limit, and its follower stops.
TEST_F(LogStreamTest, ClientThatFallsBehindIsDisconnected) {
  // An empty file means nothing is sent before the appends begin.
  mm::test::WriteFile(file_, "");
  LogStreamOptions options;
  options.connection.queue_byte_limit = 64 * 1024;
  start(file_, options);
  auto client = connect();
  // A small receive buffer fills quickly, so unsent lines pile up in the server's queue.
  client->SetReceiveBuffer(4096);
  ASSERT_TRUE(WaitFor([] { return RunningLogFollowers() == 1; }));

  // Each line is 1023 letters plus '\n', that is 1024 bytes, so a chunk of 1024 lines is 1 MiB; at
  // most 16 MiB are appended, and appending stops once the follower has ended.
  const std::string line(1023, 'l');
  std::string chunk;
  for (int i = 0; i < 1024; ++i) chunk += line + "\n";
  for (int mib = 0; mib < 16 && RunningLogFollowers() == 1; ++mib) appendTo(file_, chunk);
  EXPECT_TRUE(WaitFor([] { return RunningLogFollowers() == 0; }));
}

}  // namespace
}  // namespace mm::streams
