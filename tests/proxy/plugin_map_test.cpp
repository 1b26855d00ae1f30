// Plugin discovery: the information file format, the table built from the plugins directory and
// the failures that are logged and skipped.
#include "proxy/plugin_map.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.hpp"
#include "support/temp_root.hpp"
#include "tools/root_path.hpp"

namespace mm::proxy {
namespace {

namespace fs = std::filesystem;

// One captured log call: its level, its message and the value of its "error" field.
struct Logged {
  logging::Level level;
  std::string message;
  std::string error;
};

// Enables every level and stores each entry under a mutex, so entries written from any thread
// reach the test.
class CaptureLogger final : public logging::Logger {
 public:
  bool Enabled(logging::Level) const override { return true; }
  void Write(const logging::Entry& entry) override {
    std::string error;
    // error stays empty when the entry has no "error" field; if there are several, the last one
    // wins.
    for (const auto& field : *entry.fields) {
      if (field.key == "error") error = field.value;
    }
    std::lock_guard lock(mutex_);
    entries_.push_back({entry.level, std::string(entry.message), error});
  }
  std::vector<Logged> Entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Logged> entries_;
};

std::vector<std::string> messagesOf(const std::vector<Logged>& entries) {
  std::vector<std::string> messages;
  for (const auto& entry : entries) messages.push_back(entry.message);
  return messages;
}

struct ParseRow {
  const char* name;
  const char* text;
  bool ok;
  PluginInfo expected;
};

class ParsePluginInfoTest : public ::testing::TestWithParam<ParseRow> {};

TEST_P(ParsePluginInfoTest, ReadsStringMembersByCaseInsensitiveKey) {
  const ParseRow& row = GetParam();
  const Result<PluginInfo> info = ParsePluginInfo(row.text);
  ASSERT_EQ(info.ok(), row.ok) << (info.ok() ? "" : info.error().message());
  if (!row.ok) {
    // Every rejected text must come with a non-empty error message.
    EXPECT_FALSE(info.error().message().empty());
    return;
  }
  EXPECT_EQ(info.value().name, row.expected.name);
  EXPECT_EQ(info.value().version, row.expected.version);
  EXPECT_EQ(info.value().apikey, row.expected.apikey);
  EXPECT_EQ(info.value().port, row.expected.port);
}

// Only string values are accepted for the four members, and keys match without regard to case. A
// later duplicate key replaces an earlier one, and keys inside nested objects are ignored. A
// number or null in a member, a non-object, text after the object, and empty input are all
// rejected.
INSTANTIATE_TEST_SUITE_P(
    Rows, ParsePluginInfoTest,
    ::testing::Values(
        ParseRow{"AllFields", R"({"name":"Report","version":"1.2","apikey":"k","port":":9000"})", true,
                 {"Report", "1.2", "k", ":9000"}},
        ParseRow{"KeysIgnoreCase", R"({"NAME":"n","Version":"v","ApiKey":"k","PORT":":1"})", true,
                 {"n", "v", "k", ":1"}},
        ParseRow{"LaterKeyWins", R"({"port":":1","Port":":2"})", true, {"", "", "", ":2"}},
        ParseRow{"OtherKeysIgnored", R"({"port":":1","extra":5,"nested":{"port":7}})", true,
                 {"", "", "", ":1"}},
        ParseRow{"EmptyObject", "{}", true, {}},
        ParseRow{"NumberPort", R"({"port":8080})", false, {}},
        ParseRow{"NullApikey", R"({"apikey":null})", false, {}},
        ParseRow{"NotAnObject", R"([{"port":":1"}])", false, {}},
        ParseRow{"NotJson", "port=:1", false, {}},
        ParseRow{"TrailingText", R"({"port":":1"} x)", false, {}},
        ParseRow{"Empty", "", false, {}}),
    [](const ::testing::TestParamInfo<ParseRow>& row) { return std::string(row.param.name); });

// Only the text after the last dot is cut: "a.b.json" keeps "a.b", ".json" leaves an empty name,
// and "report." gives "report".
TEST(PluginNameTest, CutsTheLastExtension) {
  EXPECT_EQ(PluginName("report.json"), "report");
  EXPECT_EQ(PluginName("a.b.json"), "a.b");
  EXPECT_EQ(PluginName("report"), "report");
  EXPECT_EQ(PluginName(".json"), "");
  EXPECT_EQ(PluginName("report."), "report");
}

class PluginTableTest : public ::testing::Test {
 protected:
  void SetUp() override { logging::SetGlobal(logger_); }
  // A fresh logger replaces this fixture's one, so the global logger no longer points at it once
  // the fixture is destroyed.
  void TearDown() override { logging::SetGlobal(std::make_shared<CaptureLogger>()); }

  void plugin(const std::string& file, const std::string& port) {
    // The name member holds the file name, so a table entry shows which file it came from.
    test::WriteFile(dir_ / file, R"({"name":")" + file + R"(","port":")" + port + R"("})");
  }

  std::shared_ptr<CaptureLogger> logger_ = std::make_shared<CaptureLogger>();
  test::TempRoot root_;
  fs::path dir_ = root_ / "plugins";
};

TEST_F(PluginTableTest, NamesFilesInByteOrderSoThatTheLaterFileWins) {
  plugin("b.json", ":2");
  plugin("a.txt", ":1-txt");
  plugin("a.json", ":1-json");
  plugin("a.b.json", ":3");
  plugin("report", ":4");
  plugin(".json", ":5");
  plugin("Z.json", ":6");
  fs::create_directories(dir_ / "sub");
  plugin("sub/x.json", ":7");
  fs::create_directories(dir_ / "dir.json");

  // The files are read in byte order, so "Z" sorts before "a" and "a.json" before "a.txt". Both
  // a-files map to name "a", and the later "a.txt" overwrites. Files in subdirectories and the
  // directory named "dir.json" are skipped without any log entry.
  const PluginTable table = LoadPluginTable(dir_.string());

  std::vector<std::pair<std::string, std::string>> found;
  for (const auto& [name, info] : table) found.emplace_back(name, info.port);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"", ":5"}, {"Z", ":6"}, {"a", ":1-txt"}, {"a.b", ":3"}, {"b", ":2"}, {"report", ":4"}};
  EXPECT_EQ(found, expected);
  // The entry named "a" holds a.txt's data, which shows that the later file won.
  EXPECT_EQ(table.at("a").name, "a.txt");
  EXPECT_TRUE(logger_->Entries().empty());
}

TEST_F(PluginTableTest, BadFilesAreLoggedAndSkipped) {
  fs::create_directories(dir_);
  plugin("a.json", ":1");
  test::WriteFile(dir_ / "b.json", "not json");
  test::WriteFile(dir_ / "c.json", R"({"port":8080})");
  fs::create_symlink(root_ / "missing", dir_ / "d.json");  // the open fails
  fs::create_directories(root_ / "elsewhere");
  fs::create_symlink(root_ / "elsewhere", dir_ / "e.json");  // opens, but cannot be read
  plugin("f.json", ":6");

  const PluginTable table = LoadPluginTable(dir_.string());

  EXPECT_EQ(table.size(), 2u);
  EXPECT_TRUE(table.contains("a"));
  EXPECT_TRUE(table.contains("f"));
  const auto entries = logger_->Entries();
  // The messages follow file order: parse failures for b and c, an open failure for d and a read
  // failure for e. a and f still load.
  EXPECT_EQ(messagesOf(entries),
            (std::vector<std::string>{"解析插件信息失败：", "解析插件信息失败：", "打开插件文件失败：",
                                      "读取插件文件失败："}));
  for (const auto& entry : entries) {
    EXPECT_EQ(entry.level, logging::Level::kError);
    EXPECT_FALSE(entry.error.empty()) << entry.message;
  }
}

TEST_F(PluginTableTest, AnEntryWithoutFileInformationEndsTheScan) {
  fs::create_directories(dir_);
  plugin("a.json", ":1");
  plugin("c.json", ":3");
  PluginTable table;

  // a.json is read, and the entry for b.json ends the scan with one logged error. c.json therefore
  // stays out of the table even though the file exists.
  ReadPluginFiles(dir_.string(), {{"a.json", false}, {"b.json", false}, {"c.json", false}}, table);

  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.contains("a"));
  EXPECT_EQ(messagesOf(logger_->Entries()), std::vector<std::string>{"读取插件信息文件失败："});
}

TEST_F(PluginTableTest, AMissingDirectoryIsCreatedOneLevelDeep) {
  // A missing directory is created when its parent exists, and the result is an empty table with
  // no log entry.
  EXPECT_TRUE(LoadPluginTable(dir_.string()).empty());
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_TRUE(logger_->Entries().empty());

  const fs::path deeper = root_ / "no" / "plugins";
  // A path whose parent is missing as well is not created. Instead, one error with a non-empty
  // error field is logged.
  EXPECT_TRUE(LoadPluginTable(deeper.string()).empty());
  EXPECT_FALSE(fs::exists(deeper));
  const auto entries = logger_->Entries();
  ASSERT_EQ(messagesOf(entries), std::vector<std::string>{"创建插件目录失败："});
  EXPECT_FALSE(entries[0].error.empty());
}

TEST_F(PluginTableTest, ADirectoryThatCannotBeListedGivesAnEmptyTable) {
  // A plain file stands where the directory should be, so listing it fails. That gives one logged
  // error and an empty table.
  test::WriteFile(dir_, "a file, not a directory");
  EXPECT_TRUE(LoadPluginTable(dir_.string()).empty());
  EXPECT_EQ(messagesOf(logger_->Entries()), std::vector<std::string>{"读取插件目录失败："});
}

TEST_F(PluginTableTest, InitPluginMapReadsThePluginsDirectoryOfTheRoot) {
  plugin("report.json", ":9000");
  // InitPluginMap reads the "plugins" directory under the root set here into the global PluginMap,
  // which is dir_ in this fixture.
  tools::SetRootDir(root_.str());
  InitPluginMap();
  ASSERT_TRUE(PluginMap().contains("report"));
  EXPECT_EQ(PluginMap().at("report").port, ":9000");
}

}  // namespace
}  // namespace mm::proxy
