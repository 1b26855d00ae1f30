// The settings handlers: what they answer and what they leave in config.yaml.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "auth/password.hpp"
#include "config/running_config.hpp"
#include "config/server_config.hpp"
#include "console/settings.hpp"
#include "support/temp_root.hpp"
#include "tools/root_path.hpp"

namespace mm::console {
namespace {

// A fixed bcrypt hash stored as the user's password. The concurrency test checks that it survives,
// because that test only ever edits "name".
constexpr char kHash[] = "$2a$10$V/jL03IBkp9MR.Db8sotaO3q7dPfSPPhQHzKbpX5nj4gJvO/FaObi";

// Each test starts from config.yaml written as the default text plus apikey and ntp lines, in a
// fresh root.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools::SetRootDir(root_.str());
    test::WriteFile(root_ / "config.yaml", config::DefaultConfigText(kHash) + "apikey: old\nntp: a\n");
  }
  // Runs a handler synchronously on a POST request carrying the given raw body.
  web::Context Call(void (*handler)(web::Context&), std::string body) {
    web::Context ctx;
    ctx.request.method = "POST";
    ctx.request.body = std::move(body);
    handler(ctx);
    return ctx;
  }
  // Re-reads config.yaml from disk on each call, so assertions see what the handlers wrote.
  YAML::Node File() const { return YAML::LoadFile((root_ / "config.yaml").string()); }
  test::TempRoot root_;
};

// An unparsable or mistyped body and an all-empty body give different messages. The file stays
// byte-identical through every row and through the over-long password.
TEST_F(SettingsTest, EditUserAnswers) {
  struct Row {
    const char* body;
    int status;
    const char* message;
  };
  const Row rows[] = {
      {"not json", 500, "解析用户信息发生异常"},
      {R"({"name":5})", 500, "解析用户信息发生异常"},
      {"{}", 500, "用户信息不能置空"},
      {R"({"username":"","password":"","name":""})", 500, "用户信息不能置空"},
  };
  const std::string before = test::ReadFile(root_ / "config.yaml");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const auto ctx = Call(EditUser, row.body);
    EXPECT_EQ(ctx.response.status, row.status);
    EXPECT_EQ(nlohmann::json::parse(ctx.response.body)["message"], row.message);
  }
  // 73 bytes cannot be hashed: nothing is written, not even the other fields.
  const auto too_long = Call(EditUser, R"({"name":"new","password":")" + std::string(73, 'p') + "\"}");
  EXPECT_EQ(too_long.response.body, R"({"code":500,"message":"更新用户信息失败，密码加密异常"})");
  EXPECT_EQ(test::ReadFile(root_ / "config.yaml"), before);
}

// Keys match without case ("Password"). A 72-byte password is accepted and stored as a
// 60-character $2a$ hash at cost 10. The username, the name and unrelated top-level keys keep
// their values.
TEST_F(SettingsTest, EditUserChangesOnlyWhatIsGiven) {
  const auto ctx = Call(EditUser, R"({"Password":")" + std::string(72, 'p') + "\"}");
  EXPECT_EQ(ctx.response.status, 200);
  EXPECT_EQ(ctx.response.body, R"({"code":200,"message":"用户信息更新成功"})");
  const YAML::Node file = File();
  const std::string hash = file["user"]["password"].as<std::string>();
  EXPECT_EQ(hash.size(), 60u);
  EXPECT_EQ(hash.rfind("$2a$10$", 0), 0u);
  EXPECT_TRUE(auth::EqualsPassword(hash, std::string(72, 'p')));
  EXPECT_EQ(file["user"]["username"].as<std::string>(), "admin");
  EXPECT_EQ(file["user"]["name"].as<std::string>(), "管理员");
  EXPECT_EQ(file["apikey"].as<std::string>(), "old");
  // The port and the zap level come from the default configuration text written in SetUp.
  EXPECT_EQ(file["port"].as<int>(), 8819);
  EXPECT_EQ(file["zap"]["level"].as<std::string>(), "error");

  // An edit that gives no password leaves the stored hash unchanged.
  Call(EditUser, R"({"username":"operator","name":"值班"})");
  EXPECT_EQ(File()["user"]["username"].as<std::string>(), "operator");
  EXPECT_EQ(File()["user"]["password"].as<std::string>(), hash);
}

// Without config.yaml, each of the three handlers answers 500, and none of them creates the file.
TEST_F(SettingsTest, MissingConfigurationIsReportedAndNotCreated) {
  std::filesystem::remove(root_ / "config.yaml");
  EXPECT_EQ(Call(EditUser, R"({"name":"x"})").response.body, R"({"code":500,"message":"更新用户信息失败"})");
  EXPECT_EQ(Call(GenApiKey, "").response.body, R"({"code":500,"message":"保存APIKEY发生异常"})");
  EXPECT_EQ(Call(UpdateNtp, R"({"ntp":"x"})").response.body, R"({"code":500,"message":"保存Ntp发生异常"})");
  EXPECT_FALSE(std::filesystem::exists(root_ / "config.yaml"));
}

// An empty key is answered as "" with 200. Each generated key is 39 characters: a fixed
// seven-letter prefix plus 32 more, with no '-'. It is written to the file, and the two keys
// differ.
TEST_F(SettingsTest, ApiKeys) {
  config::Update([](config::Server& server) { server.apikey = ""; });
  EXPECT_EQ(Call(GetApiKey, "").response.body, R"({"code":200,"data":"","message":"获取APIKEY成功"})");

  std::set<std::string> keys;
  for (int i = 0; i < 2; ++i) {
    const auto ctx = Call(GenApiKey, "");
    const auto answer = nlohmann::json::parse(ctx.response.body);
    EXPECT_EQ(answer["message"], "生成APIKEY成功");
    const std::string key = answer["data"];
    EXPECT_EQ(key.size(), 39u);
    EXPECT_EQ(key.rfind("Quarvel", 0), 0u);
    EXPECT_EQ(key.find('-'), std::string::npos);
    EXPECT_EQ(File()["apikey"].as<std::string>(), key);
    keys.insert(key);
  }
  EXPECT_EQ(keys.size(), 2u);
}

// The key matches without case. A body without the key still succeeds, and the value read
// afterwards is empty. A wrong type or an empty body fails with 500, and the stored value is not
// checked for those rows.
TEST_F(SettingsTest, UpdateNtp) {
  struct Row {
    const char* body;
    const char* answer;
    const char* stored;  // nullptr: unchanged
  };
  const Row rows[] = {
      {R"({"ntp":"pool.ntp.org"})", R"({"code":200,"message":"保存成功"})", "pool.ntp.org"},
      {R"({"NTP":""})", R"({"code":200,"message":"保存成功"})", ""},
      {R"({"other":1})", R"({"code":200,"message":"保存成功"})", ""},
      {R"({"ntp":123})", R"({"code":500,"message":"解析Ntp配置发生异常"})", nullptr},
      {"", R"({"code":500,"message":"解析Ntp配置发生异常"})", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    EXPECT_EQ(Call(UpdateNtp, row.body).response.body, row.answer);
    if (row.stored) {
      EXPECT_EQ(File()["ntp"].as<std::string>(), row.stored);
    }
  }
  // NTP updates leave the user section alone.
  EXPECT_EQ(File()["user"]["username"].as<std::string>(), "admin");
}

// Fifty threads mix the three handlers. The final file must hold a 39-character key, an ntp and a
// name written by some thread, and the untouched username and hash, so no handler's write erased
// another's field.
TEST_F(SettingsTest, ConcurrentSettingsRequestsLoseNothing) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      switch (i % 3) {
        case 0: Call(GenApiKey, ""); break;
        case 1: Call(UpdateNtp, R"({"ntp":"ntp)" + std::to_string(i) + "\"}"); break;
        default: Call(EditUser, R"({"name":"n)" + std::to_string(i) + "\"}"); break;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  const YAML::Node file = File();
  EXPECT_EQ(file["apikey"].as<std::string>().size(), 39u);
  EXPECT_EQ(file["ntp"].as<std::string>().rfind("ntp", 0), 0u);
  EXPECT_EQ(file["user"]["name"].as<std::string>().rfind("n", 0), 0u);
  EXPECT_EQ(file["user"]["username"].as<std::string>(), "admin");
  EXPECT_EQ(file["user"]["password"].as<std::string>(), kHash);
}

}  // namespace
}  // namespace mm::console
