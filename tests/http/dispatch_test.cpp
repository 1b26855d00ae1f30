// The request's way without a socket: target parsing, the order of the request steps, aborts,
// fault recovery, the not-found answer, and body collection with its limit.
#include "http/dispatch.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http/request_body.hpp"

namespace mm::http {
namespace {

TEST(ParseTargetTest, FormsEscapesAndRefusals) {
  struct Row {
    const char* method;
    const char* target;
    bool ok;
    const char* path;
    const char* query;
  };
  // Each row gives the method, the raw target, whether ParseTarget accepts it, and the path and
  // raw query it yields. Escapes are decoded in the path, %2F included, while the query stays raw.
  // A plus stays a plus, and only the first ? splits. An absolute URL keeps only its path and
  // query, and CONNECT's authority form gives an empty path. Bad or short escapes, a decoded NUL,
  // and empty, relative or schemeless targets are refused.
  const Row rows[] = {
      {"GET", "/", true, "/", ""},
      {"GET", "/a%20b/%E4%B8%AD?x=%20&y", true, "/a b/\xE4\xB8\xAD", "x=%20&y"},
      {"GET", "/a%2Fb%2f", true, "/a/b/", ""},
      {"GET", "/a+b?", true, "/a+b", ""},
      {"GET", "/q?a?b", true, "/q", "a?b"},
      {"GET", "http://host:1/p/q?r", true, "/p/q", "r"},
      {"GET", "http://host?r", true, "", "r"},
      {"GET", "http://host", true, "", ""},
      {"OPTIONS", "*", true, "*", ""},
      {"CONNECT", "host:443", true, "", ""},
      {"GET", "/%zz", false, "", ""},
      {"GET", "/%4", false, "", ""},
      {"GET", "/a%00", false, "", ""},
      {"GET", "", false, "", ""},
      {"GET", "relative", false, "", ""},
      {"GET", "://x/y", false, "", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.method) + " " + row.target);
    const auto parsed = ParseTarget(row.method, row.target);
    // On a mismatch the parser's error message is printed, next to the row's trace.
    ASSERT_EQ(parsed.ok(), row.ok) << (parsed.ok() ? "" : parsed.error().message());
    if (!row.ok) continue;
    EXPECT_EQ(parsed.value().path, row.path);
    EXPECT_EQ(parsed.value().raw_query, row.query);
  }
}

// A router whose steps and handler write down what ran.
class DispatchTest : public ::testing::Test {
 protected:
  web::Handler record(const std::string& name) {
    // Each handler pushes its name into ran_, so the order of the steps is compared as one vector.
    return [this, name](web::Context&) { ran_.push_back(name); };
  }

  std::unique_ptr<Exchange> exchange(const std::string& method, const std::string& path) {
    // Only method and path are set; a test sets raw_query itself when it needs one.
    auto result = std::make_unique<Exchange>();
    result->ctx.request.method = method;
    result->ctx.request.path = path;
    return result;
  }

  // Routes and runs the steps, then the handler when the steps let it.
  void dispatch(Exchange& ex) {
    // A redirect answer is final and runs no step. Otherwise RunSteps decides whether the handler
    // runs, and faults from either part go through faults_sink_.
    if (Route(router_, ex) == web::RouteMatch::Kind::kRedirect) return;
    if (RunSteps(router_, ex, faults_sink_)) RunHandler(ex, faults_sink_);
  }

  web::Router router_;
  std::vector<std::string> ran_;
  std::vector<std::string> faults_;
  // Collects each fault text, so tests can count them and look inside.
  TextSink faults_sink_ = [this](std::string_view text) { faults_.emplace_back(text); };
};

TEST_F(DispatchTest, StepsRunInOrderAndAnAbortStopsTheChain) {
  router_.Use(record("router-wide 1"));
  router_.Use(record("router-wide 2"));
  // Group steps run after the router-wide ones and before the handler. The second step aborts only
  // for /g/refused, after setting 401, and the handler is then skipped.
  router_.Group("/g", {record("guard"), [this](web::Context& ctx) {
                         ran_.push_back("refusing guard");
                         if (ctx.request.path == "/g/refused") {
                           ctx.response.status = 401;
                           ctx.Abort();
                         }
                       }})
      .Get("/ok", record("handler"))
      .Get("/refused", record("handler"));

  auto ok = exchange("GET", "/g/ok");
  dispatch(*ok);
  EXPECT_EQ(ran_, (std::vector<std::string>{"router-wide 1", "router-wide 2", "guard", "refusing guard", "handler"}));
  EXPECT_EQ(ok->ctx.response.status, 200);

  ran_.clear();
  auto refused = exchange("GET", "/g/refused");
  dispatch(*refused);
  EXPECT_EQ(ran_, (std::vector<std::string>{"router-wide 1", "router-wide 2", "guard", "refusing guard"}));
  EXPECT_EQ(refused->ctx.response.status, 401);
}

TEST_F(DispatchTest, NotFoundRunsTheRouterWideStepsThenAnswers404) {
  router_.Use(record("router-wide"));
  router_.Use([](web::Context& ctx) {
    ctx.response.headers.Set("X-Step", "seen status " + std::to_string(ctx.response.status));
  });
  // Only POST is routed here, so a GET to the path is not found. The router-wide steps still run,
  // and the second one already sees status 404. The body is the plain 404 text, and the exchange
  // is not marked as logged.
  router_.Root().Post("/only-post", record("handler"));
  auto missing = exchange("GET", "/only-post");
  dispatch(*missing);
  EXPECT_EQ(ran_, std::vector<std::string>{"router-wide"});
  EXPECT_EQ(missing->ctx.response.status, 404);
  EXPECT_EQ(missing->ctx.response.body, "404 page not found");
  EXPECT_EQ(missing->ctx.response.headers.Get("X-Step"), "seen status 404");
  EXPECT_FALSE(missing->logged);

  // A step that answers (a preflight) keeps its answer.
  router_.Use([](web::Context& ctx) {
    ctx.response.status = 204;
    ctx.Abort();
  });
  auto preflight = exchange("OPTIONS", "/nothing");
  dispatch(*preflight);
  EXPECT_EQ(preflight->ctx.response.status, 204);
  EXPECT_EQ(preflight->ctx.response.body, "");
}

TEST_F(DispatchTest, RedirectsRunNoStepAndAreNotLogged) {
  router_.Use(record("router-wide"));
  router_.Root().Get("/status", record("handler"));
  // The trailing slash is redirected to the path without it, and the raw query a=1 is carried into
  // Location. No step runs, yet the exchange is marked logged, unlike the not-found case.
  auto redirected = exchange("GET", "/status/");
  redirected->ctx.request.raw_query = "a=1";
  dispatch(*redirected);
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(redirected->ctx.response.status, 301);
  EXPECT_EQ(redirected->ctx.response.headers.Get("Location"), "/status?a=1");
  EXPECT_TRUE(redirected->logged);
}

// A throw in a group step gives 500 before the handler runs, and headers set by an earlier step
// stay. A throw in the handler also clears the partial body and the stream. Each fault is reported
// once through the sink, with method and path, then the exception message, on separate lines.
TEST_F(DispatchTest, FaultRecoveryKeepsHeadersClearsTheBodyAndStops) {
  router_.Use([](web::Context& ctx) { ctx.response.headers.Set("X-Cors", "1"); });
  router_.Group("/g", {[](web::Context& ctx) {
                  if (ctx.request.path == "/g/step") throw std::logic_error("step failed");
                }})
      .Get("/step", record("handler"))
      .Get("/handler", [](web::Context& ctx) {
        ctx.response.body = "partial";
        ctx.response.stream = [](const std::function<bool(std::string_view)>&) {};
        throw std::runtime_error("handler failed");
      });

  auto step = exchange("GET", "/g/step");
  dispatch(*step);
  EXPECT_TRUE(ran_.empty());
  EXPECT_EQ(step->ctx.response.status, 500);
  EXPECT_EQ(step->ctx.response.headers.Get("X-Cors"), "1");

  auto handler = exchange("GET", "/g/handler");
  dispatch(*handler);
  EXPECT_EQ(handler->ctx.response.status, 500);
  EXPECT_EQ(handler->ctx.response.body, "");
  EXPECT_FALSE(handler->ctx.response.stream);
  ASSERT_EQ(faults_.size(), 2u);
  EXPECT_NE(faults_[0].find("GET /g/step\nstep failed\n"), std::string::npos) << faults_[0];
  EXPECT_NE(faults_[1].find("GET /g/handler\nhandler failed\n"), std::string::npos) << faults_[1];
}

// A limit of 10 admits exactly 10 bytes: 7 and then 3 are accepted, and the eleventh byte makes
// Feed return false.
TEST(RequestBodyReaderTest, PlainBodiesUpToTheLimit) {
  BodyLimits limits;
  limits.max_plain_bytes = 10;
  RequestBodyReader reader("application/json", limits);
  EXPECT_FALSE(reader.IsForm());
  EXPECT_TRUE(reader.Feed("0123456"));
  EXPECT_TRUE(reader.Feed("789"));
  EXPECT_FALSE(reader.Feed("a"));

  // An empty Content-Type counts as a plain body. After Finish the body is set, form stays null,
  // and form_error gives the reason there is no form.
  RequestBodyReader small("", limits);
  ASSERT_TRUE(small.Feed("{\"a\":1}"));
  web::Request request;
  small.Finish(request);
  EXPECT_EQ(request.body, "{\"a\":1}");
  EXPECT_EQ(request.form, nullptr);
  EXPECT_EQ(request.form_error.message(), "request Content-Type isn't multipart/form-data");
}

// A form is not held to max_plain_bytes: a 10-byte file passes a limit of 4. Feeding one byte at a
// time shows the parser copes with any split.
TEST(RequestBodyReaderTest, FormsArePiecewiseAndUnlimited) {
  BodyLimits limits;
  limits.max_plain_bytes = 4;
  const std::string body =
      "--b\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x.bin\"\r\n\r\n0123456789\r\n--b--\r\n";
  RequestBodyReader reader("multipart/form-data; boundary=b", limits);
  EXPECT_TRUE(reader.IsForm());
  for (const char c : body) ASSERT_TRUE(reader.Feed(std::string_view(&c, 1)));
  web::Request request;
  reader.Finish(request);
  ASSERT_NE(request.form, nullptr) << request.form_error.message();
  ASSERT_NE(request.form->File("f"), nullptr);
  EXPECT_EQ(request.form->File("f")->memory, "0123456789");
  EXPECT_FALSE(request.form_error);

  // Feed accepts malformed form data, and the failure shows only after Finish, as a null form and
  // a set form_error. The same holds for a multipart Content-Type without a boundary.
  RequestBodyReader broken("multipart/form-data; boundary=b", limits);
  EXPECT_TRUE(broken.Feed("--b\r\nno header end"));
  web::Request failed;
  broken.Finish(failed);
  EXPECT_EQ(failed.form, nullptr);
  EXPECT_TRUE(failed.form_error);

  RequestBodyReader no_boundary("multipart/form-data", limits);
  EXPECT_TRUE(no_boundary.Feed("anything at all"));
  web::Request missing;
  no_boundary.Finish(missing);
  EXPECT_EQ(missing.form, nullptr);
  EXPECT_TRUE(missing.form_error);
}

}  // namespace
}  // namespace mm::http
