// Collects a request body as it arrives in pieces: a multipart/form-data body goes through the
// streaming multipart parser (file content beyond the memory budget into temporary files), any
// other body into Request::body up to a limit.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "web/http_types.hpp"

namespace mm::web {
class MultipartParser;
}

namespace mm::http {

struct BodyLimits {
  std::uint64_t max_plain_bytes = 64ull << 20;  // a body that is not a multipart form
  std::uint64_t form_memory_bytes = 32ull << 20;  // file content of a form held in memory
  std::string temp_dir;                           // where the rest of a form's files go
};

class RequestBodyReader {
 public:
  // `content_type`: the request's Content-Type header.
  RequestBodyReader(std::string_view content_type, BodyLimits limits);
  ~RequestBodyReader();
  RequestBodyReader(const RequestBodyReader&) = delete;
  RequestBodyReader& operator=(const RequestBodyReader&) = delete;

  // True for a multipart/form-data body: no size limit applies to it.
  bool IsForm() const { return form_type_; }
  // Takes the next piece. Gives false once a plain body has grown past its limit (answer 413);
  // a malformed form is not a failure here: it is reported through Request::form_error.
  bool Feed(std::string_view piece);
  // Hands the body over: Request::body, or Request::form (null when the form could not be
  // parsed, with Request::form_error saying why).
  void Finish(web::Request& request);

 private:
  BodyLimits limits_;
  bool form_type_ = false;  // multipart/form-data, parsable or not
  std::unique_ptr<web::MultipartParser> multipart_;
  Error form_error_;
  std::string body_;
};

}  // namespace mm::http
