// JSON answers and JSON body decoding.
#include <gtest/gtest.h>

#include "web/json_answer.hpp"
#include "web/json_fields.hpp"

namespace mm::web {
namespace {

TEST(EncodeJsonTest, SortsMapsEscapesHtmlAndKeepsUtf8) {
  EXPECT_EQ(EncodeJson(nlohmann::json{{"message", "a<b>&c 成功"}, {"code", 200}, {"data", nullptr}}),
            R"({"code":200,"data":null,"message":"a\u003cb\u003e\u0026c 成功"})");
  // ordered_json keeps insertion order, so zeta stays ahead of alpha; this shows EncodeJson does
  // not re-sort that type.
  nlohmann::ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = "\"quoted\"\n";
  EXPECT_EQ(EncodeJson(record), R"({"zeta":1,"alpha":"\"quoted\"\n"})");
  // Invalid UTF-8 never breaks the answer.
  EXPECT_EQ(EncodeJson(nlohmann::json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(AnswerEnvelopeTest, SetsContentTypeAndStatus) {
  Response response;
  // The HTTP status (200) and the envelope's code (500) are separate values, so a failure code can
  // travel inside a 200 answer.
  AnswerEnvelope(response, 200, 500, "失败");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.Get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(response.body, R"({"code":500,"message":"失败"})");
}

TEST(DecodeStringFieldsTest, GoLikeRecordDecoding) {
  struct Row {
    const char* body;
    bool ok;
    std::map<std::string, std::string> expected;
  };
  // Field names match regardless of case and a later duplicate wins ("NAME":"y" replaces
  // "name":"x"); null values count as absent; unlisted keys are ignored. A non-string value for a
  // listed field, a non-object top level, an empty body, form-encoded text or truncated JSON fail,
  // while a literal null body decodes to no fields.
  const Row rows[] = {
      {R"({"username":"a","password":"b"})", true, {{"username", "a"}, {"password", "b"}}},
      {R"({"USERNAME":"a","Name":"n","other":1})", true, {{"username", "a"}, {"name", "n"}}},
      {R"({"name":"x","NAME":"y"})", true, {{"name", "y"}}},
      {R"({"name":null})", true, {}},
      {"null", true, {}},
      {"{}", true, {}},
      {R"({"name":1})", false, {}},
      {R"({"name":["a"]})", false, {}},
      {R"(["name"])", false, {}},
      {R"("text")", false, {}},
      {"", false, {}},
      {"username=a&password=b", false, {}},
      {R"({"name":"a")", false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    const auto decoded = DecodeStringFields(row.body, {"username", "password", "name"});
    ASSERT_EQ(decoded.ok(), row.ok) << (decoded.ok() ? "" : decoded.error().message());
    if (row.ok) {
      EXPECT_EQ(decoded.value(), row.expected);
    }
  }
}

}  // namespace
}  // namespace mm::web
