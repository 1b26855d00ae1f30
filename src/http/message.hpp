// Conversions between Boost.Beast messages and the console's request and response types.
#pragma once

#include <cstdint>
#include <string>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>

#include "common/error.hpp"
#include "http/connection.hpp"
#include "web/http_types.hpp"

namespace mm::http {

using BeastResponse = boost::beast::http::response<boost::beast::http::buffer_body>;

// The console's Request from a parsed request header (method, target split and decoded, fields
// in arrival order). Fails when the target cannot be routed (the answer is then 400).
Result<web::Request> MakeRequest(const RequestParser::value_type& header, std::string remote_address);

// How the body of an answer travels.
enum class BodyFraming {
  kNone,        // no body and no length field (1xx, 204, 304)
  kLength,      // Content-Length (also sent for HEAD, without the body)
  kChunked,     // HTTP/1.1, length unknown
  kUntilClose,  // HTTP/1.0, length unknown: the connection ends the body
};

// Fills `out` with the status, the handler's fields in their order (line breaks in values
// replaced by blanks, invalid names dropped), then the framing fields and Connection. The
// handler's own Content-Length, Transfer-Encoding and Connection fields are replaced.
void FillResponseHeader(const web::Response& response, unsigned version, bool keep_alive,
                        BodyFraming framing, std::uint64_t length, BeastResponse& out);

// The same header as the text that Beast's serializer sends for FillResponseHeader's result, byte
// for byte, appended to `out`; for answers whose body, if any, follows as it is (kNone and kLength
// framing). Writing it directly spares the per-field allocations and the buffer-sequence walk of
// the serializer on every small answer.
void AppendResponseHead(const web::Response& response, unsigned version, bool keep_alive,
                        BodyFraming framing, std::uint64_t length, std::string& out);

// True when `status` never carries a body.
bool StatusForbidsBody(int status);

// Where an answer's body comes from and how it travels.
struct AnswerPlan {
  enum class Source { kNothing, kMemory, kFile, kStream };
  Source source = Source::kNothing;
  BodyFraming framing = BodyFraming::kLength;
  std::uint64_t length = 0;  // for kLength
  bool keep_alive = false;
};

// Plans the answer `response` to a request of HTTP `version` (10, 11): HEAD answers and statuses
// without a body send none (a HEAD answer keeps the Content-Length of its body); a stream is
// chunked, or for HTTP/1.0 ends with the connection; an explicit "Connection: close" of the
// handler ends the connection.
AnswerPlan PlanAnswer(const web::Response& response, bool head_request, unsigned version, bool keep_alive);

}  // namespace mm::http
