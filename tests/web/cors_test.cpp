// Tests of the cross-origin step: the five headers in their order, and the preflight answer that
// stops the chain.
#include "web/cors.hpp"

#include <gtest/gtest.h>

namespace mm::web {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The exact header list, names and values in order, that CorsStep must leave on the response; the
// tests compare All() against it as a whole, so a reordering or an extra header fails them.
const Fields kCorsHeaders = {
    {"Access-Control-Allow-Origin", "*"},
    {"Access-Control-Allow-Credentials", "true"},
    {"Access-Control-Allow-Headers", "Origin, X-Requested-With, Content-Type, Accept, Authorization, x-access-token"},
    {"Access-Control-Expose-Headers",
     "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, Cache-Control, Content-Language, "
     "Content-Type"},
    {"Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT"},
};

TEST(CorsStepTest, EveryMethodGetsTheHeadersInOrder) {
  // The lowercase "options" shows the preflight check is case-sensitive: that request still gets
  // the headers and status 200 and is not aborted.
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "options"}) {
    SCOPED_TRACE(method);
    Context ctx;
    ctx.request.method = method;
    CorsStep(ctx);
    EXPECT_EQ(ctx.response.headers.All(), kCorsHeaders);
    EXPECT_EQ(ctx.response.status, 200);
    EXPECT_FALSE(ctx.Aborted()) << "only the exact method OPTIONS is a preflight";
  }
}

TEST(CorsStepTest, PreflightIsAnsweredWith204AndStopsTheChain) {
  Context ctx;
  ctx.request.method = "OPTIONS";
  // A body set before the step proves the preflight answer clears it rather than leaving it in
  // place.
  ctx.response.body = "left by an earlier step";
  CorsStep(ctx);
  EXPECT_TRUE(ctx.Aborted());
  EXPECT_EQ(ctx.response.status, 204);
  EXPECT_TRUE(ctx.response.body.empty());
  EXPECT_FALSE(ctx.response.file.has_value());
  EXPECT_EQ(ctx.response.headers.All(), kCorsHeaders);
}

TEST(CorsStepTest, ReplacesEarlierValuesAndKeepsOtherHeaders) {
  Context ctx;
  ctx.request.method = "GET";
  ctx.response.headers.Add("X-Earlier", "1");
  // The lowercase duplicate disappears: the expected list is X-Earlier followed by the five
  // headers, so names are matched regardless of case and an earlier value is replaced, not kept
  // beside the new one.
  ctx.response.headers.Add("access-control-allow-origin", "https://example.test");
  CorsStep(ctx);
  Fields expected = {{"X-Earlier", "1"}};
  expected.insert(expected.end(), kCorsHeaders.begin(), kCorsHeaders.end());
  EXPECT_EQ(ctx.response.headers.All(), expected);
}

}  // namespace
}  // namespace mm::web
