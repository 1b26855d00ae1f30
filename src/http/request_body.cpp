// Request body collection.
#include "http/request_body.hpp"

#include "web/multipart.hpp"

namespace mm::http {

// A multipart type without a usable boundary still counts as a form, but it has an error and no
// parser, so its body is read and dropped without a size limit.
RequestBodyReader::RequestBodyReader(std::string_view content_type, BodyLimits limits)
    : limits_(std::move(limits)) {
  const auto media = web::ParseMediaType(content_type);
  form_type_ = media.ok() && media.value().type == "multipart/form-data";
  if (!form_type_) {
    form_error_ = Error("request Content-Type isn't multipart/form-data");
    return;
  }
  auto boundary = web::MultipartBoundary(content_type);
  if (!boundary.ok()) {
    form_error_ = boundary.error();
    return;
  }
  multipart_ = std::make_unique<web::MultipartParser>(std::move(boundary).value(),
                                                      limits_.form_memory_bytes, limits_.temp_dir);
}

RequestBodyReader::~RequestBodyReader() = default;

bool RequestBodyReader::Feed(std::string_view piece) {
  if (form_type_) {
    // The rest of a form that failed is read and dropped, so that the connection stays usable.
    if (multipart_ != nullptr) {
      if (Error error = multipart_->Feed(piece); error) {
        form_error_ = error;
        multipart_.reset();
      }
    }
    return true;
  }
  // Checks before appending: with a limit of 100, 95 stored bytes and a 10-byte piece, the result
  // is false and the piece is not kept.
  if (body_.size() + piece.size() > limits_.max_plain_bytes) return false;
  body_.append(piece);
  return true;
}

// For a body that is not a form, form_error receives the "isn't multipart" error, and the body
// goes into Request::body.
void RequestBodyReader::Finish(web::Request& request) {
  request.body = std::move(body_);
  body_.clear();
  // A parser exists only for a form that has not failed so far; a failure at Finish clears the
  // form and records its error.
  if (multipart_ != nullptr) {
    auto form = multipart_->Finish();
    multipart_.reset();
    if (form.ok()) {
      request.form = std::move(form).value();
      return;
    }
    form_error_ = form.error();
  }
  request.form.reset();
  request.form_error = form_error_;
}

}  // namespace mm::http
