// Tests of static file answers over a directory built by each test: canonical-path redirects,
// index pages, paths that try to leave the directory, content types, ranges and conditional
// requests.
#include "web/static_files.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace mm::web {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Mon, 10 Mar 2025 09:39:08 GMT
constexpr std::chrono::sys_seconds kModified{std::chrono::sys_days{std::chrono::March / 10 / 2025} + 9h + 39min + 8s};
// The HTTP-date text of kModified; FormatHttpDate is checked against it in HttpDateTest, and
// header checks compare against it directly.
constexpr char kModifiedText[] = "Mon, 10 Mar 2025 09:39:08 GMT";
// Expected for .txt files and for any content sniffed as text, including empty content.
constexpr char kTextPlain[] = "text/plain; charset=utf-8";

// Each test gets a fresh temporary tree: the served directory is web under the temporary path, and
// secret.txt sits one level above it so that paths trying to leave the directory have a real file
// to reach.
class StaticFilesTest : public ::testing::Test {
 protected:
  // r.txt holds 16 bytes, which is the total after the slash in every Content-Range the range
  // tests expect.
  void SetUp() override {
    root_ = temp_.path() / "web";
    write("index.html", "<html>home</html>");
    write("a.txt", "hello");
    write("r.txt", "0123456789abcdef");
    write("empty.txt", "");
    write("sub/index.html", "<p>sub</p>");
    write("sub/page.html", "<p>page</p>");
    write("indexdir/index.html/nested.txt", "x");  // an "index.html" that is a directory
    // A directory with no index page, so "/empty" redirects to "empty/" while "/empty/" gives 404.
    fs::create_directories(root_ / "empty");
    // Written with test::WriteFile and not write(), so it lies outside root_ and keeps whatever
    // time the write gave it.
    test::WriteFile(temp_.path() / "secret.txt", "outside");
  }

  // The time is set after the content is written, because writing would move the modification time
  // again; every file made this way carries kModified, which keeps Last-Modified and the date
  // conditions predictable.
  void write(const std::string& relative, std::string_view content) {
    test::WriteFile(root_ / relative, content);
    // file_clock::from_sys converts the system-clock time, because last_write_time takes a
    // file_clock time point.
    fs::last_write_time(root_ / relative, std::chrono::file_clock::from_sys(kModified));
  }

  // Builds a request from the method, raw query and headers, runs ServeStatic on root_ with the
  // given path, and hands back whatever it filled in.
  Response serve(const std::string& relative, std::map<std::string, std::string> headers = {},
                 const std::string& method = "GET", const std::string& query = "") {
    Request request;
    request.method = method;
    request.raw_query = query;
    // The std::map is iterated in key order, so headers are added sorted by name, not in the order
    // the caller wrote them.
    for (auto& [name, value] : headers) request.headers.Add(name, value);
    Response response;
    ServeStatic(root_.string(), relative, request, response);
    return response;
  }

  // The test compares this string exactly with response.file->path, so ServeStatic must report
  // root joined with the relative path in this same form.
  std::string pathOf(const std::string& relative) const { return (root_ / relative).string(); }

  test::TempRoot temp_;
  fs::path root_;
};

// Every 404 has the same fixed body, a plain-text type and no file to stream.
void expectNotFound(const Response& response) {
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "404 page not found");
  EXPECT_EQ(response.headers.Get("Content-Type"), kTextPlain);
  EXPECT_FALSE(response.file.has_value());
}

struct PathCase {
  std::string relative;
  std::string query;
  int status;
  std::string target;  // Location for 301, the served file for 200
};

// Redirects give relative Locations with the query appended after "?": "/sub" becomes "sub/",
// "/a.txt/" becomes "../a.txt" and "/index.html" becomes "./". Rows that clean to a path above the
// root, such as "/../web/a.txt", or that hold an encoded slash or a NUL byte, all end in 404
// rather than in a file.
TEST_F(StaticFilesTest, RedirectsIndexPagesAndPathsThatLeaveTheDirectory) {
  const PathCase rows[] = {
      {"/", "", 200, "index.html"},
      {"", "", 200, "index.html"},
      {"/sub/", "", 200, "sub/index.html"},
      {"/sub/page.html", "", 200, "sub/page.html"},
      {"/sub/../a.txt", "", 200, "a.txt"},
      {"/./a.txt", "", 200, "a.txt"},
      {"//a.txt", "", 200, "a.txt"},
      {"/sub/missing/../page.html", "", 200, "sub/page.html"},
      {"/index.html", "", 301, "./"},
      {"/sub/index.html", "v=1", 301, "./?v=1"},
      {"/missing/index.html", "", 301, "./"},
      {"/sub", "", 301, "sub/"},
      {"/sub", "x=1&y=2", 301, "sub/?x=1&y=2"},
      {"/empty", "", 301, "empty/"},
      {"/a.txt/", "", 301, "../a.txt"},
      {"/sub/page.html/", "q", 301, "../page.html?q"},
      {"/empty/", "", 404, ""},
      {"/indexdir/", "", 404, ""},
      {"/missing.txt", "", 404, ""},
      {"/missing/", "", 404, ""},
      {"/a.txt/x", "", 404, ""},
      {"/../secret.txt", "", 404, ""},
      {"/a/../../secret.txt", "", 404, ""},
      {"/sub/../../secret.txt", "", 404, ""},
      {"/../web/a.txt", "", 404, ""},
      {"/a%2f..", "", 404, ""},
      {"/a%2f..%2fsecret.txt", "", 404, ""},
      {std::string("/a.txt\0", 7), "", 404, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("path " + row.relative + " query " + row.query);
    const Response response = serve(row.relative, {}, "GET", row.query);
    EXPECT_EQ(response.status, row.status);
    if (row.status == 404) {
      expectNotFound(response);
    } else if (row.status == 301) {
      EXPECT_EQ(response.headers.Get("Location"), row.target);
      EXPECT_TRUE(response.body.empty());
      EXPECT_FALSE(response.file.has_value());
    } else {
      // A 200 streams the whole file from offset 0, with its length taken from the file on disk.
      ASSERT_TRUE(response.file.has_value());
      EXPECT_EQ(response.file->path, pathOf(row.target));
      EXPECT_EQ(response.file->offset, 0u);
      EXPECT_EQ(response.file->length, fs::file_size(root_ / row.target));
      EXPECT_EQ(response.headers.Get("Content-Length"), std::to_string(response.file->length));
      EXPECT_EQ(response.headers.Get("Accept-Ranges"), "bytes");
      EXPECT_EQ(response.headers.Get("Last-Modified"), kModifiedText);
    }
  }
}

// A root directory that does not exist gives the ordinary 404 answer.
TEST_F(StaticFilesTest, MissingDirectoryGivesNotFound) {
  Response response;
  ServeStatic((temp_.path() / "nothing").string(), "/", Request{.method = "GET"}, response);
  expectNotFound(response);
}

TEST_F(StaticFilesTest, ContentTypeByExtensionElseSniffed) {
  const std::pair<std::string, std::string> by_extension[] = {
      {"page.html", "text/html; charset=utf-8"}, {"page.htm", "text/html; charset=utf-8"},
      {"s.css", "text/css; charset=utf-8"},      {"app.js", "text/javascript; charset=utf-8"},
      {"m.mjs", "text/javascript; charset=utf-8"}, {"d.json", "application/json"},
      {"app.js.map", "application/json"},        {"i.svg", "image/svg+xml"},
      {"p.png", "image/png"},                    {"UPPER.PNG", "image/png"},
      {"j.jpg", "image/jpeg"},                   {"j.jpeg", "image/jpeg"},
      {"g.gif", "image/gif"},                    {"favicon.ico", "image/x-icon"},
      {"w.webp", "image/webp"},                  {"f.woff", "font/woff"},
      {"f.woff2", "font/woff2"},                 {"f.ttf", "font/ttf"},
      {"t.txt", kTextPlain},                     {"m.wasm", "application/wasm"},
      {"x.xml", "text/xml; charset=utf-8"},      {"d.pdf", "application/pdf"},
      {"z.zip", "application/zip"},
  };
  for (const auto& [name, type] : by_extension) {
    SCOPED_TRACE(name);
    write(name, std::string("\0\1binary", 8));  // the extension wins over the content
    EXPECT_EQ(serve("/" + name).headers.Get("Content-Type"), type);
  }
  // Leading whitespace is skipped and tags match in any case. "<p" counts as HTML only when a
  // delimiter follows it, so "<px" stays plain text. Tab, CR and LF keep content as text, while
  // other control bytes or invalid byte sequences make it octet-stream.
  const std::pair<std::string, std::string> sniffed[] = {
      {"  <!DOCTYPE html><title>x</title>", "text/html; charset=utf-8"},
      {"\n<HTML lang=en>", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<px", kTextPlain},
      {"plain\ttext\r\n", kTextPlain},
      {"\xE4\xB8\xAD\xE6\x96\x87", kTextPlain},
      {"", kTextPlain},
      {std::string("\0\1\2", 3), "application/octet-stream"},
      {"ab\x0b", "application/octet-stream"},
      {"ab\xC3\x28", "application/octet-stream"},
      {"\xED\xA0\x80", "application/octet-stream"},  // a UTF-16 surrogate
      {"\xC0\xAF", "application/octet-stream"},      // overlong
  };
  for (const auto& [content, type] : sniffed) {
    SCOPED_TRACE(content);
    write("sniffed", content);
    EXPECT_EQ(serve("/sniffed").headers.Get("Content-Type"), type);
  }
}

// Called directly, without a file or response.
TEST(SniffContentTypeTest, LooksAtTheFirst512BytesOnly) {
  // A sequence cut by the window is still text; the same bytes at the real end are not.
  EXPECT_EQ(SniffContentType(std::string(510, 'a') + "\xE4\xB8"), kTextPlain);
  EXPECT_EQ(SniffContentType("abc\xE4\xB8"), "application/octet-stream");
  // The NUL is at byte 513, past the 512-byte window, so it is never seen.
  EXPECT_EQ(SniffContentType(std::string(512, 'a') + std::string(1, '\0')), kTextPlain);
}

// With an empty content_range and a 416 status, the test expects the malformed-range body instead
// of the failed-to-overlap one.
struct RangeCase {
  std::string range;
  int status;
  std::string content_range;  // empty: no Content-Range header
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// Traced on the 16-byte r.txt: "bytes=-4" is a suffix, giving 16 - 4 = 12 through 15.
// "bytes=5-100" clamps its end to 15, giving length 11. In "bytes=16-,1-1" the part starting at
// the file size is dropped, leaving one single-part answer. "bytes=0-15,0-15" asks for 32 bytes of
// a 16-byte file and gets the plain 200.
TEST_F(StaticFilesTest, ByteRanges) {
  const RangeCase rows[] = {
      {"bytes=0-3", 206, "bytes 0-3/16", 0, 4},
      {"bytes=-4", 206, "bytes 12-15/16", 12, 4},
      {"bytes=10-", 206, "bytes 10-15/16", 10, 6},
      {"bytes=5-100", 206, "bytes 5-15/16", 5, 11},
      {"bytes=-100", 206, "bytes 0-15/16", 0, 16},
      {"bytes= 2 - 3 ", 206, "bytes 2-3/16", 2, 2},
      {"bytes=16-,1-1", 206, "bytes 1-1/16", 1, 1},
      {"bytes=0-15,0-15", 200, "", 0, 16},  // more than the file in all: ignored
      {"bytes=", 200, "", 0, 16},
      {"bytes=16-", 416, "bytes */16"},
      {"bytes=20-30", 416, "bytes */16"},
      {"bytes=-0", 416, "bytes */16"},
      {"bytes=5-2", 416, ""},
      {"bytes=x-1", 416, ""},
      {"bytes=+1-2", 416, ""},
      {"bytes=1", 416, ""},
      {"items=0-1", 416, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.range);
    const Response response = serve("/r.txt", {{"Range", row.range}});
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.headers.Get("Content-Range"), row.content_range);
    if (row.status == 416) {
      EXPECT_FALSE(response.file.has_value());
      EXPECT_EQ(response.body, row.content_range.empty() ? "invalid range\n" : "invalid range: failed to overlap\n");
      continue;
    }
    ASSERT_TRUE(response.file.has_value());
    EXPECT_EQ(response.file->path, pathOf("r.txt"));
    EXPECT_EQ(response.file->offset, row.offset);
    EXPECT_EQ(response.file->length, row.length);
    EXPECT_EQ(response.headers.Get("Content-Length"), std::to_string(row.length));
    EXPECT_EQ(response.headers.Get("Content-Type"), kTextPlain);
  }
}

// Two ranges produce an in-memory body rather than a file. Each part is a boundary line, its
// Content-Range and Content-Type, a blank line, the bytes and CRLF; the final boundary ends with
// "--". The boundary is 60 characters long.
TEST_F(StaticFilesTest, SeveralRangesAsMultipartByteranges) {
  const Response response = serve("/r.txt", {{"Range", "bytes=0-3,8-9"}});
  EXPECT_EQ(response.status, 206);
  const std::string type = response.headers.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_EQ(type.rfind(prefix, 0), 0u) << type;
  const std::string boundary = type.substr(prefix.size());
  EXPECT_EQ(boundary.size(), 60u);
  EXPECT_EQ(response.body, "--" + boundary + "\r\nContent-Range: bytes 0-3/16\r\nContent-Type: " + kTextPlain +
                               "\r\n\r\n0123\r\n--" + boundary + "\r\nContent-Range: bytes 8-9/16\r\n" +
                               "Content-Type: " + kTextPlain + "\r\n\r\n89\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(response.headers.Get("Content-Length"), std::to_string(response.body.size()));
  EXPECT_FALSE(response.file.has_value());

  // HEAD reports the same Content-Length as the GET body but sends no body.
  const Response head = serve("/r.txt", {{"Range", "bytes=0-3,8-9"}}, "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(response.body.size()));
  EXPECT_TRUE(head.body.empty());
}

// 2 << 20 is 2097152 bytes, and the two ranges split it into halves of 1048576. Instead of
// building a multipart body, the answer is a 200 that streams the whole file.
TEST_F(StaticFilesTest, SeveralRangesOfALargeFileGiveTheWholeFile) {
  write("big.bin", std::string(2 << 20, 'b'));
  const Response response = serve("/big.bin", {{"Range", "bytes=0-1048575,1048576-2097151"}});
  EXPECT_EQ(response.status, 200);
  ASSERT_TRUE(response.file.has_value());
  EXPECT_EQ(response.file->length, 2u << 20);
  EXPECT_TRUE(response.body.empty());
}

// HEAD on a single range keeps the 206 headers but has neither a file nor a body. The empty file
// gets a 200 with Content-Length 0 and no file.
TEST_F(StaticFilesTest, HeadAndEmptyFilesCarryNoBody) {
  const Response head = serve("/r.txt", {{"Range", "bytes=0-3"}}, "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.headers.Get("Content-Range"), "bytes 0-3/16");
  EXPECT_EQ(head.headers.Get("Content-Length"), "4");
  EXPECT_FALSE(head.file.has_value());
  EXPECT_TRUE(head.body.empty());

  // A range on an empty file is ignored rather than refused.
  const Response empty = serve("/empty.txt", {{"Range", "bytes=0-1"}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.headers.Get("Content-Length"), "0");
  EXPECT_FALSE(empty.file.has_value());
}

struct ConditionalCase {
  const char* name;
  std::map<std::string, std::string> headers;
  int status;
};

// before and after lie one second on each side of kModified. If-None-Match, when present, replaces
// If-Modified-Since, so the unmatched tag gives 200 despite the matching date. If-Match with "*"
// likewise passes and overrides If-Unmodified-Since. If-Range keeps the 206 only when its date
// equals the file time exactly; a tag there falls back to the full 200.
TEST_F(StaticFilesTest, ConditionalRequests) {
  const std::string before = FormatHttpDate(kModified - 1s);
  const std::string after = FormatHttpDate(kModified + 1s);
  const ConditionalCase rows[] = {
      {"ModifiedSinceSame", {{"If-Modified-Since", kModifiedText}}, 304},
      {"ModifiedSinceLater", {{"If-Modified-Since", after}}, 304},
      {"ModifiedSinceEarlier", {{"If-Modified-Since", before}}, 200},
      {"ModifiedSinceRfc850", {{"If-Modified-Since", "Monday, 10-Mar-25 09:39:08 GMT"}}, 304},
      {"ModifiedSinceAnsiC", {{"If-Modified-Since", "Mon Mar 10 09:39:08 2025"}}, 304},
      {"ModifiedSinceMalformed", {{"If-Modified-Since", "yesterday"}}, 200},
      {"UnmodifiedSinceEarlier", {{"If-Unmodified-Since", before}}, 412},
      {"UnmodifiedSinceSame", {{"If-Unmodified-Since", kModifiedText}}, 200},
      {"NoneMatchStar", {{"If-None-Match", "*"}}, 304},
      {"NoneMatchTagBeatsDate", {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kModifiedText}}, 200},
      {"MatchTag", {{"If-Match", "\"abc\""}}, 412},
      {"MatchStarBeatsDate", {{"If-Match", "\"abc\", *"}, {"If-Unmodified-Since", before}}, 200},
      {"IfRangeSameDate", {{"Range", "bytes=0-1"}, {"If-Range", kModifiedText}}, 206},
      {"IfRangeOtherDate", {{"Range", "bytes=0-1"}, {"If-Range", before}}, 200},
      {"IfRangeTag", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const Response response = serve("/a.txt", row.headers);
    EXPECT_EQ(response.status, row.status);
    EXPECT_EQ(response.headers.Get("Last-Modified"), kModifiedText);
    // 304 and 412 keep Last-Modified but carry no body, no file, no Content-Type and no
    // Content-Length.
    if (row.status == 304 || row.status == 412) {
      EXPECT_FALSE(response.file.has_value());
      EXPECT_TRUE(response.body.empty());
      EXPECT_FALSE(response.headers.Has("Content-Type"));
      EXPECT_FALSE(response.headers.Has("Content-Length"));
    } else {
      EXPECT_TRUE(response.file.has_value());
    }
  }
}

// A file time at the Unix epoch counts as unknown: Last-Modified is left out and If-Modified-Since
// is ignored, so the answer is 200.
TEST_F(StaticFilesTest, FileTimeAtTheEpochIsUnknown) {
  fs::last_write_time(root_ / "a.txt", std::chrono::file_clock::from_sys(std::chrono::sys_seconds{}));
  const Response response = serve("/a.txt", {{"If-Modified-Since", kModifiedText}});
  EXPECT_EQ(response.status, 200);
  EXPECT_FALSE(response.headers.Has("Last-Modified"));
}

// If the locked file can still be read, as it can for a user that permissions do not bind, the
// test skips. The directory gets its owner permissions back on both the skip path and the normal
// path, so the tree can still be emptied afterwards.
TEST_F(StaticFilesTest, UnreadableFilesAndDirectoriesAreForbidden) {
  write("locked.txt", "secret");
  fs::create_directories(root_ / "locked");
  write("locked/index.html", "x");
  fs::permissions(root_ / "locked.txt", fs::perms::none);
  fs::permissions(root_ / "locked", fs::perms::none);
  if (std::ifstream(root_ / "locked.txt").good()) {
    fs::permissions(root_ / "locked", fs::perms::owner_all);
    GTEST_SKIP() << "permissions do not bind this user";
  }
  // These include the redirect form "/locked" and "/locked/index.html/", which would otherwise
  // redirect; inside an unreadable directory they give 403.
  for (const char* path : {"/locked.txt", "/locked/", "/locked/index.html/", "/locked"}) {
    SCOPED_TRACE(path);
    const Response response = serve(path);
    EXPECT_EQ(response.status, 403);
    EXPECT_EQ(response.body, "403 Forbidden\n");
    EXPECT_FALSE(response.file.has_value());
  }
  fs::permissions(root_ / "locked", fs::perms::owner_all);
}

// The two-digit year 25 is read as 2025 and 69 as 1969. The ANSI C form pads a one-digit day with
// a space. Names may be in any case, but the zone must be GMT, and a trailing space, a one-digit
// day in the first form, an impossible date, hour 24, an unknown month or an empty string gives
// nullopt.
TEST(HttpDateTest, FormatsAndParsesTheThreeForms) {
  EXPECT_EQ(FormatHttpDate(kModified), kModifiedText);
  EXPECT_EQ(FormatHttpDate(std::chrono::sys_days{std::chrono::January / 2 / 2006} + 15h + 4min + 5s),
            "Mon, 02 Jan 2006 15:04:05 GMT");
  const std::pair<const char*, std::optional<std::chrono::sys_seconds>> rows[] = {
      {kModifiedText, kModified},
      {"mon, 10 mar 2025 09:39:08 GMT", kModified},
      {"Monday, 10-Mar-25 09:39:08 GMT", kModified},
      {"Monday, 10-Mar-69 09:39:08 GMT", std::chrono::sys_days{std::chrono::March / 10 / 1969} + 9h + 39min + 8s},
      {"Mon Mar 10 09:39:08 2025", kModified},
      {"Sun Mar  2 09:39:08 2025", std::chrono::sys_days{std::chrono::March / 2 / 2025} + 9h + 39min + 8s},
      {"Mon, 10 Mar 2025 09:39:08 UTC", std::nullopt},
      {"Mon, 10 Mar 2025 09:39:08 GMT ", std::nullopt},
      {"Mon, 1 Mar 2025 09:39:08 GMT", std::nullopt},
      {"Mon, 31 Feb 2025 09:39:08 GMT", std::nullopt},
      {"Mon, 10 Mar 2025 24:00:00 GMT", std::nullopt},
      {"Mon, 10 Foo 2025 09:39:08 GMT", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : rows) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ParseHttpDate(text), expected);
  }
}

// The result always starts with a slash and has no trailing slash except for the root. Repeated
// slashes and "." disappear, and ".." stops at the root, so "/../../x" becomes "/x". Names that
// merely begin or end with dots stay as they are.
TEST(CleanRootedPathTest, NeverClimbsAboveTheRoot) {
  const std::pair<const char*, const char*> rows[] = {
      {"", "/"},           {"/", "/"},         {"/a/b/", "/a/b"},       {"//a//b", "/a/b"},
      {"/a/./b", "/a/b"},  {"/a/../b", "/b"},  {"/../../x", "/x"},      {"/a/b/../../..", "/"},
      {"a/b", "/a/b"},     {"/..a/b..", "/..a/b.."},
  };
  for (const auto& [path, clean] : rows) {
    SCOPED_TRACE(path);
    EXPECT_EQ(CleanRootedPath(path), clean);
  }
}

}  // namespace
}  // namespace mm::web
