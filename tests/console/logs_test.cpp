// Log listing and download: which directory, which names, what is answered and logged.
#include "console/logs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/logger.hpp"
#include "support/temp_root.hpp"
#include "tools/root_path.hpp"

namespace mm::console {
namespace {

namespace fs = std::filesystem;

// One captured log entry, reduced to its message and the value of its "error" field. The error
// stays empty when the entry has no such field, which is how the refusal test tells the empty-name
// case from the others.
struct Logged {
  std::string message;
  std::string error;  // the "error" field, if any
};

// A logger that accepts every level and records each entry, so a test can assert exactly what a
// handler logged. The mutex lets the handler's writes and the test's reads interleave from any
// thread.
class CapturingLogger final : public logging::Logger {
 public:
  bool Enabled(logging::Level) const override { return true; }
  // If an entry carries several "error" fields, the last one is kept.
  void Write(const logging::Entry& entry) override {
    std::lock_guard lock(mutex_);
    Logged logged{std::string(entry.message), ""};
    for (const auto& field : *entry.fields) {
      if (field.key == "error") logged.error = field.value;
    }
    entries_.push_back(logged);
  }
  // Returns a copy taken under the lock, so the caller can inspect it while further writes arrive.
  std::vector<Logged> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Logged> entries_;
};

// Each test gets a fresh temporary root, set as the tool root, and a fresh capturing logger
// installed globally. Both log directories exist before every test, so the missing-directory case
// has to remove one itself.
class LogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::SetRootDir(root_.str());
    logging::SetGlobal(logger_);
    // The two directories the handlers choose between: the collector's under movrik/log, and the
    // manager's log directory directly under the root.
    fs::create_directories(root_ / "movrik" / "log");
    fs::create_directories(root_ / "log");
  }
  // Installs an unrelated logger, so entries written after this test no longer reach this
  // fixture's logger.
  void TearDown() override { logging::SetGlobal(std::make_shared<CapturingLogger>()); }

  // Builds a request carrying only the "service" parameter and runs GetLogFiles synchronously. The
  // status, headers and body are read from ctx.response afterwards.
  web::Context List(const std::string& service) {
    web::Context ctx;
    ctx.request.params["service"] = service;
    GetLogFiles(ctx);
    return ctx;
  }
  // The body is passed through raw, so tests can send empty or non-JSON text. On success,
  // DownloadLog answers through a stream producer instead of a body.
  web::Context Download(const std::string& body) {
    web::Context ctx;
    ctx.request.body = body;
    DownloadLog(ctx);
    return ctx;
  }
  // Runs the response's body producer; the pieces it wrote.
  static std::vector<std::string> Pieces(const web::Context& ctx, std::size_t accept = SIZE_MAX) {
    std::vector<std::string> pieces;
    // With no producer the handler answered with a plain body, as on every refusal, so there are
    // no pieces.
    if (!ctx.response.stream) return pieces;
    ctx.response.stream([&](std::string_view piece) {
      pieces.emplace_back(piece);
      // The sink returns false once `accept` pieces are stored, which acts as a client that went
      // away. With accept = 1, the first piece gives 1 < 1, which is false, and the producer is
      // expected to stop there.
      return pieces.size() < accept;
    });
    return pieces;
  }
  // Concatenates the pieces in order, so streamed content can be compared byte for byte with the
  // file on disk.
  static std::string Joined(const std::vector<std::string>& pieces) {
    std::string all;
    for (const auto& piece : pieces) all += piece;
    return all;
  }

  test::TempRoot root_;
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

// Names are sorted by byte value, so "A.txt" comes before "b.log". The subdirectory "archive" is
// left out. Symlinks, whether to a file or to a directory, are listed under their own names.
TEST_F(LogsTest, ListsFilesOfTheChosenDirectory) {
  for (const char* name : {"movrik.log", "b.log", "A.txt", "movrik-2025.log.gz"}) {
    test::WriteFile(root_ / "movrik" / "log" / name, "x");
  }
  fs::create_directories(root_ / "movrik" / "log" / "archive");
  test::WriteFile(root_ / "log" / "movrik-manage.log", "x");
  fs::create_symlink(root_ / "log" / "movrik-manage.log", root_ / "log" / "current");
  fs::create_directory_symlink(root_ / "movrik", root_ / "log" / "linked-dir");

  const auto collector = List("movrik");
  EXPECT_EQ(collector.response.status, 200);
  // The list is answered as UTF-8 JSON with code 200 and the names under "data".
  EXPECT_EQ(collector.response.headers.Get("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(collector.response.body,
            R"({"code":200,"data":["A.txt","b.log","movrik-2025.log.gz","movrik.log"]})");

  // Any other word is the manager's directory; links count as what they are, not their target.
  for (const char* word : {"movrik-manage", "", "Movrik", "../movrik"}) {
    SCOPED_TRACE(word);
    EXPECT_EQ(List(word).response.body, R"({"code":200,"data":["current","linked-dir","movrik-manage.log"]})");
  }
  // A successful listing writes no log entry.
  EXPECT_TRUE(logger_->Entries().empty());
}

// A directory that holds only subdirectories answers data null rather than an empty array, still
// with status 200.
TEST_F(LogsTest, OnlySubdirectoriesGiveNull) {
  fs::create_directories(root_ / "movrik" / "log" / "old");
  const auto ctx = List("movrik");
  EXPECT_EQ(ctx.response.status, 200);
  EXPECT_EQ(ctx.response.body, R"({"code":200,"data":null})");
}

// With the manager's directory removed, listing for any other word fails with 500. Exactly one
// entry is logged; its message embeds the absolute directory path, and its error field is
// non-empty.
TEST_F(LogsTest, MissingDirectoryIsAFailure) {
  fs::remove_all(root_ / "log");
  const auto ctx = List("x");
  EXPECT_EQ(ctx.response.status, 500);
  EXPECT_EQ(ctx.response.body, R"({"code":500,"message":"获取日志文件列表失败"})");
  const auto entries = logger_->Entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "获取目录" + (root_ / "log").string() + "下的日志文件列表发生异常");
  EXPECT_NE(entries[0].error, "");
}

// The 2500 bytes are CRLF lines with a NUL at byte 100, so the copy must be byte-exact and must
// not stop at NUL. 2500 = 1024 + 1024 + 452, hence three pieces, the first two full.
TEST_F(LogsTest, DownloadStreamsTheFileInPiecesOfAtMost1024Bytes) {
  std::string content;
  for (int i = 0; content.size() < 2500; ++i) content += "line " + std::to_string(i) + "\r\n";
  content.resize(2500);
  content[100] = '\0';
  test::WriteFile(root_ / "log" / "movrik-manage.log", content);
  // The same name with different content in the collector's directory proves that "movrik-manage"
  // picked the manager's directory.
  test::WriteFile(root_ / "movrik" / "log" / "movrik-manage.log", "the collector's directory");

  const auto ctx = Download(R"({"service":"movrik-manage","filename":"movrik-manage.log"})");
  EXPECT_EQ(ctx.response.status, 200);
  EXPECT_EQ(ctx.response.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(ctx.response.headers.Get("Content-Disposition"), "attachment; filename=movrik-manage.log");
  // No size is announced in the headers, and the body stays empty because all content comes from
  // the stream.
  EXPECT_FALSE(ctx.response.headers.Has("Content-Length"));
  EXPECT_TRUE(ctx.response.body.empty());
  const auto pieces = Pieces(ctx);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0].size(), 1024u);
  EXPECT_EQ(pieces[1].size(), 1024u);
  EXPECT_EQ(Joined(pieces), content);
  EXPECT_TRUE(logger_->Entries().empty());

  // A client that goes away ends the copy.
  EXPECT_EQ(Pieces(Download(R"({"filename":"movrik-manage.log"})"), 1).size(), 1u);
}

// The same file name sits in both directories with distinct content. JSON keys match without
// regard to case, and a missing or null service falls back to the manager's directory.
TEST_F(LogsTest, DownloadChoosesTheDirectoryByServiceWord) {
  test::WriteFile(root_ / "movrik" / "log" / "a.log", "collector");
  test::WriteFile(root_ / "log" / "a.log", "manager");
  struct Row {
    const char* body;
    const char* content;
  };
  const Row rows[] = {
      {R"({"service":"movrik","filename":"a.log"})", "collector"},
      {R"({"Service":"movrik","FileName":"a.log"})", "collector"},  // keys match without case
      {R"({"service":"movrik-manage","filename":"a.log"})", "manager"},
      {R"({"filename":"a.log"})", "manager"},
      {R"({"service":null,"filename":"a.log"})", "manager"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const auto ctx = Download(row.body);
    EXPECT_EQ(ctx.response.status, 200);
    EXPECT_EQ(Joined(Pieces(ctx)), row.content);
  }
}

// An empty file still succeeds with both headers set; its producer writes no piece at all.
TEST_F(LogsTest, EmptyFileDownloadsWithHeadersAndNoBody) {
  test::WriteFile(root_ / "movrik" / "log" / "empty.log", "");
  const auto ctx = Download(R"({"service":"movrik","filename":"empty.log"})");
  EXPECT_EQ(ctx.response.status, 200);
  EXPECT_EQ(ctx.response.headers.Get("Content-Disposition"), "attachment; filename=empty.log");
  EXPECT_EQ(ctx.response.headers.Get("Content-Type"), "application/octet-stream");
  EXPECT_TRUE(Pieces(ctx).empty());
}

// Every refusal answers 500 with a JSON message, sets no stream and no Content-Disposition, and
// logs exactly one entry. The three classes are: an unparsable or mistyped body; a missing or
// empty name; and any name that is not a regular file directly inside the chosen directory.
TEST_F(LogsTest, RefusedDownloads) {
  // Files a name could reach if it were not refused.
  test::WriteFile(root_ / "config.yaml", "apikey: secret\n");
  test::WriteFile(root_ / "movrik" / "config.yaml", "secret\n");
  // A file literally named with a backslash exists in the manager's directory, yet the request for
  // it is still refused. So a backslash in a name is refused even where it would be a plain name.
  test::WriteFile(root_ / "log" / "..\\x", "a name that is a plain name only on one platform\n");
  fs::create_directories(root_ / "log" / "sub");
  test::WriteFile(root_ / "log" / "sub" / "inner.log", "x\n");

  struct Row {
    const char* name;
    std::string body;
    const char* answer;
    const char* logged;
  };
  // For each refusal class, one text is what the client is answered and the other is what gets
  // logged.
  constexpr char kParams[] = "日志文件下载参数异常";
  constexpr char kParamsLog[] = "下载日志文件参数解析失败";
  constexpr char kEmpty[] = "日志文件名为空，无法下载";
  constexpr char kEmptyLog[] = "下载日志文件参数中文件名为空";
  constexpr char kRead[] = "读取日志文件发生异常，无法下载";
  constexpr char kReadLog[] = "读取日志文件发生异常:";
  const Row rows[] = {
      {"no body", "", kParams, kParamsLog},
      {"not JSON", "filename=a.log", kParams, kParamsLog},
      {"a number for the name", R"({"filename":5})", kParams, kParamsLog},
      {"no name", R"({"service":"movrik"})", kEmpty, kEmptyLog},
      {"empty name", R"({"service":"movrik","filename":""})", kEmpty, kEmptyLog},
      {"missing file", R"({"filename":"nothing.log"})", kRead, kReadLog},
      {"parent", R"({"filename":".."})", kRead, kReadLog},
      {"itself", R"({"filename":"."})", kRead, kReadLog},
      {"up and over", R"({"service":"movrik","filename":"../config.yaml"})", kRead, kReadLog},
      {"two up", R"({"filename":"../../config.yaml"})", kRead, kReadLog},
      {"into a subdirectory", R"({"filename":"sub/inner.log"})", kRead, kReadLog},
      {"absolute", R"({"filename":"/etc/passwd"})", kRead, kReadLog},
      {"backslash", R"({"filename":"..\\x"})", kRead, kReadLog},
      {"drive prefix", R"({"filename":"C:x"})", kRead, kReadLog},
      {"NUL inside", R"({"filename":"movrik-manage.log\u0000x"})", kRead, kReadLog},
      {"a directory", R"({"filename":"sub"})", kRead, kReadLog},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh logger per row makes the one-entry count apply to that row alone. The assignment
    // also updates the fixture's logger_.
    logging::SetGlobal(logger_ = std::make_shared<CapturingLogger>());
    const auto ctx = Download(row.body);
    EXPECT_EQ(ctx.response.status, 500);
    // Compares the parsed JSON, so key order and the escaping of the message do not matter.
    EXPECT_EQ(nlohmann::json::parse(ctx.response.body), (nlohmann::json{{"code", 500}, {"message", row.answer}}));
    EXPECT_FALSE(ctx.response.stream);
    EXPECT_FALSE(ctx.response.headers.Has("Content-Disposition"));
    const auto entries = logger_->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, row.logged);
    // Only the empty-name refusal logs without an error field; parse and read failures carry one.
    EXPECT_EQ(entries[0].error.empty(), row.logged == kEmptyLog);
  }
}

// Sets a fixed absolute root so paths compare as strings. LiveLogFile maps every word other than
// "movrik" to the manager's log file.
TEST(LogPathsTest, FixedPathsUnderTheRoot) {
  tools::SetRootDir("/srv/manager");
  EXPECT_EQ(LogDirectory("movrik"), "/srv/manager/movrik/log");
  EXPECT_EQ(LogDirectory("movrik-manage"), "/srv/manager/log");
  EXPECT_EQ(LogDirectory(""), "/srv/manager/log");
  EXPECT_EQ(LiveLogFile("movrik"), "/srv/manager/movrik/log/movrik.log");
  EXPECT_EQ(LiveLogFile("movrik-manage"), "/srv/manager/log/movrik-manage.log");
  EXPECT_EQ(LiveLogFile("anything"), "/srv/manager/log/movrik-manage.log");
}

}  // namespace
}  // namespace mm::console
