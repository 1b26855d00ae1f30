// Static file answers modelled on Go's net/http file server (serveFile, serveContent,
// checkPreconditions, parseRange), without directory listings.
#include "web/static_files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

namespace mm::web {
namespace {

namespace fs = std::filesystem;
using std::chrono::sys_seconds;

// Window of leading bytes that SniffContentType examines; serveFile reads at most this many bytes
// from the start of the file, and only when the extension table gives no type.
constexpr std::size_t kSniffBytes = 512;
// Largest multipart/byteranges body built in memory; a larger one is answered with the whole file.
constexpr std::uint64_t kMaxByteRangesBody = 1u << 20;
// Used for the 404 and error bodies, and returned by the sniffer for text.
constexpr char kTextPlain[] = "text/plain; charset=utf-8";

// Indexed by weekday::c_encoding (0 is Sunday) in FormatHttpDate, and matched by name in the first
// and ANSI C date forms.
constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
// Full day names, which only the RFC 850 date form uses.
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
// Index 0 is January, so ParseHttpDate adds 1 to the index DateReader::Name reports before
// building the date.
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};
// Searched in order by ContentTypeByExtension; each extension includes its dot and is compared
// without regard to case, so "LOGO.PNG" finds image/png.
constexpr ExtensionType kExtensionTypes[] = {
    {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},          {".map", "application/json"},
    {".svg", "image/svg+xml"},              {".png", "image/png"},
    {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},                  {".ico", "image/x-icon"},
    {".webp", "image/webp"},                {".woff", "font/woff"},
    {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},  {".wasm", "application/wasm"},
    {".xml", "text/xml; charset=utf-8"},    {".pdf", "application/pdf"},
    {".zip", "application/zip"},
};

// Signatures that mark HTML (upper case matches either case), as Go's sniffer has them.
constexpr std::string_view kHtmlSignatures[] = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",    "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",   "<!--"};

// ASCII-only case mapping without locale; bytes of 0x80 and above pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// The sizes are compared first because std::equal with three iterators reads as many characters of
// b as a has.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Blanks as Go's textproto.TrimString removes them.
std::string_view trimBlanks(std::string_view text) {
  // Space, tab, carriage return and line feed are the only blanks; form feed and other whitespace
  // are kept.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Go's path.Base.
std::string baseName(std::string_view path) {
  // Examples: "" gives ".", "///" gives "/", "/a/b/" gives "b", and "b" gives "b".
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Produces bytes*2 lowercase hex digits, taking up to eight digits from each random_device word,
// lowest nibble first; for 30 bytes that is 60 digits from eight words, the last one contributing
// four.
std::string randomHex(std::size_t bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::random_device device;
  std::string out;
  while (out.size() < bytes * 2) {
    auto word = device();
    for (int i = 0; i < 8 && out.size() < bytes * 2; ++i, word >>= 4) out.push_back(kDigits[word & 0xf]);
  }
  return out;
}

// --- answers --------------------------------------------------------------------------------

void answerNotFound(Response& response) {
  // Unlike answerError, this body has no trailing line break and no nosniff header.
  response.status = 404;
  response.headers.Set("Content-Type", kTextPlain);
  response.body = "404 page not found";
}

// As Go's http.Error: the message and a line break as plain text that browsers must not sniff.
void answerError(Response& response, int status, std::string_view message) {
  response.status = status;
  response.headers.Set("Content-Type", kTextPlain);
  response.headers.Set("X-Content-Type-Options", "nosniff");
  response.body = std::string(message) + "\n";
}

// A file that cannot be reached: missing (or a path through a file) 404, not permitted 403,
// anything else 500.
void answerFileError(Response& response, const std::error_code& ec) {
  // std::error_code compares equal to these std::errc values through its category's equivalence,
  // so both errno-style and system codes are classified.
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    answerNotFound(response);
  } else if (ec == std::errc::permission_denied) {
    answerError(response, 403, "403 Forbidden");
  } else {
    answerError(response, 500, "500 Internal Server Error");
  }
}

// Redirects relative to the request's own path, as Go does, so that the answer stays right
// whatever prefix the route has; the query goes along.
void redirectLocal(Response& response, std::string location, const Request& request) {
  // The query is appended as it arrived. The client resolves a relative Location against the
  // request path, so "docs/" answered to /static/docs leads to /static/docs/.
  if (!request.raw_query.empty()) location += "?" + request.raw_query;
  response.status = 301;
  response.headers.Set("Location", std::move(location));
}

// --- conditional requests -----------------------------------------------------------------

enum class Cond { kNone, kTrue, kFalse };

// One entity tag (W/"x" or "x") at the start of `text`; empty when there is none.
std::string_view scanEntityTag(std::string_view text, std::string_view& rest) {
  // rest is only written when a complete tag is found. For W/"a", "b" the result is W/"a" and rest
  // becomes , "b"; the empty tag "" is accepted, since the size test only requires the opening
  // quote plus one more character.
  text = trimBlanks(text);
  std::size_t start = text.substr(0, 2) == "W/" ? 2 : 0;
  if (text.size() < start + 2 || text[start] != '"') return {};
  for (std::size_t i = start + 1; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '"') {
      rest = text.substr(i + 1);
      return text.substr(0, i + 1);
    }
    // Only etagc bytes may appear inside the quotes: 0x21, 0x23 to 0x7e, and bytes of 0x80 and
    // above.
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80)) return {};
  }
  return {};
}

// True when an entity-tag list holds "*". Files carry no entity tag, so no listed tag matches.
bool listHasStar(std::string_view list) {
  // Each pass skips blanks and commas, then looks at one entry. For "a", * the result is true; for
  // foo, * it is false, because the loop stops at the first entry that is neither "*" nor a
  // well-formed tag.
  while (true) {
    list = trimBlanks(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    std::string_view rest;
    if (scanEntityTag(list, rest).empty()) return false;
    list = rest;
  }
}

// kFalse means the file has not changed since the given date, which leads checkPreconditions to
// 304. A missing, unparseable or unknown time gives kNone, so the header is then ignored.
Cond checkIfModifiedSince(const Request& request, std::optional<sys_seconds> modified) {
  const std::string value = request.headers.Get("If-Modified-Since");
  if (value.empty() || !modified) return Cond::kNone;
  const auto since = ParseHttpDate(value);
  if (!since) return Cond::kNone;
  return *modified <= *since ? Cond::kFalse : Cond::kTrue;
}

// The opposite sense of If-Modified-Since: kFalse (changed after the date) leads to 412.
Cond checkIfUnmodifiedSince(const Request& request, std::optional<sys_seconds> modified) {
  const std::string value = request.headers.Get("If-Unmodified-Since");
  if (value.empty() || !modified) return Cond::kNone;
  const auto since = ParseHttpDate(value);
  if (!since) return Cond::kNone;
  return *modified <= *since ? Cond::kTrue : Cond::kFalse;
}

// A tag in If-Range always fails, and so does any date when the file time is unknown. A date must
// equal Last-Modified to the second; an unparseable value also fails, which drops the Range and
// sends the whole file.
Cond checkIfRange(const Request& request, std::optional<sys_seconds> modified) {
  const std::string value = request.headers.Get("If-Range");
  if (value.empty()) return Cond::kNone;
  std::string_view rest;
  if (!scanEntityTag(value, rest).empty()) return Cond::kFalse;  // no entity tag to match
  if (!modified) return Cond::kFalse;
  const auto date = ParseHttpDate(value);
  return date && *date == *modified ? Cond::kTrue : Cond::kFalse;
}

// RFC 7232 section 6, in Go's order. Returns true when the answer is complete (412 or 304);
// else `range` is the Range header still to honour (empty when If-Range voids it).
bool checkPreconditions(const Request& request, std::optional<sys_seconds> modified, Response& response,
                        std::string& range) {
  // A non-empty If-Match is true only for "*"; because files have no tag, any tag list makes it
  // false. If-Unmodified-Since is consulted only when If-Match is absent.
  Cond match = Cond::kNone;
  if (const std::string if_match = request.headers.Get("If-Match"); !if_match.empty()) {
    match = listHasStar(if_match) ? Cond::kTrue : Cond::kFalse;
  }
  if (match == Cond::kNone) match = checkIfUnmodifiedSince(request, modified);
  if (match == Cond::kFalse) {
    // The 412 carries no body; Last-Modified has already been set by serveFile, but Content-Type
    // has not.
    response.status = 412;
    return true;
  }
  Cond none_match = Cond::kNone;
  if (const std::string if_none = request.headers.Get("If-None-Match"); !if_none.empty()) {
    // "*" in If-None-Match means not modified, giving 304. A tag list without "*" counts as true,
    // which also stops If-Modified-Since from being consulted, because that header only applies
    // when If-None-Match is absent.
    none_match = listHasStar(if_none) ? Cond::kFalse : Cond::kTrue;
  }
  if (none_match == Cond::kFalse ||
      (none_match == Cond::kNone && checkIfModifiedSince(request, modified) == Cond::kFalse)) {
    response.status = 304;
    return true;
  }
  // Read only after both 412 and 304 have been ruled out; a failing If-Range empties it, so the
  // full file is answered.
  range = request.headers.Get("Range");
  if (!range.empty() && checkIfRange(request, modified) == Cond::kFalse) range.clear();
  return false;
}

// --- byte ranges -------------------------------------------------------------------------------

struct ByteRange {
  // Offset of the first byte, and the number of bytes to send from there.
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeParse { kOk, kInvalid, kNoOverlap };

// The whole text must be decimal digits: from_chars rejects a sign for an unsigned type, stray
// trailing characters fail the end test, and a value too large for 64 bits fails with
// result_out_of_range.
bool parseNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// A Range header against a representation of `size` bytes (RFC 7233). Ranges starting at or
// beyond the end are dropped; when nothing is left the set is unsatisfiable. A zero-length
// suffix ("-0") selects nothing and counts as unsatisfiable too.
RangeParse parseRanges(std::string_view header, std::uint64_t size, std::vector<ByteRange>& ranges) {
  constexpr std::string_view kUnit = "bytes=";
  if (header.substr(0, kUnit.size()) != kUnit) return RangeParse::kInvalid;
  std::string_view rest = header.substr(kUnit.size());
  bool no_overlap = false;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = trimBlanks(rest.substr(0, comma));
    if (!item.empty()) {
      const auto dash = item.find('-');
      // An item without "-" makes the whole header invalid, even after earlier good items.
      if (dash == std::string_view::npos) return RangeParse::kInvalid;
      const std::string_view first = trimBlanks(item.substr(0, dash));
      const std::string_view last = trimBlanks(item.substr(dash + 1));
      std::uint64_t a = 0;
      std::uint64_t b = 0;
      if (first.empty()) {
        if (!parseNumber(last, b)) return RangeParse::kInvalid;
        if (b == 0) {
          no_overlap = true;
        } else {
          // A suffix longer than the file selects all of it: "-5000" on 1000 bytes gives {0,1000}.
          b = std::min(b, size);
          ranges.push_back({size - b, b});
        }
      } else {
        if (!parseNumber(first, a)) return RangeParse::kInvalid;
        // The start is tested before the end, so "2000-1" on a 1000-byte file is treated as
        // non-overlapping rather than invalid. Parsing goes on, so "bytes=2000-,0-9" still yields
        // one range.
        if (a >= size) {
          no_overlap = true;
        } else if (last.empty()) {
          ranges.push_back({a, size - a});
        } else {
          // An end before its start, such as "5-3", is invalid.
          if (!parseNumber(last, b) || a > b) return RangeParse::kInvalid;
          b = std::min(b, size - 1);
          ranges.push_back({a, b - a + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Unsatisfiable only when nothing at all overlaps; dropped items are ignored as long as one
  // range survives.
  if (no_overlap && ranges.empty()) return RangeParse::kNoOverlap;
  return RangeParse::kOk;
}

// The end is inclusive: {0,500} of 1000 bytes gives "bytes 0-499/1000".
std::string contentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" + std::to_string(range.start + range.length - 1) +
         "/" + std::to_string(size);
}

// --- the file answer ---------------------------------------------------------------------------

std::ifstream openFile(const fs::path& path, std::error_code& ec) {
  // errno is cleared so that a stale value is not reported; where the open fails without setting
  // errno, EIO stands in, so that answerFileError gives 500.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) ec = std::error_code(errno != 0 ? errno : EIO, std::generic_category());
  return in;
}

// The answer for the regular file `path`; `index` tells that it stands for its directory (an
// index page that cannot be opened makes the directory a 404, as no listing is ever shown).
void serveFile(const fs::path& path, bool index, const Request& request, Response& response) {
  std::error_code ec;
  // Size and time are read before the open, so a path that vanished or was refused maps to 404 or
  // 403 through answerFileError.
  const std::uint64_t size = fs::file_size(path, ec);
  if (ec) return answerFileError(response, ec);
  const auto written = fs::last_write_time(path, ec);
  if (ec) return answerFileError(response, ec);
  std::ifstream in = openFile(path, ec);
  // For an index page, any open failure makes the directory a 404 instead of a 403 or 500.
  if (ec) return index ? answerNotFound(response) : answerFileError(response, ec);

  // The epoch stands for an unknown time, as in Go.
  std::optional<sys_seconds> modified =
      std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(written));
  // Clearing modified suppresses Last-Modified and makes every date precondition return kNone.
  if (modified->time_since_epoch().count() == 0) modified.reset();
  if (modified) response.headers.Set("Last-Modified", FormatHttpDate(*modified));

  std::string range_header;
  // On 412 or 304 the answer is complete with no body and no Content-Type.
  if (checkPreconditions(request, modified, response, range_header)) return;

  // The extension decides first; the file content is read only when the table has no entry.
  std::string type = ContentTypeByExtension(path.filename().string());
  if (type.empty()) {
    // gcount trims the buffer for files shorter than 512 bytes. clear() resets eof/fail, because
    // the later seekg and read calls for multipart bodies would do nothing on a failed stream.
    std::string head(kSniffBytes, '\0');
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(static_cast<std::size_t>(in.gcount()));
    in.clear();
    type = SniffContentType(head);
  }
  response.headers.Set("Content-Type", type);

  std::vector<ByteRange> ranges;
  if (!range_header.empty()) {
    switch (parseRanges(range_header, size, ranges)) {
      case RangeParse::kOk:
        break;
      case RangeParse::kNoOverlap:
        // Some clients send a range with every request: an empty file is simply sent whole.
        if (size == 0) break;
        response.headers.Set("Content-Range", "bytes */" + std::to_string(size));
        return answerError(response, 416, "invalid range: failed to overlap");
      case RangeParse::kInvalid:
        // A malformed header gets 416 without Content-Range.
        return answerError(response, 416, "invalid range");
    }
  }
  std::uint64_t total = 0;
  for (const auto& range : ranges) total += range.length;
  // Example: "bytes=0-999,0-999" on a 1000-byte file totals 2000, so the file is sent whole, as if
  // no Range had been given.
  if (total > size) ranges.clear();  // overlapping ranges asking for more than the file: ignored

  // HEAD follows the same path and gets the same headers, but the body is never filled.
  const bool head_only = request.method == "HEAD";
  std::uint64_t send_offset = 0;
  std::uint64_t send_size = size;
  if (ranges.size() == 1) {
    // A single range is a plain 206 whose body is the selected region of the file.
    response.status = 206;
    response.headers.Set("Content-Range", contentRange(ranges[0], size));
    send_offset = ranges[0].start;
    send_size = ranges[0].length;
  } else if (ranges.size() > 1) {
    // 30 random bytes give a 60-digit boundary for this answer.
    const std::string boundary = randomHex(30);
    std::vector<std::string> part_heads;
    std::uint64_t body_size = 0;
    for (const auto& range : ranges) {
      // Every part head but the first starts with CRLF, which ends the data of the part before it.
      // The body is: --b CRLF headers CRLF CRLF data, then CRLF --b ..., and finally CRLF --b--
      // CRLF.
      part_heads.push_back((part_heads.empty() ? "" : "\r\n") + std::string("--") + boundary +
                           "\r\nContent-Range: " + contentRange(range, size) + "\r\nContent-Type: " +
                           type + "\r\n\r\n");
      // The size is summed from the actual head strings and range lengths, so Content-Length is
      // known before any file data is read, and it is also right for HEAD.
      body_size += part_heads.back().size() + range.length;
    }
    const std::string tail = "\r\n--" + boundary + "--\r\n";
    body_size += tail.size();
    // Above 1 MiB this block falls through with send_offset 0 and send_size equal to size, so the
    // whole file goes out without the 206 status.
    if (body_size <= kMaxByteRangesBody) {
      std::string body;
      if (!head_only) {
        body.reserve(static_cast<std::size_t>(body_size));
        for (std::size_t i = 0; i < ranges.size(); ++i) {
          body += part_heads[i];
          const std::size_t at = body.size();
          body.resize(at + static_cast<std::size_t>(ranges[i].length));
          // Each part seeks to an absolute offset, so ranges in any order or overlapping each
          // other are read correctly.
          in.seekg(static_cast<std::streamoff>(ranges[i].start));
          in.read(body.data() + at, static_cast<std::streamsize>(ranges[i].length));
          // A short read, for example when the file shrank after file_size, turns the answer into
          // a 500.
          if (static_cast<std::uint64_t>(in.gcount()) != ranges[i].length) {
            return answerError(response, 500, "500 Internal Server Error");
          }
        }
        body += tail;
      }
      response.status = 206;
      // This replaces the file's type, which now appears only inside each part's head.
      response.headers.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
      response.headers.Set("Accept-Ranges", "bytes");
      response.headers.Set("Content-Length", std::to_string(body_size));
      response.body = std::move(body);
      return;
    }
  }
  response.headers.Set("Accept-Ranges", "bytes");
  response.headers.Set("Content-Length", std::to_string(send_size));
  // Content-Length is still sent for HEAD and empty files, but no FileBody is attached.
  if (head_only || send_size == 0) return;
  // The server streams this region by path; the ifstream used for sniffing closes when the
  // function returns.
  response.file = FileBody{path.string(), send_offset, send_size};
}

// Names that this system's file API would read as more than plain path elements (a drive,
// a second separator) are refused where the separator is not "/".
bool portableName(std::string_view name) {
  // Where the separator is "/" every name passes; elsewhere ":" and "\" are refused, since
  // CleanRootedPath splits only on "/" and would leave, e.g., "/c:/x" or "/a\b" inside an element.
  if constexpr (fs::path::preferred_separator == '/') return true;
  return name.find_first_of(":\\") == std::string_view::npos;
}

// --- dates ---------------------------------------------------------------------------------------

class DateReader {
 public:
  // Reads from the front of the text. Name, Literal and Skip advance only on a match, while Number
  // drops the digits it read even when there are too few; ParseHttpDate uses a new reader for each
  // form, so partial reads do not carry over.
  explicit DateReader(std::string_view text) : text_(text) {}
  bool Done() const { return text_.empty(); }
  void Skip(char c) {
    if (!text_.empty() && text_.front() == c) text_.remove_prefix(1);
  }
  // An exact, case-sensitive match.
  bool Literal(std::string_view literal) {
    if (text_.substr(0, literal.size()) != literal) return false;
    text_.remove_prefix(literal.size());
    return true;
  }
  template <std::size_t N>
  bool Name(const std::array<std::string_view, N>& names, int& index) {
    for (std::size_t i = 0; i < N; ++i) {
      if (text_.size() >= names[i].size() && equalsIgnoreCase(text_.substr(0, names[i].size()), names[i])) {
        text_.remove_prefix(names[i].size());
        index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Between `min_digits` and `max_digits` digits.
  bool Number(std::size_t min_digits, std::size_t max_digits, int& value) {
    // Stops at max_digits or at the first non-digit. With at most four digits, value cannot
    // overflow int.
    std::size_t n = 0;
    value = 0;
    while (n < max_digits && n < text_.size() && text_[n] >= '0' && text_[n] <= '9') {
      value = value * 10 + (text_[n] - '0');
      ++n;
    }
    text_.remove_prefix(n);
    return n >= min_digits;
  }
  bool Clock(int& hour, int& minute, int& second) {
    // Each field must be exactly two digits, as in "08:49:37".
    return Number(2, 2, hour) && Literal(":") && Number(2, 2, minute) && Literal(":") && Number(2, 2, second);
  }

 private:
  std::string_view text_;
};

// year_month_day::ok rejects month 0 or 13 and days such as February 30; the time fields are
// checked by hand, so second 60 is refused. No field can be negative, because Number reads only
// digits.
std::optional<sys_seconds> makeTime(int year, int month, int day, int hour, int minute, int second) {
  using namespace std::chrono;
  const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  // Plain UTC arithmetic without leap seconds.
  return sys_days(date) + hours(hour) + minutes(minute) + seconds(second);
}

}  // namespace

// Example: "a/./b/../../../c//d/" becomes "/c/d". The element views point into the argument and
// are copied into out before it goes away.
std::string CleanRootedPath(std::string_view path) {
  std::vector<std::string_view> elements;
  while (!path.empty()) {
    const auto slash = path.find('/');
    const std::string_view element = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // ".." at the top is dropped, so the result never climbs above "/".
      if (!elements.empty()) elements.pop_back();
      continue;
    }
    elements.push_back(element);
  }
  std::string out;
  for (const auto element : elements) {
    out += '/';
    out += element;
  }
  // A path with no remaining elements, including "" and "/..", becomes "/".
  return out.empty() ? "/" : out;
}

std::string ContentTypeByExtension(std::string_view name) {
  // Directories are stripped at either separator, so a dot in a directory name, as in
  // "a.b/readme", does not yield an extension.
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // The extension runs from the last dot, so "x.tar.gz" looks up ".gz", and a bare ".html" matches
  // ".html".
  const std::string_view extension = name.substr(dot);
  for (const auto& entry : kExtensionTypes) {
    if (equalsIgnoreCase(entry.extension, extension)) return std::string(entry.type);
  }
  return {};
}

// The HTML check looks only after leading whitespace, while the text check walks every byte of the
// head, whitespace included.
std::string SniffContentType(std::string_view head) {
  head = head.substr(0, kSniffBytes);
  std::string_view text = head;
  while (!text.empty() && (text.front() == '\t' || text.front() == '\n' || text.front() == '\x0c' ||
                           text.front() == '\r' || text.front() == ' ')) {
    text.remove_prefix(1);
  }
  for (const auto signature : kHtmlSignatures) {
    // One byte beyond the signature is needed to test how the tag ends, so "<p" as the very last
    // bytes is not HTML.
    if (text.size() < signature.size() + 1) continue;
    bool match = true;
    for (std::size_t i = 0; i < signature.size() && match; ++i) {
      // Upper-case letters in a signature are compared with the upper-cased input, so "<html>"
      // matches "<HTML"; other characters, as in "<!--", must be equal.
      match = (signature[i] >= 'A' && signature[i] <= 'Z') ? upper(text[i]) == signature[i]
                                                             : text[i] == signature[i];
    }
    // The tag must end there: "<b>" is HTML, "<bx" is not.
    if (match && (text[signature.size()] == ' ' || text[signature.size()] == '>')) {
      return "text/html; charset=utf-8";
    }
  }

  // Text: valid UTF-8 (a sequence cut by the 512-byte window still counts) and no control bytes
  // other than tab, line feed, form feed, carriage return and escape.
  const bool cut = head.size() == kSniffBytes;
  // Advances one byte for ASCII and by the full sequence length for a multi-byte sequence.
  for (std::size_t i = 0; i < head.size();) {
    const auto c = static_cast<unsigned char>(head[i]);
    if (c < 0x80) {
      if ((c <= 0x08) || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f)) {
        return "application/octet-stream";
      }
      ++i;
      continue;
    }
    std::size_t length = 0;
    unsigned low = 0x80;
    unsigned high = 0xbf;
    // Lead bytes 0x80 to 0xc1 (continuation bytes, or leads that would only encode overlong
    // two-byte forms) and 0xf5 and above are binary.
    if (c >= 0xc2 && c <= 0xdf) {
      length = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      length = 3;
      if (c == 0xe0) low = 0xa0;   // no overlong forms
      if (c == 0xed) high = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      length = 4;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;  // nothing above U+10FFFF
    } else {
      return "application/octet-stream";
    }
    for (std::size_t k = 1; k < length; ++k) {
      // A sequence that runs past the end counts as text only when the head fills the whole
      // window: 511 ASCII bytes followed by 0xe2 are text, while a 3-byte file ending in 0xe2 is
      // binary.
      if (i + k >= head.size()) return cut ? kTextPlain : "application/octet-stream";
      const auto next = static_cast<unsigned char>(head[i + k]);
      // Only the first continuation byte uses the narrowed range: E0 80 80 is refused as overlong,
      // while E0 A0 80 is accepted.
      const unsigned min = k == 1 ? low : 0x80;
      const unsigned max = k == 1 ? high : 0xbf;
      if (next < min || next > max) return "application/octet-stream";
    }
    i += length;
  }
  return kTextPlain;
}

// Example: the epoch formats as "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHttpDate(sys_seconds time) {
  using namespace std::chrono;
  // floor, not a plain cast, keeps the time of day non-negative for moments before the epoch.
  const auto days = floor<std::chrono::days>(time);
  const year_month_day date{days};
  const hh_mm_ss clock{time - days};
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02u %s %04d %02d:%02d:%02d GMT",
                kShortDays[weekday(days).c_encoding()].data(), static_cast<unsigned>(date.day()),
                kMonths[static_cast<unsigned>(date.month()) - 1].data(), static_cast<int>(date.year()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

// Tries the three forms in order and takes the first that consumes the whole text. The weekday is
// read for each form but not compared with the date.
std::optional<sys_seconds> ParseHttpDate(std::string_view text) {
  int weekday = 0;
  int day = 0;
  int month = 0;
  int year = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
  {
    // "Mon, 02 Jan 2006 15:04:05 GMT"
    DateReader in(text);
    // Day and month names may be in any case; ", ", " GMT" and the digit counts must match
    // exactly.
    if (in.Name(kShortDays, weekday) && in.Literal(", ") && in.Number(2, 2, day) && in.Literal(" ") &&
        in.Name(kMonths, month) && in.Literal(" ") && in.Number(4, 4, year) && in.Literal(" ") &&
        in.Clock(hour, minute, second) && in.Literal(" GMT") && in.Done()) {
      return makeTime(year, month + 1, day, hour, minute, second);
    }
  }
  {
    // "Monday, 02-Jan-06 15:04:05 GMT": two-digit years from 69 on are 19xx, as in Go.
    DateReader in(text);
    if (in.Name(kLongDays, weekday) && in.Literal(", ") && in.Number(2, 2, day) && in.Literal("-") &&
        in.Name(kMonths, month) && in.Literal("-") && in.Number(2, 2, year) && in.Literal(" ") &&
        in.Clock(hour, minute, second) && in.Literal(" GMT") && in.Done()) {
      // Example: "06-Nov-94" gives 1994, and "06-Nov-05" gives 2005.
      return makeTime(year + (year >= 69 ? 1900 : 2000), month + 1, day, hour, minute, second);
    }
  }
  {
    // "Mon Jan  2 15:04:05 2006"
    DateReader in(text);
    // Skip removes one optional pad space, so both "Jan  2" and "Jan 2" parse, as does a two-digit
    // day such as "Jan 12".
    if (in.Name(kShortDays, weekday) && in.Literal(" ") && in.Name(kMonths, month) && in.Literal(" ") &&
        (in.Skip(' '), in.Number(1, 2, day)) && in.Literal(" ") &&
        in.Clock(hour, minute, second) && in.Literal(" ") && in.Number(4, 4, year) && in.Done()) {
      return makeTime(year, month + 1, day, hour, minute, second);
    }
  }
  return std::nullopt;
}

// The order matters: the index.html redirect is decided on the raw path before the file system is
// consulted, then the path is cleaned and checked, the file type is read, directories must be
// readable, non-canonical paths are redirected, and only then is a file or index page served.
void ServeStatic(const std::string& root, const std::string& relative, const Request& request,
                 Response& response) {
  std::string url = relative;
  // An empty path becomes "/", so url.back() below always has a character to read.
  if (url.empty() || url.front() != '/') url.insert(url.begin(), '/');

  // ".../index.html" is served as its directory, by a redirect to "./".
  constexpr std::string_view kIndexSuffix = "/index.html";
  // Example: "/docs/index.html" answers 301 to "./", which the client resolves to "/docs/"; this
  // happens even when no such file exists.
  if (url.size() >= kIndexSuffix.size() && url.compare(url.size() - kIndexSuffix.size(), kIndexSuffix.size(), kIndexSuffix) == 0) {
    return redirectLocal(response, "./", request);
  }
  // A NUL byte cannot be part of a file-system path, so such a path is a 404.
  if (url.find('\0') != std::string::npos) return answerNotFound(response);
  const std::string name = CleanRootedPath(url);
  if (!portableName(name)) return answerNotFound(response);
  fs::path full(root);
  // The cleaned name contains no ".." and has its leading "/" removed before joining, so appending
  // it stays below root instead of replacing it.
  if (name != "/") full /= fs::path(name.substr(1));

  std::error_code ec;
  const fs::file_status status = fs::status(full, ec);
  // Tested before ec, so that a missing path is always a plain 404, whatever ec holds.
  if (status.type() == fs::file_type::not_found) return answerNotFound(response);
  if (ec) return answerFileError(response, ec);
  const bool directory = fs::is_directory(status);
  if (directory) {
    // Opening an iterator is what detects an unreadable directory; permission_denied then becomes
    // a 403 through answerFileError.
    fs::directory_iterator probe(full, ec);  // an unreadable directory is refused, as Go's open is
    if (ec) return answerFileError(response, ec);
  } else if (!fs::is_regular_file(status)) {
    return answerNotFound(response);  // devices, pipes and sockets are never served
  }

  // Canonical paths: a directory ends in "/", a file does not.
  if (directory && url.back() != '/') return redirectLocal(response, baseName(url) + "/", request);
  if (!directory && url.back() == '/') return redirectLocal(response, "../" + baseName(url), request);

  if (!directory) return serveFile(full, false, request, response);
  const fs::path index = full / "index.html";
  // Without a regular index.html the directory is a 404, since no listing is built.
  if (!fs::is_regular_file(fs::status(index, ec))) return answerNotFound(response);
  serveFile(index, true, request, response);
}

}  // namespace mm::web
