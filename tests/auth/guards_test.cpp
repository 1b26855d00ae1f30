// The access guards: API key against token, their exemptions, and the plugin web-page test.
#include "auth/guards.hpp"

#include <memory>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"
#include "config/running_config.hpp"

namespace mm::auth {
namespace {

using test::BodyOf;
using test::HsToken;
using test::IssuedClaims;
using test::kNow;
using test::MakeContext;
using Json = nlohmann::json;

// Picks which of the four guard factories a row runs. The test maps the values to factories with a
// conditional chain whose last branch is StreamGuard, so a new value would silently get
// StreamGuard unless that chain is extended.
enum class Guard { kConsole, kCollector, kPlugin, kStream };
// The expected result of one request. kByKey, kByToken and kUnchecked are the admitted outcomes.
// kBadKey expects a 403 with the Apikey challenge. kNoToken and kBadToken expect a 401 with the
// JWT realm challenge. Only kByToken expects claims stored on the context.
enum class Outcome { kByKey, kByToken, kUnchecked, kBadKey, kNoToken, kBadToken };

// One table row. configured_key is written into the running configuration's apikey before the
// request. headers are added in their listed order, so repeated names such as two Apikey values
// keep that order. query becomes the request's raw query string.
struct GuardRow {
  const char* name;
  Guard guard;
  std::string path;
  std::string configured_key;
  std::vector<std::pair<std::string, std::string>> headers;
  Outcome outcome;
  // Defaulted so that most rows can leave it out; only the stream and console query-token rows
  // fill it.
  std::string query = {};
};

// A valid bearer value built from the fixture's claims at kNow. kValid.substr(7) drops the seven
// characters of "Bearer " to give the bare token that the query rows pass as token=.
const std::string kValid = "Bearer " + HsToken(IssuedClaims());

std::vector<GuardRow> guardRows() {
  // The rows show the order in which the guards decide. A non-empty Apikey header is judged first:
  // a match admits even beside a garbage bearer, and a mismatch refuses even beside a valid token.
  // Matching is exact, so case, a trailing blank or a prefix fail. An empty configured key never
  // matches, and an empty header value falls through to the token check. Collector websocket paths
  // are matched by prefix and skip checks, and only the stream guard reads a token from the query.
  const std::string console = "/movrikManage/status";
  return {
      {"KeyAlone", Guard::kConsole, console, "k3y", {{"Apikey", "k3y"}}, Outcome::kByKey},
      {"KeyWinsOverBadToken", Guard::kConsole, console, "k3y", {{"Apikey", "k3y"}, {"Authorization", "Bearer x"}},
       Outcome::kByKey},
      {"KeyHeaderLowerCase", Guard::kConsole, console, "k3y", {{"apikey", "k3y"}}, Outcome::kByKey},
      {"KeyHeaderCamelCase", Guard::kConsole, console, "k3y", {{"ApiKey", "k3y"}}, Outcome::kByKey},
      {"FirstKeyValueCounts", Guard::kConsole, console, "k3y", {{"Apikey", "k3y"}, {"Apikey", "no"}}, Outcome::kByKey},
      {"WrongKeyDespiteValidToken", Guard::kConsole, console, "k3y", {{"Apikey", "k3x"}, {"Authorization", kValid}},
       Outcome::kBadKey},
      {"KeyDiffersInCase", Guard::kConsole, console, "k3y", {{"Apikey", "K3Y"}}, Outcome::kBadKey},
      {"KeyWithTrailingBlank", Guard::kConsole, console, "k3y", {{"Apikey", "k3y "}}, Outcome::kBadKey},
      {"KeyPrefix", Guard::kConsole, console, "k3y", {{"Apikey", "k3"}}, Outcome::kBadKey},
      {"NoConfiguredKey", Guard::kConsole, console, "", {{"Apikey", "anything"}}, Outcome::kBadKey},
      {"TokenWithoutKey", Guard::kConsole, console, "k3y", {{"Authorization", kValid}}, Outcome::kByToken},
      {"EmptyKeyHeaderMeansToken", Guard::kConsole, console, "", {{"Apikey", ""}, {"Authorization", kValid}},
       Outcome::kByToken},
      {"Nothing", Guard::kConsole, console, "k3y", {}, Outcome::kNoToken},
      {"NoBearerWord", Guard::kConsole, console, "k3y", {{"Authorization", "Token abc"}}, Outcome::kNoToken},
      {"ConsoleIgnoresQueryToken", Guard::kConsole, console, "", {}, Outcome::kNoToken,
       "token=" + kValid.substr(7)},
      {"CollectorStreams", Guard::kCollector, "/movrik/websocket/state", "", {}, Outcome::kUnchecked},
      {"CollectorPrefixOnly", Guard::kCollector, "/movrik/websocketX", "", {}, Outcome::kUnchecked},
      {"CollectorStreamsWithWrongKey", Guard::kCollector, "/movrik/websocket", "k3y", {{"Apikey", "bad"}},
       Outcome::kUnchecked},
      {"CollectorApi", Guard::kCollector, "/movrik/api/data", "", {}, Outcome::kNoToken},
      {"CollectorApiByKey", Guard::kCollector, "/movrik/api/data", "k3y", {{"Apikey", "k3y"}}, Outcome::kByKey},
      {"CollectorApiByToken", Guard::kCollector, "/movrik/api/data", "", {{"Authorization", kValid}},
       Outcome::kByToken},
      {"PluginWebPage", Guard::kPlugin, "/plugin/report/web", "", {}, Outcome::kUnchecked},
      {"PluginWebFile", Guard::kPlugin, "/plugin/report/web/index.html", "", {}, Outcome::kUnchecked},
      {"PluginWebApp", Guard::kPlugin, "/plugin/report/webapp/x", "", {}, Outcome::kNoToken},
      {"PluginApiBadKey", Guard::kPlugin, "/plugin/report/api/list", "k3y", {{"Apikey", "k"}}, Outcome::kBadKey},
      {"PluginApiByToken", Guard::kPlugin, "/plugin/report/api/list", "", {{"Authorization", kValid}},
       Outcome::kByToken},
      {"StreamQueryToken", Guard::kStream, "/websocket/movrikstatus", "", {}, Outcome::kByToken,
       "token=" + kValid.substr(7)},
      {"StreamHeaderToken", Guard::kStream, "/websocket/movrikstatus", "", {{"Authorization", kValid}},
       Outcome::kByToken},
      {"StreamNoToken", Guard::kStream, "/websocket/movrikstatus", "", {}, Outcome::kNoToken, "x=1"},
      {"StreamBadQueryToken", Guard::kStream, "/websocket/serverinfo", "", {}, Outcome::kBadToken, "token=abc"},
      {"StreamByKey", Guard::kStream, "/websocket/serverinfo", "k3y", {{"Apikey", "k3y"}}, Outcome::kByKey},
  };
}

// Lets gtest print a failing parameter by its row name instead of a byte dump of the struct.
void PrintTo(const GuardRow& row, std::ostream* os) { *os << row.name; }

class GuardTest : public ::testing::TestWithParam<GuardRow> {
 protected:
  // Publishes a default configuration so that the key and user written by one row cannot carry
  // into the next test.
  void TearDown() override { config::Publish(config::Server{}); }
};

TEST_P(GuardTest, AdmitsOrRefuses) {
  const GuardRow& row = GetParam();
  // The username must be "admin" to match the claim inside kValid, otherwise token rows would be
  // refused with 403.
  config::Update([&](config::Server& s) {
    s.user.username = "admin";
    s.apikey = row.configured_key;
  });
  // The clock stays at kNow, so kValid's exp lies kTokenLifetimeSeconds ahead and never expires
  // during the test.
  const JwtMiddleware jwt = test::MakeMiddleware(std::make_shared<std::int64_t>(kNow));
  const web::Handler guard = row.guard == Guard::kConsole     ? ConsoleGuard(jwt)
                             : row.guard == Guard::kCollector ? CollectorGuard(jwt)
                             : row.guard == Guard::kPlugin    ? PluginGuard(jwt)
                                                              : StreamGuard(jwt);
  auto context = MakeContext(row.headers, row.path);
  // Set after MakeContext, which fills only the method, path, target, headers and body.
  context.request.raw_query = row.query;
  guard(context);

  const bool admitted = row.outcome == Outcome::kByKey || row.outcome == Outcome::kByToken ||
                        row.outcome == Outcome::kUnchecked;
  EXPECT_EQ(context.Aborted(), !admitted) << context.response.body;
  // Claims are stored only on the token route; rows admitted by key or left unchecked must leave
  // none behind.
  EXPECT_EQ(RequestClaims(context) != nullptr, row.outcome == Outcome::kByToken);
  switch (row.outcome) {
    case Outcome::kByKey:
    case Outcome::kByToken:
    case Outcome::kUnchecked:
      // An admitted request must leave the response untouched so that the next handler in the
      // chain writes it from scratch.
      EXPECT_TRUE(context.response.body.empty());
      EXPECT_FALSE(context.response.headers.Has("WWW-Authenticate"));
      break;
    case Outcome::kBadKey:
      EXPECT_EQ(context.response.status, 403);
      EXPECT_EQ(context.response.headers.Get("WWW-Authenticate"), "Apikey");
      EXPECT_EQ(BodyOf(context), (Json{{"code", 403}, {"message", "无效的Apikey"}}));
      break;
    case Outcome::kNoToken:
    case Outcome::kBadToken:
      EXPECT_EQ(context.response.status, 401);
      EXPECT_EQ(context.response.headers.Get("WWW-Authenticate"), "JWT realm=MovrikManageRealm");
      // The kBadToken row passes token=abc, a single segment, which is why its expected message is
      // the segment-count refusal.
      EXPECT_EQ(BodyOf(context)["message"], row.outcome == Outcome::kNoToken
                                                ? "auth header is empty"
                                                : "token contains an invalid number of segments");
      break;
  }
}

// Test names come from row.name, so every name must be unique and contain only letters, digits and
// underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Requests, GuardTest, ::testing::ValuesIn(guardRows()),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

// The rows split the path on "/", so the leading empty piece comes first. "/plugin/report/web"
// gives "", "plugin", "report", "web", and the fourth piece is "web". The expected results show
// that the comparison is case-sensitive, that an empty plugin name ("/plugin//web") still counts,
// and that an extra leading slash shifts the pieces and fails.
TEST(PluginWebPageTest, FourthPartMustBeWebUnderPlugin) {
  const struct {
    const char* path;
    bool web;
  } rows[] = {
      {"/plugin/report/web", true},
      {"/plugin/report/web/", true},
      {"/plugin/report/web/a/b.js", true},
      {"/plugin//web", true},
      {"/plugin/report", false},
      {"/plugin/report/", false},
      {"/plugin/report/webapp/x", false},
      {"/plugin/report/api/web", false},
      {"/plugin/report/Web", false},
      {"/Plugin/report/web", false},
      {"plugin/report/web/x", false},
      {"//plugin/report/web", false},
      {"/plugins/report/web", false},
      {"", false},
  };
  // The path is streamed into the failure message, because the row itself has no name.
  for (const auto& row : rows) EXPECT_EQ(IsPluginWebPageRequest(row.path), row.web) << row.path;
}

}  // namespace
}  // namespace mm::auth
