// The directly written answer head must be exactly what Beast's serializer sends for the same
// answer: clients see no difference between the two paths.
#include "http/message.hpp"

#include <sstream>
#include <string>
#include <vector>

#include <boost/beast/http/write.hpp>
#include <gtest/gtest.h>

namespace mm::http {
namespace {

// Reference head: FillResponseHeader builds Beast's header from the same inputs, and streaming its
// base writes the status line and fields as Beast's serializer does.
std::string beastHead(const web::Response& response, unsigned version, bool keep_alive, BodyFraming framing,
                      std::uint64_t length) {
  BeastResponse out;
  FillResponseHeader(response, version, keep_alive, framing, length, out);
  std::ostringstream text;
  text << out.base();
  return text.str();
}

// Headers are added with Add in the given order, so repeated names such as Set-Cookie stay
// separate fields.
web::Response answer(int status, std::vector<std::pair<std::string, std::string>> fields) {
  web::Response response;
  response.status = status;
  for (auto& [name, value] : fields) response.headers.Add(name, value);
  return response;
}

TEST(AnswerHeadTest, MatchesBeastsSerializer) {
  // Rows cover where a hand-written head could drift from Beast: framing fields set by the
  // handler, invalid names, CR, LF and NUL in values, blank or padded values, statuses without a
  // body, unlisted codes, a length above 32 bits (123456789012 > 4294967296), and chunked framing.
  const struct {
    const char* what;
    web::Response response;
    BodyFraming framing;
    std::uint64_t length;
  } rows[] = {
      {"json", answer(200, {{"Content-Type", "application/json; charset=utf-8"}}), BodyFraming::kLength, 59},
      {"no fields, empty body", answer(404, {}), BodyFraming::kLength, 0},
      {"framing fields of the handler dropped",
       answer(200, {{"Content-Length", "5"}, {"transfer-encoding", "chunked"}, {"Connection", "close"}, {"X-A", "1"}}),
       BodyFraming::kLength, 12},
      {"invalid names dropped, order and repeats kept",
       answer(302, {{"bad name", "x"}, {"", "y"}, {"Set-Cookie", "a=1"}, {"x-lower", "v"}, {"Set-Cookie", "b=2"}}),
       BodyFraming::kLength, 3},
      {"line breaks and NUL in values", answer(200, {{"X-Evil", std::string("a\r\nInjected: 1\0b", 17)}}),
       BodyFraming::kLength, 1},
      {"empty value", answer(200, {{"X-Empty", ""}, {"X-Blank", " \t "}}), BodyFraming::kLength, 1},
      {"blanks around values", answer(200, {{"X-Pad", " \tpadded \t value\t "}, {"X-Nl", "\r\nv\n"}}),
       BodyFraming::kLength, 1},
      {"no body allowed", answer(204, {{"Access-Control-Allow-Origin", "*"}}), BodyFraming::kNone, 0},
      {"not modified", answer(304, {{"ETag", "\"x\""}}), BodyFraming::kNone, 0},
      {"unlisted status", answer(299, {}), BodyFraming::kLength, 2},
      {"unlisted server error", answer(599, {}), BodyFraming::kLength, 2},
      {"large length", answer(200, {}), BodyFraming::kLength, 123456789012ull},
      {"chunked", answer(200, {{"Content-Type", "text/plain"}}), BodyFraming::kChunked, 0},
  };
  for (const auto& row : rows) {
    // Every row is checked for HTTP/1.0 and 1.1, with and without keep-alive, since both are
    // inputs to the head.
    for (const unsigned version : {10u, 11u}) {
      for (const bool keep_alive : {true, false}) {
        SCOPED_TRACE(std::string(row.what) + " HTTP/" + std::to_string(version) + (keep_alive ? " keep" : " close"));
        // AppendResponseHead appends, so the prefix must stay untouched at the front of the
        // output.
        std::string direct = "prefix";
        AppendResponseHead(row.response, version, keep_alive, row.framing, row.length, direct);
        EXPECT_EQ(direct, "prefix" + beastHead(row.response, version, keep_alive, row.framing, row.length));
      }
    }
  }
}

}  // namespace
}  // namespace mm::http
