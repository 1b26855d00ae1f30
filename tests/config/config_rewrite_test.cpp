// Rewrites of config.yaml: what is written, what is kept, and that concurrent rewrites lose
// nothing.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "config/config_rewrite.hpp"
#include "config/server_config.hpp"
#include "support/temp_root.hpp"
#include "tools/root_path.hpp"

namespace mm::config {
namespace {

// Each dotted path in the changes names a nested key, and missing mappings are created ("alpha.c",
// "user.name"). Keys come out lower-cased and sorted, indented by four blanks, and comments are
// dropped. Values that would otherwise read as numbers or as empty ("007", "123", "") stay quoted,
// so they load back as text.
TEST(RenderRewriteTest, SortsLowerCasesAndIndentsByFour) {
  const auto text = RenderRewrite("Zeta: 1\nalpha:\n  B: x\n  a: \"007\"\n# comment\nflag: true\n",
                                  {{"alpha.c", "new"}, {"ntp", ""}, {"user.name", "123"}});
  ASSERT_TRUE(text.ok()) << text.error().message();
  EXPECT_EQ(text.value(),
            "alpha:\n"
            "    a: \"007\"\n"
            "    b: x\n"
            "    c: new\n"
            "flag: true\n"
            "ntp: \"\"\n"
            "user:\n"
            "    name: \"123\"\n"
            "zeta: 1\n");
}

TEST(RenderRewriteTest, DefaultFileKeepsEveryValueAndType) {
  // The argument is only copied into the user's password field; the test then checks that it is
  // carried through the rewrite unchanged.
  const std::string original = DefaultConfigText("$2a$10$abcdefghijklmnopqrstuv0123456789ABCDEFGHIJKLMNOPQRSTU");
  const auto text = RenderRewrite(original, {{"apikey", "Quarvel0123"}});
  ASSERT_TRUE(text.ok());
  // The default file has comments, and none survive the rewrite.
  EXPECT_EQ(text.value().find('#'), std::string::npos);
  const YAML::Node before = YAML::Load(original);
  const YAML::Node after = YAML::Load(text.value());
  EXPECT_EQ(after["apikey"].as<std::string>(), "Quarvel0123");
  // Port still loads as an integer and show-line as a boolean, so the rewrite keeps types as well
  // as values.
  EXPECT_EQ(after["port"].as<int>(), 8819);
  EXPECT_EQ(after["zap"]["prefix"].as<std::string>(), "[movrik-manage]");
  EXPECT_EQ(after["zap"]["show-line"].as<bool>(), true);
  EXPECT_EQ(after["user"]["password"].as<std::string>(), before["user"]["password"].as<std::string>());
  EXPECT_EQ(after["user"]["name"].as<std::string>(), "管理员");
  EXPECT_EQ(after["movrik-dir-path"].as<std::string>(), "movrik");
}

TEST(RenderRewriteTest, RefusesWhatIsNotAMapping) {
  EXPECT_FALSE(RenderRewrite("- a\n- b\n", {{"ntp", "x"}}).ok());
  EXPECT_FALSE(RenderRewrite("zap: [unclosed\n", {{"ntp", "x"}}).ok());
  // Empty text counts as an empty mapping, so the rewrite succeeds. A list, or YAML that does not
  // parse, is refused.
  EXPECT_TRUE(RenderRewrite("", {{"ntp", "x"}}).ok());
}

class RewriteConfigTest : public ::testing::Test {
 protected:
  // RewriteConfig finds config.yaml through the root directory, so each test points it at its own
  // temporary root.
  void SetUp() override { tools::SetRootDir(root_.str()); }
  test::TempRoot root_;
};

TEST_F(RewriteConfigTest, WritesOwnerOnlyAndReportsReadFailuresApart) {
  // With no file present, the read fails, read_error is set and no file is created.
  auto outcome = RewriteConfig({{"ntp", "pool.ntp.org"}});
  EXPECT_TRUE(outcome.read_error);
  EXPECT_FALSE(std::filesystem::exists(root_ / "config.yaml"));

  test::WriteFile(root_ / "config.yaml", "zap: [unclosed\n");
  outcome = RewriteConfig({{"ntp", "pool.ntp.org"}});
  EXPECT_TRUE(outcome.read_error);
  // An unparsable file is also reported as a read failure and left byte for byte as it was.
  EXPECT_EQ(test::ReadFile(root_ / "config.yaml"), "zap: [unclosed\n");

  test::WriteFile(root_ / "config.yaml", "port: 8819\n");
  outcome = RewriteConfig({{"ntp", "pool.ntp.org"}});
  EXPECT_TRUE(outcome.ok());
  // A readable mapping is rewritten with the new key merged in, in sorted order.
  EXPECT_EQ(test::ReadFile(root_ / "config.yaml"), "ntp: pool.ntp.org\nport: 8819\n");
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "config.yaml").c_str(), &info), 0);
  // Masking with 0777 keeps the permission bits; 0600 is owner read and write only.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // No temporary file is left beside it.
  int entries = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(root_.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// Fifty threads each add a different key under "keys". Every key must be present at the end, which
// holds only if each rewrite reads the file as left by the one before it and then writes it back.
TEST_F(RewriteConfigTest, ConcurrentRewritesLoseNoChange) {
  test::WriteFile(root_ / "config.yaml", DefaultConfigText("hash"));
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([i] { RewriteConfig({{"keys.k" + std::to_string(i), std::to_string(i)}}); });
  }
  for (auto& thread : threads) thread.join();
  const YAML::Node after = YAML::LoadFile((root_ / "config.yaml").string());
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(after["keys"]["k" + std::to_string(i)].as<std::string>(), std::to_string(i));
  }
  // Values from the default file that no thread touched are still there after all the rewrites.
  EXPECT_EQ(after["user"]["username"].as<std::string>(), "admin");
}

}  // namespace
}  // namespace mm::config
