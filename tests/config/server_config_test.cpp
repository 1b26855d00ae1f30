// The default configuration file and the rewritten form both decode to the records they show.
#include "config/server_config.hpp"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "config/settings_tree.hpp"
#include "support/temp_root.hpp"

namespace mm::config {
namespace {

// A fixed password hash; the tests only check that it reaches the user's password field unchanged.
constexpr char kHash[] = "$2a$10$V/jL03IBkp9MR.Db8sotaO3q7dPfSPPhQHzKbpX5nj4gJvO/FaObi";

// These are the zap values the default text sets. Any other Zap field keeps its default in both
// the expected and the decoded record.
Zap defaultZap() {
  Zap zap;
  zap.level = "error";
  zap.format = "console";
  zap.prefix = "[movrik-manage]";
  zap.director = "log";
  zap.show_line = true;
  zap.encode_level = "LowercaseLevelEncoder";
  zap.stacktrace_key = "stacktrace";
  zap.log_in_console = false;
  return zap;
}

// Pins the default text's exact size and line count, its final newline, the hash written as an
// indented password line, and the comment headers and order of the zap, port and
// collector-directory lines. Any edit to the template changes these figures.
TEST(DefaultConfigTextTest, IsTwentyOneLinesOf434Bytes) {
  const std::string text = DefaultConfigText(kHash);
  EXPECT_EQ(text.size(), 434u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 21);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_NE(text.find("\n  password: " + std::string(kHash) + "\n"), std::string::npos);
  EXPECT_EQ(text.rfind("# zap 日志配置\nzap:\n", 0), 0u);
  EXPECT_NE(text.find("\n\n# 服务端口配置\nport: 8819\n# 采集服务程序所在的目录\nmovrik-dir-path: movrik\n"),
            std::string::npos);
}

TEST(DefaultConfigTextTest, DecodesToTheDefaultRecord) {
  Server expected;
  expected.zap = defaultZap();
  expected.user = {"管理员", "admin", kHash};
  // The port is held as text, so the YAML integer 8819 decodes to the string "8819".
  expected.port = "8819";
  expected.movrik_dir_path = "movrik";
  Server decoded;
  const Error err = DecodeYaml(DefaultConfigText(kHash), decoded);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(decoded, expected);
}

// The form that the configuration rewrite writes: sorted keys, four-blank indent, no comments.
TEST(DefaultConfigTextTest, RewrittenFormDecodesLikeTheDefault) {
  Server expected;
  expected.zap = defaultZap();
  expected.user = {"管理员", "operator", kHash};
  expected.port = "8819";
  expected.movrik_dir_path = "movrik";
  expected.apikey = "0b4f7c2e-1d2a-4c55-9f7e-3a1b2c3d4e5f";
  expected.ntp = "ntp.aliyun.com";
  Server decoded;
  const Error err =
      DecodeYaml(test::ReadFile(std::string(MM_TEST_DATA_DIR) + "/config/rewritten.yaml"), decoded);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(decoded, expected);
}

}  // namespace
}  // namespace mm::config
