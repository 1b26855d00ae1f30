// The built manager serving its console on port 8819: login, guards, settings that come back
// through the live reload, and the routes it answers by itself.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/build_info.hpp"
#include "config/server_config.hpp"
#include "manager_root.hpp"
#include "support/http_client.hpp"

namespace mm::test {
namespace {

constexpr std::uint16_t kPort = 8819;
constexpr char kPassword[] = "Movrik@2025";

// Each test starts its own manager from a default config and ends it with SIGINT, so no state
// carries over between tests.
class WebConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before anything starts, so a foreign server on the port is not mistaken for the
    // manager that the WaitFor below waits on.
    ASSERT_FALSE(PortOpen(kPort)) << "port 8819 is taken by another program";
    // The config is the default text with the built default password hash; kPassword is the
    // password the tests log in with against that hash.
    WriteFile(root_ / "config.yaml", config::DefaultConfigText(build::kDefaultPasswordHash));
    manager_ = std::make_unique<BackgroundChild>(root_.Spec(root_.Manager()));
    // Readiness means the port accepts connections; on timeout the startup log is printed to show
    // why.
    ASSERT_TRUE(WaitFor([] { return PortOpen(kPort); })) << root_.StartupLog();
  }
  void TearDown() override {
    manager_->Signal(SIGINT);
    // The manager gets at most ten seconds after SIGINT to end.
    manager_->Wait(std::chrono::seconds(10));
  }

  static HttpAnswer Call(const std::string& method, const std::string& target,
                         std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    HttpCall call;
    call.method = method;
    call.target = target;
    call.headers = std::move(headers);
    call.body = std::move(body);
    return Fetch(kPort, call);
  }
  static nlohmann::json Json(const HttpAnswer& answer) {
    // Parses without throwing: a body that is not JSON gives a discarded value instead of an
    // exception.
    return nlohmann::json::parse(answer.body, nullptr, false);
  }
  static std::string Login(const std::string& user, const std::string& password) {
    const auto answer = Call("POST", "/login", {{"Content-Type", "application/json"}},
                             nlohmann::json{{"username", user}, {"password", password}}.dump());
    const auto json = Json(answer);
    // Any status other than 200 gives an empty string, so a refused login is checked with empty().
    return answer.status == 200 ? json["data"]["token"].get<std::string>() : std::string();
  }
  static std::pair<std::string, std::string> Bearer(const std::string& token) {
    return {"Authorization", "Bearer " + token};
  }

  ManagerRoot root_;
  std::unique_ptr<BackgroundChild> manager_;
};

TEST_F(WebConsoleTest, RoutesTheServerAnswersItself) {
  auto answer = Call("GET", "/");
  // The root redirects to the console under /web/, while a HEAD to the same path is answered 404.
  EXPECT_EQ(answer.status, 301);
  EXPECT_EQ(answer.headers["location"], "/web/");
  EXPECT_EQ(Call("HEAD", "/").status, 404);
  answer = Call("OPTIONS", "/movrikManage/status");
  EXPECT_EQ(answer.status, 204);
  EXPECT_EQ(answer.headers["access-control-allow-methods"], "POST, OPTIONS, GET, PUT");
  // A trailing slash is redirected: 301 for GET, but 307 for POST so the client repeats the method
  // and body.
  EXPECT_EQ(Call("GET", "/movrikManage/status/").status, 301);
  EXPECT_EQ(Call("POST", "/movrikManage/update/").status, 307);
  answer = Call("GET", "/no/such/route");
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.body, "404 page not found");
  // No web directory: every page is missing, the server runs on.
  EXPECT_EQ(Call("GET", "/web/app.js").status, 404);
  answer = Call("GET", "/movrikManage/status");
  EXPECT_EQ(answer.status, 401);
  EXPECT_EQ(answer.body, R"({"code":401,"message":"auth header is empty"})");
  EXPECT_EQ(answer.headers["www-authenticate"], "JWT realm=MovrikManageRealm");
}

TEST_F(WebConsoleTest, LoginGuardsAndSettingsThroughTheLiveReload) {
  const std::string token = Login("admin", kPassword);
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(Call("GET", "/movrikManage/getUserInfo", {Bearer(token)}).body,
            R"({"code":200,"data":{"name":"管理员","userName":"admin"}})");

  // A new API key admits requests once the reload has brought it in.
  const auto generated = Json(Call("POST", "/movrikManage/genApiKey", {Bearer(token)}));
  const std::string key = generated["data"];
  ASSERT_EQ(key.size(), 39u);
  // The key only works once the live reload has read the changed config, so this is polled rather
  // than checked once. A key with one extra character is refused with 403, not 401.
  EXPECT_TRUE(WaitFor([&] { return Call("GET", "/movrikManage/getUserInfo", {{"Apikey", key}}).status == 200; }));
  EXPECT_EQ(Call("GET", "/movrikManage/getUserInfo", {{"Apikey", key + "x"}}).status, 403);
  EXPECT_EQ(Json(Call("POST", "/movrikManage/getApiKey", {{"Apikey", key}}))["data"], key);

  // A new password: the old one is refused, the new one logs in, the old token still works.
  const auto edited = Call("POST", "/movrikManage/editUser", {Bearer(token)}, R"({"password":"n3w-Secret"})");
  EXPECT_EQ(edited.body, R"({"code":200,"message":"用户信息更新成功"})");
  // Polled for the same reason: the new password logs in only after the reload. The token issued
  // before the change keeps working.
  EXPECT_TRUE(WaitFor([&] { return !Login("admin", "n3w-Secret").empty(); }));
  EXPECT_TRUE(Login("admin", kPassword).empty());
  EXPECT_EQ(Call("GET", "/movrikManage/getUserInfo", {Bearer(token)}).status, 200);

  // The file keeps every other setting and is readable by its owner only.
  const std::string config = ReadFile(root_ / "config.yaml");
  EXPECT_NE(config.find("port: 8819"), std::string::npos) << config;
  EXPECT_NE(config.find("movrik-dir-path: movrik"), std::string::npos) << config;
  struct stat info {};
  ASSERT_EQ(::stat((root_ / "config.yaml").c_str(), &info), 0);
  // Only the permission bits are compared; 0600 means read and write for the owner and nothing for
  // group or others.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // A new user name: earlier tokens are refused with 403 after the reload.
  Call("POST", "/movrikManage/editUser", {Bearer(token)}, R"({"username":"operator"})");
  // After the reload, the new user name makes older tokens fail with 403, while the new name logs
  // in with the password set above.
  EXPECT_TRUE(WaitFor([&] { return Call("GET", "/movrikManage/getUserInfo", {Bearer(token)}).status == 403; }));
  EXPECT_FALSE(Login("operator", "n3w-Secret").empty());
}

TEST_F(WebConsoleTest, StateStreamNeedsATokenAndStartsWithTheVersions) {
  WebSocketClient refused(kPort, "/websocket/movrikstatus");
  EXPECT_FALSE(refused.connected());
  // Without a token, the WebSocket handshake itself is refused with 401, so no connection exists.
  EXPECT_EQ(refused.handshake_status(), 401);

  const std::string token = Login("admin", kPassword);
  WebSocketClient client(kPort, "/websocket/movrikstatus?token=" + token);
  ASSERT_TRUE(client.connected());
  const auto first = client.Next();
  ASSERT_TRUE(first);
  const auto message = nlohmann::json::parse(*first);
  const std::string manager_version = build::kVersion;
  // mVersion is the build version without its "movrik-manage_" prefix, which is 14 characters
  // long.
  EXPECT_EQ(message["mVersion"], manager_version.substr(std::string("movrik-manage_").size()));
  // The request log never shows the token.
  EXPECT_TRUE(WaitFor([&] { return manager_->Out().find("token=***") != std::string::npos; })) << manager_->Out();
  EXPECT_EQ(manager_->Out().find(token), std::string::npos);
}

}  // namespace
}  // namespace mm::test
