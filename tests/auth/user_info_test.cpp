// The user-info answer: from the token's claims, or from the configured user for API-key callers.
#include "auth/user_info.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "auth/middleware.hpp"
#include "auth_fixture.hpp"
#include "config/running_config.hpp"

namespace mm::auth {
namespace {

using Json = nlohmann::json;

// SetUp configures a user whose name differs from the one in the token, so each test can tell
// which source answered. TearDown publishes a default Server, so later tests do not inherit this
// user.
class UserInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Update([](config::Server& s) { s.user = {"管理员", "admin", ""}; });
  }
  void TearDown() override { config::Publish(config::Server{}); }
};

TEST_F(UserInfoTest, AnswersTheTokensClaimsNotTheConfiguration) {
  auto context = test::MakeContext({});
  // The payload is stored under kPayloadKey, the key GetUserInfo reads the claims from.
  context.Set(kPayloadKey,
              std::make_shared<const Json>(Json{{"username", "admin"}, {"name", "old name"}, {"exp", 1}}));
  GetUserInfo(context);
  EXPECT_EQ(context.response.status, 200);
  // The name comes from the token, not from the configuration, and claims other than name and
  // username, such as exp, are left out.
  EXPECT_EQ(context.response.body, R"({"code":200,"data":{"name":"old name","userName":"admin"}})");

  auto partial = test::MakeContext({});
  partial.Set(kPayloadKey, std::make_shared<const Json>(Json{{"username", "admin"}}));
  GetUserInfo(partial);
  // A claim the token lacks comes back as JSON null and is not filled in from the configuration.
  EXPECT_EQ(test::BodyOf(partial)["data"], (Json{{"name", nullptr}, {"userName", "admin"}}));
}

TEST_F(UserInfoTest, ApiKeyCallerGetsTheConfiguredUser) {
  // With an Apikey header and no payload set, the configured user's name and username are
  // returned.
  auto context = test::MakeContext({{"Apikey", "k"}});
  GetUserInfo(context);
  EXPECT_EQ(context.response.status, 200);
  EXPECT_EQ(test::BodyOf(context), (Json{{"code", 200}, {"data", {{"name", "管理员"}, {"userName", "admin"}}}}));
}

}  // namespace
}  // namespace mm::auth
