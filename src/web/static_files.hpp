// Static file serving over a directory, answering as Go's http.FileServer does for a directory
// whose listings are switched off: index pages, canonical-path redirects, content types, byte
// ranges and conditional requests.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "web/http_types.hpp"

namespace mm::web {

// Answers GET/HEAD for `relative` (the catch-all "filepath", decoded, beginning with "/")
// from the directory `root` as Go's http.FileServer does over a directory without listings.
// The body of a file answer is a FileBody region that the server streams; a HEAD answer carries
// the same headers (Content-Length included) and no body. Several ranges are answered as
// multipart/byteranges built in memory when that body stays within 1 MiB, else with the whole
// file (200).
void ServeStatic(const std::string& root, const std::string& relative, const Request& request,
                 Response& response);

// `path` cleaned lexically as a rooted path: "." and empty elements dropped, ".." removing the
// element before it and never climbing above "/"; no trailing "/" except for "/" itself.
std::string CleanRootedPath(std::string_view path);

// The content type for the extension of `name` (case-insensitive), or empty text when the table
// has none.
std::string ContentTypeByExtension(std::string_view name);

// The content type of data that begins with `head` (at most the first 512 bytes): HTML,
// UTF-8 text, or application/octet-stream.
std::string SniffContentType(std::string_view head);

// HTTP dates: written as "Mon, 02 Jan 2006 15:04:05 GMT"; read in that form, the RFC 850 form
// ("Monday, 02-Jan-06 15:04:05 GMT") and the ANSI C form ("Mon Jan  2 15:04:05 2006").
std::string FormatHttpDate(std::chrono::sys_seconds time);
std::optional<std::chrono::sys_seconds> ParseHttpDate(std::string_view text);

}  // namespace mm::web
