// Request and response conversions.
#include "http/message.hpp"

#include <vector>

#include <boost/beast/http/status.hpp>

#include "http/dispatch.hpp"
#include "web/http_types.hpp"

namespace mm::http {
namespace {

namespace bhttp = boost::beast::http;

// Accepts the token characters of HTTP field names: ASCII letters, digits and the fifteen listed
// symbols; a space, a colon or any control byte is refused.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// Keeps the length and only swaps CR, LF and NUL for blanks, so "a\r\nb" becomes "a  b" and a
// value can never end the field line early.
std::string sanitizeFieldValue(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// The handler's fields that an answer carries: valid names, and never the framing fields, which
// the server sets itself.
bool keptField(std::string_view name) {
  // The comparison ignores case, so a handler's "content-length" or "connection" is dropped as
  // well.
  return validFieldName(name) && !web::EqualsIgnoreCase(name, "Content-Length") &&
         !web::EqualsIgnoreCase(name, "Transfer-Encoding") && !web::EqualsIgnoreCase(name, "Connection");
}

}  // namespace

// Each field is copied with Add in arrival order, so repeated names stay separate entries; a
// target that fails to parse returns before any field is copied.
Result<web::Request> MakeRequest(const RequestParser::value_type& header, std::string remote_address) {
  web::Request request;
  request.method = std::string(header.method_string());
  request.target = std::string(header.target());
  auto target = ParseTarget(request.method, request.target);
  if (!target.ok()) return target.error();
  request.path = std::move(target.value().path);
  request.raw_query = std::move(target.value().raw_query);
  for (const auto& field : header) {
    request.headers.Add(std::string(field.name_string()), std::string(field.value()));
  }
  request.remote_address = std::move(remote_address);
  return request;
}

// Only 1xx, 204 and 304 forbid a body: 199 gives true, while 200 and 205 give false.
bool StatusForbidsBody(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

AnswerPlan PlanAnswer(const web::Response& response, bool head_request, unsigned version, bool keep_alive) {
  using Source = AnswerPlan::Source;
  AnswerPlan plan;
  // The caller's keep-alive holds only when the handler's Connection field is not "close" in any
  // letter case.
  plan.keep_alive = keep_alive && !web::EqualsIgnoreCase(response.headers.Get("Connection"), "close");
  // A bodiless status wins over any file or stream: framing kNone, length 0, source kNothing.
  if (StatusForbidsBody(response.status)) {
    plan.framing = BodyFraming::kNone;
  } else if (response.file) {
    plan.length = response.file->length;
    // Framing stays kLength with the file's length, so a HEAD answer still announces it; a
    // zero-length file gives "Content-Length: 0" and nothing is read.
    if (!head_request && plan.length > 0) plan.source = Source::kFile;
  } else if (response.stream) {
    if (head_request) {
      plan.framing = BodyFraming::kNone;
    } else {
      plan.source = Source::kStream;
      // Version 11 gives chunked framing; version 10 has no chunks, so the body ends only when the
      // connection closes, which is why keep-alive is dropped.
      plan.framing = version >= 11 ? BodyFraming::kChunked : BodyFraming::kUntilClose;
      if (plan.framing == BodyFraming::kUntilClose) plan.keep_alive = false;
    }
  } else {
    // A HEAD answer with a 12-byte body gets length 12 but source kNothing, so only the head is
    // written.
    plan.length = response.body.size();
    if (!head_request && plan.length > 0) plan.source = Source::kMemory;
  }
  return plan;
}

void FillResponseHeader(const web::Response& response, unsigned version, bool keep_alive,
                        BodyFraming framing, std::uint64_t length, BeastResponse& out) {
  out.version(version);
  out.result(static_cast<unsigned>(response.status));
  for (const auto& [name, value] : response.headers.All()) {
    if (keptField(name)) out.insert(name, sanitizeFieldValue(value));
  }
  // kNone and kUntilClose add no length field; the reader finds the body's end by the status or by
  // the close.
  switch (framing) {
    case BodyFraming::kNone:
    case BodyFraming::kUntilClose:
      break;
    case BodyFraming::kLength:
      out.content_length(length);
      break;
    case BodyFraming::kChunked:
      out.chunked(true);
      break;
  }
  out.keep_alive(keep_alive);
}

void AppendResponseHead(const web::Response& response, unsigned version, bool keep_alive,
                        BodyFraming framing, std::uint64_t length, std::string& out) {
  out += "HTTP/";
  // Each digit of the version becomes one character: 11 gives "1.1" and 10 gives "1.0".
  out += static_cast<char>('0' + version / 10);
  out += '.';
  out += static_cast<char>('0' + version % 10);
  out += ' ';
  out += std::to_string(response.status);
  out += ' ';
  const auto reason = boost::beast::http::obsolete_reason(
      boost::beast::http::int_to_status(static_cast<unsigned>(response.status)));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  // Fields in Beast's order: a repeated name goes right after the last field of that name.
  const auto& fields = response.headers.All();
  // Holds pointers into the handler's fields, so nothing is copied. For A, B, a the order becomes
  // A, a, B: "a" matches "A" at index 0 and goes in at index 1.
  std::vector<const std::pair<std::string, std::string>*> ordered;
  ordered.reserve(fields.size());
  for (const auto& field : fields) {
    if (!keptField(field.first)) continue;
    auto place = ordered.end();
    for (auto it = ordered.begin(); it != ordered.end(); ++it) {
      if (web::EqualsIgnoreCase((*it)->first, field.first)) place = it + 1;
    }
    ordered.insert(place, &field);
  }
  for (const auto* field : ordered) {
    const auto& [name, value] = *field;
    out += name;
    out += ": ";
    // Line breaks and NUL become blanks; Beast then drops the blanks and tabs at either end.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\0'; };
    std::size_t begin = 0;
    std::size_t end = value.size();
    while (begin < end && blank(value[begin])) ++begin;
    while (end > begin && blank(value[end - 1])) --end;
    // Inside the trimmed range a tab is kept and any other blank becomes a space: " x\r\ny\t"
    // gives "x  y".
    for (std::size_t i = begin; i < end; ++i) out += blank(value[i]) && value[i] != '\t' ? ' ' : value[i];
    out += "\r\n";
  }
  // The framing fields come after the handler's fields, which were already stripped of their own
  // framing fields.
  if (framing == BodyFraming::kLength) {
    out += "Content-Length: ";
    out += std::to_string(length);
    out += "\r\n";
  } else if (framing == BodyFraming::kChunked) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  // HTTP/1.1 connections persist unless closed; HTTP/1.0 ones end unless kept.
  if (version >= 11 && !keep_alive) out += "Connection: close\r\n";
  if (version < 11 && keep_alive) out += "Connection: keep-alive\r\n";
  // The empty line ends the head; any body comes in a separate buffer.
  out += "\r\n";
}

}  // namespace mm::http
