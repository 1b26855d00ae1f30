// The request log: one line per answered request on standard output, in the layout of gin's
// default logger. Pure formatting, so that the line can be tested without a server.
#pragma once

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>

#include "web/http_types.hpp"

namespace mm::web {

struct RequestLogRecord {
  std::tm local_time{};  // when the answer was complete, local time
  int status = 0;
  std::chrono::nanoseconds latency{0};
  std::string client_ip;
  std::string method;
  std::string path;       // decoded
  std::string raw_query;  // as sent, without "?"
};

// "[GIN] 2025/03/10 - 09:39:08 | 200 |    1.234567ms |       127.0.0.1 | GET      \"/p?x=1\"\n".
// The value of every "token" query parameter is printed as "***"; the path is quoted with
// control characters and invalid UTF-8 escaped, so that a request cannot forge log lines.
std::string FormatRequestLog(const RequestLogRecord& record);

// The caller's address: the first entry of X-Forwarded-For, else X-Real-IP, when that header
// holds only IP addresses (every proxy is trusted); otherwise the peer's address.
std::string ClientIp(const Headers& headers, std::string_view remote_address);

// `raw_query` with the value of every parameter named "token" replaced by "***".
std::string MaskTokens(std::string_view raw_query);

// A duration in Go's notation: "0s", "850ns", "12.5µs", "1.234567ms", "2.5s", "1m30s".
std::string FormatLatency(std::chrono::nanoseconds latency);

// True for an IPv4 address in dotted decimal or an IPv6 address in text form (no zone).
bool IsIpAddress(std::string_view text);

}  // namespace mm::web
