// JSON answers.
#include "web/json_answer.hpp"

namespace mm::web {
namespace {

// <, > and & only ever occur inside strings of a serialised document, so they can be escaped
// after serialisation.
std::string escapeHtmlSensitive(const std::string& text) {
  std::string out;
  // The input size is only a lower bound, because each escaped character grows from one byte to
  // six.
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string EncodeJson(const nlohmann::json& value) {
  // Indent -1 puts no whitespace between tokens, and the replace handler keeps invalid UTF-8 from
  // making dump throw.
  return escapeHtmlSensitive(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeJson(const nlohmann::ordered_json& value) {
  return escapeHtmlSensitive(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void AnswerJson(Response& response, int status, const nlohmann::json& value) {
  response.status = status;
  response.headers.Set("Content-Type", kJsonContentType);
  response.body = EncodeJson(value);
}

void AnswerJson(Response& response, int status, const nlohmann::ordered_json& value) {
  response.status = status;
  response.headers.Set("Content-Type", kJsonContentType);
  response.body = EncodeJson(value);
}

void AnswerEnvelope(Response& response, int status, int code, std::string_view message) {
  // A plain json object orders keys ascending, so AnswerEnvelope(r, 400, 1001, "bad") sets status
  // 400 and body {"code":1001,"message":"bad"}.
  AnswerJson(response, status, nlohmann::json{{"code", code}, {"message", std::string(message)}});
}

}  // namespace mm::web
