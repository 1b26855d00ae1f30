// The JWT middleware through its handlers: login answers, the token check's refusals and what it
// stores, refresh, and the expiry text.
#include "auth/middleware.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "auth/password.hpp"
#include "auth_fixture.hpp"
#include "config/running_config.hpp"
#include "platform/time.hpp"

namespace mm::auth {
namespace {

using test::BodyOf;
using test::HsToken;
using test::IssuedClaims;
using test::kKey;
using test::kNow;
using test::MakeContext;
using Json = nlohmann::json;

// The challenge header that every middleware refusal is expected to carry.
constexpr char kRealmHeader[] = "JWT realm=MovrikManageRealm";

class MiddlewareTest : public ::testing::Test {
 protected:
  // The bcrypt hash of "secret" is made once for the suite instead of once per test.
  static void SetUpTestSuite() { hash_ = new std::string(EncryptPassword("secret").value()); }
  static void TearDownTestSuite() { delete hash_; }

  void SetUp() override {
    config::Update([](config::Server& s) {
      // The brace order fills the display name, the user name and the stored hash, which
      // TokenCheckStoresClaimsAndUser reads back. The apikey is cleared so that no key path
      // interferes.
      s.user = {"管理员", "admin", *hash_};
      s.apikey.clear();
    });
  }
  void TearDown() override { config::Publish(config::Server{}); }

  // Posts the body as JSON to /login straight through the handler, with no guard in front.
  web::Context Login(const std::string& body) {
    auto context = MakeContext({{"Content-Type", "application/json"}}, "/login", body);
    context.request.method = "POST";
    jwt_.Login(context);
    return context;
  }

  // Expects the refusal envelope with the realm header and a stopped chain.
  static void ExpectRefused(const web::Context& context, int status, const std::string& message) {
    EXPECT_TRUE(context.Aborted());
    EXPECT_EQ(context.response.status, status);
    EXPECT_EQ(context.response.headers.Get("WWW-Authenticate"), kRealmHeader);
    // The body must hold exactly "code" and "message"; comparing whole objects also rejects any
    // extra field.
    EXPECT_EQ(BodyOf(context), (Json{{"code", status}, {"message", message}}));
  }

  // A clock shared by the test and the middleware. Tests write *now_, and the middleware's lambda
  // reads it at each call through its own copy of the shared pointer.
  std::shared_ptr<std::int64_t> now_ = std::make_shared<std::int64_t>(kNow);
  // Declared after now_ so that now_ is already built when this initializer copies it.
  JwtMiddleware jwt_ = test::MakeMiddleware(now_);

 private:
  static inline std::string* hash_ = nullptr;
};

TEST_F(MiddlewareTest, LoginIssuesThirtyDayTokenWithExactlyTheFourClaims) {
  const auto context = Login(R"({"username":"admin","password":"secret"})");
  ASSERT_EQ(context.response.status, 200) << context.response.body;
  EXPECT_EQ(context.response.headers.Get("Content-Type"), "application/json; charset=utf-8");
  const Json body = BodyOf(context);
  ASSERT_EQ(body.size(), 2u) << body;  // "code" and "data", no "message"
  EXPECT_EQ(body["code"], 200);
  const Json& data = body["data"];
  ASSERT_EQ(data.size(), 2u) << data;
  // 2592000 seconds is 30 days of 86400 seconds each.
  const std::int64_t expire = kNow + 2592000;
  // The UTC offset is taken at the expiry instant, not at kNow, so the expected text matches even
  // when the offset changes in between.
  EXPECT_EQ(data["expire"], FormatRfc3339(expire, platform::UtcOffsetSeconds(expire)));

  const auto claims = Verify(data["token"].get<std::string>(), kKey, kNow);
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  // Comparing whole objects pins the claims to exactly the four that IssuedClaims builds.
  EXPECT_EQ(claims.value(), IssuedClaims());
}

TEST_F(MiddlewareTest, LoginKeysMatchWithoutRegardToCase) {
  // Field names match without regard to case, and unknown fields such as "extra" are ignored.
  EXPECT_EQ(Login(R"({"USERNAME":"admin","PassWord":"secret","extra":1})").response.status, 200);
}

TEST_F(MiddlewareTest, LoginRefusals) {
  const struct {
    const char* what;
    std::string body;
    std::string message;
  } rows[] = {
      {"wrong user", R"({"username":"Admin","password":"secret"})", "incorrect Username or Password"},
      {"wrong password", R"({"username":"admin","password":"secreT"})", "incorrect Username or Password"},
      {"password past 72 bytes", R"({"username":"admin","password":"secret)" + std::string(70, 'x') + "\"}",
       "incorrect Username or Password"},
      {"user name only", R"({"username":"admin"})", "missing Username or Password"},
      {"empty password", R"({"username":"admin","password":""})", "missing Username or Password"},
      {"null password", R"({"username":"admin","password":null})", "missing Username or Password"},
      {"password not a string", R"({"username":"admin","password":123})", "missing Username or Password"},
      {"form body", "username=admin&password=secret", "missing Username or Password"},
      {"not JSON", "{username:admin}", "missing Username or Password"},
      {"array", R"(["admin","secret"])", "missing Username or Password"},
      {"empty body", "", "missing Username or Password"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    ExpectRefused(Login(row.body), 401, row.message);
  }
}

// Login reads the user from the running configuration at each call, so a renamed user takes effect
// without a new middleware.
TEST_F(MiddlewareTest, LoginFollowsTheRunningConfiguration) {
  config::Update([](config::Server& s) {
    s.user.username = "operator";
    s.user.name = "Operator";
  });
  ExpectRefused(Login(R"({"username":"admin","password":"secret"})"), 401, "incorrect Username or Password");
  const auto context = Login(R"({"username":"operator","password":"secret"})");
  ASSERT_EQ(context.response.status, 200);
  const auto claims = Verify(BodyOf(context)["data"]["token"].get<std::string>(), kKey, kNow).value();
  EXPECT_EQ(claims["username"], "operator");
  EXPECT_EQ(claims["name"], "Operator");
}

TEST_F(MiddlewareTest, TokenCheckStoresClaimsAndUser) {
  // A valid token leaves the chain running with an empty response and stores both the claims and a
  // user built from the configuration.
  auto context = MakeContext({{"Authorization", "Bearer " + HsToken(IssuedClaims())}});
  jwt_.CheckToken(context);
  EXPECT_FALSE(context.Aborted()) << context.response.body;
  EXPECT_TRUE(context.response.body.empty());
  ASSERT_NE(RequestClaims(context), nullptr);
  EXPECT_EQ(*RequestClaims(context), IssuedClaims());
  ASSERT_NE(RequestUser(context), nullptr);
  EXPECT_EQ(RequestUser(context)->name, "管理员");
  EXPECT_EQ(RequestUser(context)->user_name, "admin");
}

TEST_F(MiddlewareTest, TokenCheckRefusals) {
  // Builds a bearer value from IssuedClaims with one claim replaced. A discarded JSON value serves
  // as the marker for removing that claim.
  auto claimsWith = [](const char* key, const Json& value) {
    Json claims = IssuedClaims();
    if (value.is_discarded()) {
      claims.erase(key);
    } else {
      claims[key] = value;
    }
    return "Bearer " + HsToken(claims);
  };
  const Json kRemove = Json(Json::value_t::discarded);
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string message;
  } rows[] = {
      {"no header", {}, 401, "auth header is empty"},
      {"scheme only", {{"Authorization", "Bearer"}}, 401, "auth header is empty"},
      {"scheme and blank", {{"Authorization", "Bearer "}}, 401, "auth header is empty"},
      {"lower-case scheme", {{"Authorization", "bearer " + HsToken(IssuedClaims())}}, 401, "auth header is empty"},
      {"two blanks", {{"Authorization", "Bearer  " + HsToken(IssuedClaims())}}, 401,
       "illegal base64 data at input byte 0"},
      {"not a token", {{"Authorization", "Bearer abc"}}, 401, "token contains an invalid number of segments"},
      {"other key", {{"Authorization", "Bearer " + HsToken(IssuedClaims(), "other")}}, 401, "signature is invalid"},
      {"exp reached", {{"Authorization", claimsWith("exp", kNow)}}, 401, "Token is expired"},
      {"exp missing", {{"Authorization", claimsWith("exp", kRemove)}}, 400, "missing exp field"},
      {"exp null", {{"Authorization", claimsWith("exp", nullptr)}}, 400, "missing exp field"},
      {"exp as string", {{"Authorization", claimsWith("exp", "1900000000")}}, 400, "exp must be float64 format"},
      {"other user", {{"Authorization", claimsWith("username", "root")}}, 403,
       "you don't have permission to access this resource"},
      {"user claim missing", {{"Authorization", claimsWith("username", kRemove)}}, 403,
       "you don't have permission to access this resource"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto context = MakeContext(row.headers);
    jwt_.CheckToken(context);
    ExpectRefused(context, row.status, row.message);
  }
}

// Tokens live by signature and expiry alone: a renamed user loses access, a new password does not
// matter.
TEST_F(MiddlewareTest, TokenCheckReadsTheUserAtEveryRequest) {
  const std::string header = "Bearer " + HsToken(IssuedClaims());
  // A password change alone leaves the token admitted, because the password is not part of the
  // claims.
  config::Update([](config::Server& s) { s.user.password = EncryptPassword("changed").value(); });
  auto kept = MakeContext({{"Authorization", header}});
  jwt_.CheckToken(kept);
  EXPECT_FALSE(kept.Aborted());

  // Renaming the user makes the "admin" claim stop matching, so the same header is now refused
  // with 403.
  config::Update([](config::Server& s) { s.user.username = "operator"; });
  auto renamed = MakeContext({{"Authorization", header}});
  jwt_.CheckToken(renamed);
  ExpectRefused(renamed, 403, "you don't have permission to access this resource");
}

TEST_F(MiddlewareTest, TokenAdmittedUntilTheSecondOfItsExpiry) {
  const std::string header = "Bearer " + HsToken(IssuedClaims());
  // With exp at kNow + kTokenLifetimeSeconds, the token is admitted one second before that instant
  // and refused at it.
  for (const std::int64_t offset : {kTokenLifetimeSeconds - 1, kTokenLifetimeSeconds}) {
    *now_ = kNow + offset;
    auto context = MakeContext({{"Authorization", header}});
    jwt_.CheckToken(context);
    EXPECT_EQ(context.Aborted(), offset == kTokenLifetimeSeconds) << offset;
  }
}

// A token whose signature checked out is remembered; what it is remembered for must not let
// anything else through, and its time claims still count at every request.
TEST_F(MiddlewareTest, RememberedTokensStillFaceEveryCheck) {
  auto check = [](const JwtMiddleware& jwt, const std::string& token) {
    auto context = MakeContext({{"Authorization", "Bearer " + token}});
    jwt.CheckToken(context);
    return context;
  };
  Json claims = IssuedClaims();
  // An iat is added so that the time check on iat can be exercised later in the test.
  claims["iat"] = kNow;
  const std::string token = HsToken(claims);
  *now_ = kNow + 10;
  ASSERT_FALSE(check(jwt_, token).Aborted());

  std::string tampered = token;
  // Only the last character changes, so the header and claims are identical to those of the
  // remembered token.
  tampered.back() = tampered.back() == 'A' ? 'B' : 'A';
  ExpectRefused(check(jwt_, tampered), 401, "signature is invalid");
  // A second middleware with another key but the same clock must not admit a token signed with
  // kKey.
  const auto other_key = JwtMiddleware::Create("another key", [now = now_] { return *now; }).value();
  ExpectRefused(check(other_key, token), 401, "signature is invalid");

  *now_ = kNow - 1;
  ExpectRefused(check(jwt_, token), 401, "Token used before issued");
  *now_ = kNow;
  EXPECT_FALSE(check(jwt_, token).Aborted());
}

TEST_F(MiddlewareTest, RefreshRenewsExpiryAndKeepsEveryOtherClaim) {
  // The claims were issued 1000 seconds earlier and carry an extra field, which refresh must copy
  // unchanged.
  Json old = IssuedClaims(kNow - 1000);
  old["name"] = "old name";
  old["extra"] = {1, 2};
  *now_ = kNow;
  // The token is accepted from either header, each tried on its own.
  for (const char* source : {"Authorization", "ApiKey"}) {
    SCOPED_TRACE(source);
    auto context = MakeContext({{source, "Bearer " + HsToken(old)}}, "/refreshToken");
    jwt_.Refresh(context);
    ASSERT_EQ(context.response.status, 200) << context.response.body;
    const Json body = BodyOf(context);
    // Unlike login, the token and expire sit at the top level and are not wrapped in "data".
    ASSERT_EQ(body.size(), 3u) << body;  // "code", "expire", "token" at the top level
    EXPECT_EQ(body["code"], 200);
    const std::int64_t expire = kNow + kTokenLifetimeSeconds;
    EXPECT_EQ(body["expire"], FormatRfc3339(expire, platform::UtcOffsetSeconds(expire)));
    Json expected = old;
    expected["exp"] = expire;
    // Both exp and orig_iat are renewed from the current clock reading.
    expected["orig_iat"] = kNow;
    EXPECT_EQ(Verify(body["token"].get<std::string>(), kKey, kNow).value(), expected);
  }
}

// The refresh window is counted from "orig_iat", so an expired token is still refreshed in its
// last second of validity but not after.
TEST_F(MiddlewareTest, RefreshTakesExpiredTokensWithinTheWindowOnly) {
  const auto refresh = [&](const Json& claims) {
    auto context = MakeContext({{"Authorization", "Bearer " + HsToken(claims)}}, "/refreshToken");
    jwt_.Refresh(context);
    return context;
  };
  // orig_iat lies exactly kMaxRefreshSeconds back and exp has passed, yet refresh still succeeds.
  // One more second back is refused, and so is a token without orig_iat.
  Json at_edge = IssuedClaims(kNow - kMaxRefreshSeconds);
  at_edge["exp"] = kNow - 10;  // expired, but orig_iat still inside the window
  EXPECT_EQ(refresh(at_edge).response.status, 200);

  ExpectRefused(refresh(IssuedClaims(kNow - kMaxRefreshSeconds - 1)), 401, "token is expired");
  Json no_orig_iat = IssuedClaims();
  no_orig_iat.erase("orig_iat");
  ExpectRefused(refresh(no_orig_iat), 401, "token is expired");
  Json not_yet = IssuedClaims();
  not_yet["nbf"] = kNow + 5;
  // A future nbf is refused with its own message, not the expiry message.
  ExpectRefused(refresh(not_yet), 401, "Token is not valid yet");
}

TEST_F(MiddlewareTest, RefreshHeaderRefusals) {
  const std::string token = HsToken(IssuedClaims());
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string message;
  } rows[] = {
      {"no headers", {}, "auth header is empty"},
      {"invalid Authorization, no ApiKey", {{"Authorization", "Token " + token}}, "auth header is empty"},
      {"invalid ApiKey", {{"ApiKey", "Token " + token}}, "auth header is invalid"},
      {"ApiKey without blank", {{"ApiKey", "Bearer"}}, "auth header is invalid"},
      {"both with empty tokens", {{"Authorization", "Bearer "}, {"ApiKey", "Bearer "}},
       "token contains an invalid number of segments"},
      {"bad signature", {{"Authorization", "Bearer " + token + "x"}}, "signature is invalid"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto context = MakeContext(row.headers, "/refreshToken");
    jwt_.Refresh(context);
    ExpectRefused(context, 401, row.message);
  }
}

TEST(Rfc3339Test, WholeSecondsWithOffsetOrZ) {
  const struct {
    std::int64_t unix_seconds;
    long offset;
    const char* text;
  } rows[] = {
      {0, 0, "1970-01-01T00:00:00Z"},
      {1741570748, 0, "2025-03-10T01:39:08Z"},
      {1741570748, 8 * 3600, "2025-03-10T09:39:08+08:00"},
      {1741570748, -(5 * 3600 + 30 * 60), "2025-03-09T20:09:08-05:30"},
      {1741570748, 5 * 3600 + 45 * 60, "2025-03-10T07:24:08+05:45"},
      {1709164799, 3600, "2024-02-29T00:59:59+01:00"},
      {1741570748, 30, "2025-03-10T01:39:38+00:00"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(FormatRfc3339(row.unix_seconds, row.offset), row.text) << row.unix_seconds << " " << row.offset;
  }
}

TEST(JwtMiddlewareTest, NeedsASigningKey) {
  // A middleware cannot be created without a signing key.
  EXPECT_EQ(JwtMiddleware::Create("").error().message(), "secret key is required");
}

}  // namespace
}  // namespace mm::auth
