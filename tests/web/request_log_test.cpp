// The request log line: layout, client address, hidden tokens, latency notation, quoting.
#include <gtest/gtest.h>

#include "web/request_log.hpp"

namespace mm::web {
namespace {

using std::chrono::nanoseconds;

// tm_mon is zero-based, so 2 prints as month 03; the latency of 1234567 ns prints as 1.234567ms.
RequestLogRecord sampleRecord() {
  RequestLogRecord record;
  record.local_time.tm_year = 2025 - 1900;
  record.local_time.tm_mon = 2;
  record.local_time.tm_mday = 10;
  record.local_time.tm_hour = 9;
  record.local_time.tm_min = 39;
  record.local_time.tm_sec = 8;
  record.status = 200;
  record.latency = nanoseconds(1'234'567);
  record.client_ip = "127.0.0.1";
  record.method = "GET";
  record.path = "/path";
  record.raw_query = "x=1";
  return record;
}

// Columns are padded: latency right-aligned to 13 characters, client address right-aligned to 15,
// method left-aligned to 8 plus a space, then the quoted path with "?query" only when a query
// exists.
TEST(FormatRequestLogTest, GinLayout) {
  EXPECT_EQ(FormatRequestLog(sampleRecord()),
            "[GIN] 2025/03/10 - 09:39:08 | 200 |    1.234567ms |       127.0.0.1 | GET      \"/path?x=1\"\n");

  RequestLogRecord record = sampleRecord();
  record.status = 404;
  record.latency = nanoseconds(12'500);
  record.method = "OPTIONS";
  record.client_ip = "2001:db8::1";
  record.raw_query.clear();
  // Widths count characters, not bytes: "12.5µs" is six wide.
  EXPECT_EQ(FormatRequestLog(record),
            "[GIN] 2025/03/10 - 09:39:08 | 404 |        12.5\xC2\xB5s |     2001:db8::1 | OPTIONS  \"/path\"\n");

  // Beyond a minute the latency is cut to whole seconds.
  record.latency = std::chrono::seconds(61) + std::chrono::milliseconds(500);
  // 61.5 seconds prints as 1m1s: the half second is dropped and the text is still right-aligned to
  // 13.
  EXPECT_NE(FormatRequestLog(record).find("|          1m1s |"), std::string::npos);
}

TEST(FormatRequestLogTest, NeverPrintsATokenAndCannotBreakTheLine) {
  RequestLogRecord record = sampleRecord();
  // The path carries a newline, quotes and a backslash, each of which could forge or split a log
  // line if printed raw.
  record.path = "/websocket/log/x\n[GIN] forged \"q\"\\";
  record.raw_query = "token=secret&a=1";
  const std::string line = FormatRequestLog(record);
  EXPECT_EQ(line.find("secret"), std::string::npos);
  // Inside the quotes a newline becomes \n, quote and backslash gain a backslash, and the token
  // value becomes *** while other parameters stay.
  EXPECT_NE(line.find(R"("/websocket/log/x\n[GIN] forged \"q\"\\?token=***&a=1")"), std::string::npos) << line;
  // The only newline is the one that ends the line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);

  record.path = std::string("/a\x01\x7f\xff\xC2\x85\xE4\xB8\xAD", 10);
  record.raw_query.clear();
  EXPECT_NE(FormatRequestLog(record).find(R"("/a\x01\x7f\xff\u0085)" "\xE4\xB8\xAD\""), std::string::npos);
}

TEST(MaskTokensTest, ReplacesEveryTokenValue) {
  struct Row {
    const char* query;
    const char* masked;
  };
  // Only a parameter named exactly "token" in lowercase is masked, including empty values and
  // repeats; percent-encoded names, other cases, longer names, a bare name without "=" and "token"
  // inside a value stay as they are, and empty segments between ampersands survive.
  const Row rows[] = {
      {"token=abc", "token=***"},
      {"a=1&token=abc&b=2", "a=1&token=***&b=2"},
      {"token=a&token=b", "token=***&token=***"},
      {"%74oken=abc", "%74oken=***"},
      {"token", "token"},
      {"token=", "token=***"},
      {"tokens=abc&Token=abc", "tokens=abc&Token=abc"},
      {"a=token%3Dx", "a=token%3Dx"},
      {"&&token=x&", "&&token=***&"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.query);
    EXPECT_EQ(MaskTokens(row.query), row.masked);
  }
}

TEST(ClientIpTest, ForwardingHeadersFirstWhenTheyHoldAddresses) {
  struct Row {
    const char* forwarded_for;  // nullptr: absent
    const char* real_ip;
    const char* expected;
  };
  const Row rows[] = {
      {nullptr, nullptr, "10.0.0.9"},
      {"203.0.113.7", nullptr, "203.0.113.7"},
      {" 203.0.113.7 , 10.1.1.1,10.2.2.2", nullptr, "203.0.113.7"},
      {"2001:db8::7, 10.1.1.1", "198.51.100.1", "2001:db8::7"},
      {"evil\r\n, 10.1.1.1", "198.51.100.1", "198.51.100.1"},
      {"203.0.113.7, unknown", nullptr, "10.0.0.9"},
      {"", "198.51.100.1", "198.51.100.1"},
      {nullptr, "not an address", "10.0.0.9"},
      {"1.2.3.04", nullptr, "10.0.0.9"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    Headers headers;
    if (row.forwarded_for != nullptr) headers.Add("X-Forwarded-For", row.forwarded_for);
    if (row.real_ip != nullptr) headers.Add("x-real-ip", row.real_ip);
    EXPECT_EQ(ClientIp(headers, "10.0.0.9"), row.expected);
  }
}

TEST(IsIpAddressTest, TextForms) {
  // Good forms include IPv4 inside IPv6; leading zeros, a trailing space, zone suffixes, more than
  // one "::", more than eight groups and groups over four hex digits are rejected.
  for (const char* good : {"0.0.0.0", "255.255.255.255", "::", "::1", "1::", "2001:db8::1",
                           "::ffff:1.2.3.4", "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:1.2.3.4", "fe80::1:2"}) {
    EXPECT_TRUE(IsIpAddress(good)) << good;
  }
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "a.b.c.d",
                          ":::", "1:::2", "1::2::3", "1:2:3:4:5:6:7:8:9", "12345::", "fe80::1%eth0",
                          "1:2:3:4:5:6:7:8::", ":1::2", "1:"}) {
    EXPECT_FALSE(IsIpAddress(bad)) << bad;
  }
}

TEST(FormatLatencyTest, GoDurationNotation) {
  struct Row {
    long long nanos;
    const char* text;
  };
  // The unit is the largest of ns, µs, ms and s that fits, with the fraction's trailing zeros
  // dropped (12500 ns is 12.5µs); from one minute up it writes h, m and s with zeros kept
  // (1h0m0s); negatives get a leading minus.
  const Row rows[] = {
      {0, "0s"},
      {850, "850ns"},
      {1'000, "1\xC2\xB5s"},
      {12'345, "12.345\xC2\xB5s"},
      {1'000'000, "1ms"},
      {1'234'567, "1.234567ms"},
      {999'999'999, "999.999999ms"},
      {1'000'000'000, "1s"},
      {2'500'000'001, "2.500000001s"},
      {90'000'000'000, "1m30s"},
      {3'600'000'000'000, "1h0m0s"},
      {-1'500, "-1.5\xC2\xB5s"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(FormatLatency(nanoseconds(row.nanos)), row.text) << row.nanos;
  }
}

}  // namespace
}  // namespace mm::web
