// Streaming multipart/form-data reader: a delimiter scan over a small carry buffer, part headers
// parsed as Go's mime and textproto packages do, file content to memory or temporary files.
#include "web/multipart.hpp"

#include <algorithm>
#include <filesystem>
#include <random>
#include <system_error>
#include <utility>

#include "platform/files.hpp"
#include "web/url_text.hpp"

namespace mm::web {
namespace {

constexpr std::size_t kMaxBoundaryBytes = 70;  // RFC 2046
constexpr unsigned kTempFileMode = 0600;
constexpr int kTempFileAttempts = 4;

bool isTSpecial(char c) {
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return kSpecials.find(c) != std::string_view::npos;
}

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string toLower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

std::string_view trimLeft(std::string_view text) {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trim(std::string_view text) {
  text = trimLeft(text);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view consumeToken(std::string_view& text) {
  std::size_t n = 0;
  while (n < text.size() && isTokenChar(text[n])) ++n;
  const std::string_view token = text.substr(0, n);
  text.remove_prefix(n);
  return token;
}

// A token or a quoted-string. Inside quotes a backslash escapes only a special character;
// before anything else it is a literal backslash (old browsers sent Windows paths unescaped).
bool consumeValue(std::string_view& text, std::string& value) {
  if (text.empty()) return false;
  if (text.front() != '"') {
    const std::string_view token = consumeToken(text);
    value.assign(token);
    return !token.empty();
  }
  value.clear();
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return true;
    }
    if (c == '\r' || c == '\n') return false;
    if (c == '\\' && i + 1 < text.size() && isTSpecial(text[i + 1])) {
      value.push_back(text[++i]);
      continue;
    }
    value.push_back(c);
  }
  return false;  // no closing quote
}

// RFC 2231 value "charset'language'percent-encoded"; only UTF-8 and US-ASCII are understood.
bool decodeExtendedValue(std::string_view text, std::string& out) {
  const auto first = text.find('\'');
  if (first == std::string_view::npos) return false;
  const auto second = text.find('\'', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string charset = toLower(text.substr(0, first));
  if (charset != "utf-8" && charset != "us-ascii") return false;
  const std::string_view encoded = text.substr(second + 1);
  out.clear();
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] != '%') {
      out.push_back(encoded[i]);
      continue;
    }
    if (i + 2 >= encoded.size() || HexValue(encoded[i + 1]) < 0 || HexValue(encoded[i + 2]) < 0) {
      return false;
    }
    out.push_back(static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2])));
    i += 2;
  }
  return true;
}

bool validMediaType(std::string_view type) {
  std::string_view rest = type;
  if (consumeToken(rest).empty()) return false;
  if (rest.empty()) return true;
  if (rest.front() != '/') return false;
  rest.remove_prefix(1);
  return !consumeToken(rest).empty() && rest.empty();
}

// The last element of a file name sent by a client: no directory part, whichever separator the
// client's system uses.
std::string baseName(std::string_view name) {
  const auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
  while (!name.empty() && isSeparator(name.back())) name.remove_suffix(1);
  if (name.empty()) return "/";
  const auto it = std::find_if(name.rbegin(), name.rend(), isSeparator);
  return std::string(name.substr(static_cast<std::size_t>(name.rend() - it)));
}

std::string randomHex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  out.reserve(bytes * 2);
  while (out.size() < bytes * 2) {
    auto word = device();
    for (int i = 0; i < 8 && out.size() < bytes * 2; ++i, word >>= 4) out.push_back(kDigits[word & 0xf]);
  }
  return out;
}

}  // namespace

Result<MediaType> ParseMediaType(std::string_view text) {
  MediaType media;
  const auto semicolon = text.find(';');
  media.type = toLower(trim(text.substr(0, semicolon)));
  if (!validMediaType(media.type)) return Error("mime: no media type");
  std::string_view rest =
      semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon);

  std::map<std::string, std::string> extended;
  while (true) {
    rest = trimLeft(rest);
    if (rest.empty() || trim(rest) == ";") break;  // trailing semicolons are ignored
    if (rest.front() != ';') return Error("mime: invalid media parameter");
    rest = trimLeft(rest.substr(1));
    std::string name = toLower(consumeToken(rest));
    rest = trimLeft(rest);
    if (name.empty() || rest.empty() || rest.front() != '=') {
      return Error("mime: invalid media parameter");
    }
    rest = trimLeft(rest.substr(1));
    std::string value;
    if (!consumeValue(rest, value)) return Error("mime: invalid media parameter");

    if (name.size() > 1 && name.back() == '*') {
      name.pop_back();
      if (extended.count(name) != 0) return Error("mime: duplicate parameter name");
      std::string decoded;
      if (decodeExtendedValue(value, decoded)) extended[name] = std::move(decoded);
      continue;
    }
    if (!media.params.emplace(std::move(name), std::move(value)).second) {
      return Error("mime: duplicate parameter name");
    }
  }
  for (auto& [name, value] : extended) media.params[name] = std::move(value);
  return media;
}

Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto media = ParseMediaType(content_type);
  if (!media.ok() || media.value().type != "multipart/form-data") {
    return Error("request Content-Type isn't multipart/form-data");
  }
  const auto it = media.value().params.find("boundary");
  if (it == media.value().params.end() || it->second.empty()) {
    return Error("no multipart boundary param in Content-Type");
  }
  if (it->second.size() > kMaxBoundaryBytes) {
    return Error("multipart boundary longer than 70 bytes");
  }
  return it->second;
}

MultipartParser::MultipartParser(std::string boundary, std::uint64_t memory_budget,
                                 std::string temp_dir)
    : MultipartParser(std::move(boundary), memory_budget, std::move(temp_dir), MultipartLimits{}) {}

MultipartParser::MultipartParser(std::string boundary, std::uint64_t memory_budget,
                                 std::string temp_dir, MultipartLimits limits)
    : delimiter_("\r\n--" + boundary),
      memory_budget_(memory_budget),
      temp_dir_(std::move(temp_dir)),
      limits_(limits),
      // A delimiter is a line break, "--" and the boundary; the line break before the first one
      // may be missing when there is no preamble, so the body is read as if it began with one.
      buffer_("\r\n") {
  if (boundary.empty()) {
    state_ = State::kFailed;
    error_ = Error("multipart: empty boundary");
  }
}

MultipartParser::~MultipartParser() {
  closeFile();
  removeFiles();
}

Error MultipartParser::Feed(std::string_view piece) {
  if (state_ == State::kFailed) return error_;
  if (state_ == State::kEpilogue) return {};
  buffer_.append(piece);
  bool progressed = true;
  while (progressed) {
    progressed = false;
    if (auto err = step(progressed); err) return fail(err.message());
  }
  // Consumed bytes go once per piece, so that a piece holding many parts costs no more than one
  // pass over it.
  buffer_.erase(0, read_);
  read_ = 0;
  if (state_ == State::kEpilogue) std::string().swap(buffer_);
  return {};
}

Result<std::shared_ptr<MultipartForm>> MultipartParser::Finish() {
  if (state_ == State::kFailed) return error_;
  if (state_ != State::kEpilogue) return fail("multipart: body ends before the closing boundary");
  temp_paths_.clear();  // the caller owns them now
  auto form = std::move(form_);
  state_ = State::kFailed;
  error_ = Error("multipart: form already taken");
  return form;
}

Error MultipartParser::step(bool& progressed) {
  const std::string_view in = std::string_view(buffer_).substr(read_);
  switch (state_) {
    case State::kPreamble:
      return scanDelimiter(false, progressed);
    case State::kContent:
      return scanDelimiter(true, progressed);
    case State::kBoundaryLine: {
      // After the boundary: "--" closes the body; otherwise blanks (transport padding) and CRLF.
      if (in.empty()) return {};
      if (in.front() == '-' && !boundary_padded_) {
        if (in.size() < 2) return {};
        if (in[1] != '-') return Error("multipart: malformed boundary line");
        state_ = State::kEpilogue;  // whatever follows is the epilogue
        read_ = buffer_.size();
        return {};
      }
      std::size_t i = 0;
      while (i < in.size() && (in[i] == ' ' || in[i] == '\t')) ++i;
      if (i + 2 > in.size()) {
        if (i < in.size() && in[i] != '\r') return Error("multipart: malformed boundary line");
        boundary_padded_ = boundary_padded_ || i > 0;
        read_ += i;
        return {};
      }
      if (in[i] != '\r' || in[i + 1] != '\n') return Error("multipart: malformed boundary line");
      if (++parts_ > limits_.max_parts) return Error("multipart: too many parts");
      // The CRLF stays: a header block is then always ended by CRLF CRLF, even when empty.
      read_ += i;
      header_scan_from_ = 0;
      state_ = State::kHeaders;
      progressed = true;
      return {};
    }
    case State::kHeaders: {
      const auto end = in.find("\r\n\r\n", header_scan_from_);
      // The block and its blank line, without the boundary line's CRLF kept in front: while the
      // end is unseen every buffered byte belongs to it.
      const std::size_t header_bytes = end == std::string_view::npos ? in.size() - 2 : end + 2;
      if (header_bytes > limits_.max_part_header_bytes) return Error("multipart: part header too large");
      if (end == std::string_view::npos) {
        header_scan_from_ = in.size() < 3 ? 0 : in.size() - 3;
        return {};
      }
      if (auto err = startPart(end == 0 ? std::string_view() : in.substr(2, end - 2)); err) return err;
      read_ += end + 4;
      state_ = State::kContent;
      progressed = true;
      return {};
    }
    case State::kEpilogue:
    case State::kFailed:
      return {};
  }
  return {};
}

// Looks for the next delimiter in the unread bytes; what lies before it is preamble (dropped) or
// part content. A delimiter counts only when followed by "-", a blank or a line break, as in Go,
// so the boundary text followed by other bytes is content. Keeps back only the bytes that may
// still begin a delimiter.
Error MultipartParser::scanDelimiter(bool in_content, bool& progressed) {
  const std::string_view in = std::string_view(buffer_).substr(read_);
  const auto emit = [&](std::size_t n) -> Error {
    if (in_content && n > 0) {
      if (auto err = appendContent(in.substr(0, n)); err) return err;
    }
    read_ += n;
    return {};
  };
  std::size_t from = 0;
  while (true) {
    const auto pos = in.find(delimiter_, from);
    if (pos == std::string_view::npos) {
      const std::size_t keep = std::min(in.size(), delimiter_.size() - 1);
      return emit(in.size() - keep);
    }
    const std::size_t after = pos + delimiter_.size();
    if (after == in.size()) return emit(pos);  // the byte after it decides
    const char next = in[after];
    if (next == '-' || next == ' ' || next == '\t' || next == '\r' || next == '\n') {
      if (auto err = emit(pos); err) return err;
      read_ += delimiter_.size();
      boundary_padded_ = false;
      if (in_content) {
        if (auto err = endPart(); err) return err;
      }
      state_ = State::kBoundaryLine;
      progressed = true;
      return {};
    }
    from = pos + 1;
  }
}

Error MultipartParser::startPart(std::string_view header_block) {
  std::vector<std::pair<std::string, std::string>> headers;
  while (!header_block.empty()) {
    const auto eol = header_block.find("\r\n");
    const std::string_view line = header_block.substr(0, eol);
    header_block = eol == std::string_view::npos ? std::string_view() : header_block.substr(eol + 2);
    if (line.find_first_of("\r\n") != std::string_view::npos) {
      return Error("multipart: malformed part header line");
    }
    if (line.front() == ' ' || line.front() == '\t') {  // folded continuation of the last field
      if (headers.empty()) return Error("multipart: malformed part header line");
      headers.back().second += ' ';
      headers.back().second += trim(line);
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return Error("multipart: malformed part header line");
    }
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), isTokenChar)) {
      return Error("multipart: malformed part header line");
    }
    headers.emplace_back(std::string(name), std::string(trim(line.substr(colon + 1))));
  }
  const auto header = [&](std::string_view name) -> const std::string* {
    for (const auto& [key, value] : headers) {
      if (EqualsIgnoreCase(key, name)) return &value;
    }
    return nullptr;
  };

  // A part without a form-data disposition or without a name is read and dropped.
  part_kind_ = PartKind::kSkipped;
  const std::string* disposition_text = header("Content-Disposition");
  if (disposition_text == nullptr) return {};
  auto disposition = ParseMediaType(*disposition_text);
  if (!disposition.ok()) {
    return Error("multipart: malformed Content-Disposition: " + disposition.error().message());
  }
  if (disposition.value().type != "form-data") return {};
  const auto& params = disposition.value().params;
  const auto name = params.find("name");
  if (name == params.end() || name->second.empty()) return {};
  part_name_ = name->second;

  // As Go's ReadForm: an empty filename (a file input left empty) makes the part a value.
  const auto filename = params.find("filename");
  if (filename == params.end() || filename->second.empty()) {
    part_kind_ = PartKind::kValue;
    part_value_.clear();
    return {};
  }
  part_kind_ = PartKind::kFile;
  part_file_ = FormFile{};
  part_file_.field = part_name_;
  part_file_.filename = baseName(filename->second);
  if (const std::string* type = header("Content-Type"); type != nullptr) part_file_.content_type = *type;
  return {};
}

Error MultipartParser::appendContent(std::string_view data) {
  switch (part_kind_) {
    case PartKind::kSkipped:
      return {};
    case PartKind::kValue:
      value_bytes_ += data.size();
      if (value_bytes_ > limits_.max_value_bytes) {
        return Error("multipart: form values larger than " + std::to_string(limits_.max_value_bytes) +
                     " bytes");
      }
      part_value_.append(data);
      return {};
    case PartKind::kFile:
      break;
  }
  part_file_.size += data.size();
  if (file_ == nullptr) {
    if (memory_used_ + part_file_.memory.size() + data.size() <= memory_budget_) {
      part_file_.memory.append(data);
      return {};
    }
    if (auto err = spillToFile(); err) return err;
  }
  if (std::fwrite(data.data(), 1, data.size(), file_) != data.size()) {
    return Error("multipart: write temporary file " + part_file_.temp_path + " failed");
  }
  return {};
}

// Moves the current file part out of memory into a new temporary file: created exclusively,
// owner-only, with a random name.
Error MultipartParser::spillToFile() {
  std::string dir = temp_dir_;
  if (dir.empty()) {
    std::error_code ec;
    dir = std::filesystem::temp_directory_path(ec).string();
    if (ec) return Error("multipart: no temporary directory: " + ec.message());
  }
  Error created;
  std::string path;
  for (int attempt = 0; attempt < kTempFileAttempts; ++attempt) {
    path = (std::filesystem::path(dir) / ("mm-upload-" + randomHex(16))).string();
    created = platform::WriteNewFile(path, "", kTempFileMode);
    if (!created) break;
  }
  if (created) return Error("multipart: create temporary file: " + created.message());
  temp_paths_.push_back(path);
  auto opened = platform::OpenForAppend(path, kTempFileMode);
  if (!opened.ok()) return Error("multipart: open temporary file: " + opened.error().message());
  file_ = opened.value();
  part_file_.temp_path = path;
  const std::string& held = part_file_.memory;
  if (!held.empty() && std::fwrite(held.data(), 1, held.size(), file_) != held.size()) {
    return Error("multipart: write temporary file " + path + " failed");
  }
  std::string().swap(part_file_.memory);
  return {};
}

Error MultipartParser::endPart() {
  switch (part_kind_) {
    case PartKind::kSkipped:
      break;
    case PartKind::kValue:
      form_->values.emplace(std::move(part_name_), std::move(part_value_));
      break;
    case PartKind::kFile:
      if (file_ != nullptr) {
        if (!closeFile()) return Error("multipart: write temporary file " + part_file_.temp_path + " failed");
      } else {
        memory_used_ += part_file_.size;
      }
      form_->files.emplace(part_file_.field, std::move(part_file_));
      break;
  }
  part_kind_ = PartKind::kSkipped;
  part_name_.clear();
  part_value_.clear();
  part_file_ = FormFile{};
  return {};
}

Error MultipartParser::fail(std::string message) {
  closeFile();
  removeFiles();
  state_ = State::kFailed;
  error_ = Error(std::move(message));
  std::string().swap(buffer_);
  read_ = 0;
  form_.reset();
  part_file_ = FormFile{};
  part_value_.clear();
  return error_;
}

bool MultipartParser::closeFile() {
  if (file_ == nullptr) return true;
  const bool failed = std::ferror(file_) != 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  return closed && !failed;
}

void MultipartParser::removeFiles() {
  for (const auto& path : temp_paths_) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  temp_paths_.clear();
}

void RemoveTempFiles(const MultipartForm& form) {
  for (const auto& [field, file] : form.files) {
    if (file.temp_path.empty()) continue;
    std::error_code ec;
    std::filesystem::remove(file.temp_path, ec);
  }
}

}  // namespace mm::web
