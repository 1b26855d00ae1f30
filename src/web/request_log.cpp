// The request log line.
#include "web/request_log.hpp"

#include <cstdint>
#include <cstdio>
#include <vector>

#include "web/url_text.hpp"

namespace mm::web {
namespace {

// Length of the UTF-8 sequence at the start of `text` and its code point, or 0 when invalid.
std::size_t utf8Sequence(std::string_view text, char32_t& code_point) {
  // The caller passes non-empty text. The lead byte sets the sequence length, the payload bits it
  // contributes and the smallest code point that length may encode. For example, E4 B8 AD gives
  // length 3 and code point 0x4E2D, while the overlong C0 80 decodes to 0, which is below 0x80 and
  // is rejected further down.
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    code_point = lead;
    return 1;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, code_point = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code_point = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code_point = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text is invalid, so the caller escapes its lead byte on
  // its own.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) != 0x80) return 0;
    code_point = (code_point << 6) | (c & 0x3F);
  }
  // Overlong forms, values above U+10FFFF and UTF-16 surrogate halves are all invalid.
  if (code_point < min || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
    return 0;
  }
  return length;
}

// A double-quoted string as Go's %#v writes it: printable UTF-8 kept, the rest escaped.
std::string goQuote(std::string_view text) {
  std::string out = "\"";
  char buffer[16];
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = 0;
    const std::size_t length = utf8Sequence(text.substr(i), cp);
    // Only the bad byte is consumed, so the byte after it gets its own decoding attempt; a lone
    // 0xFF becomes the four characters \xff.
    if (length == 0) {
      std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(text[i]));
      out += buffer;
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(cp));
          out += buffer;
        } else if ((cp >= 0x80 && cp < 0xA0) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
          std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(cp));
          out += buffer;
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  out.push_back('"');
  return out;
}

// Counts every byte that is not a continuation byte (10xxxxxx), so the padding below is measured
// in code points: "µs" is three bytes but counts as two.
std::size_t codePoints(std::string_view text) {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Text already at or beyond `width` is returned whole, never truncated.
std::string padLeft(std::string_view text, std::size_t width) {
  const std::size_t length = codePoints(text);
  return std::string(length < width ? width - length : 0, ' ') + std::string(text);
}

std::string padRight(std::string_view text, std::size_t width) {
  const std::size_t length = codePoints(text);
  return std::string(text) + std::string(length < width ? width - length : 0, ' ');
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Exactly four dot-separated decimal fields, each 0 to 255. A field longer than one digit may not
// start with '0' ("01" fails, "0" and "10" pass), and an empty field or a fifth field fails.
bool isIpv4(std::string_view text) {
  int fields = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t digits = 0;
    int value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      if (digits > 0 && value == 0) return false;  // leading zero
      value = value * 10 + (text[i] - '0');
      if (value > 255) return false;
      ++digits;
      ++i;
    }
    if (digits == 0) return false;
    ++fields;
    if (i == text.size()) return fields == 4;
    if (text[i] != '.' || fields == 4) return false;
    ++i;
  }
}

// Counts 16-bit groups of one to four hex digits, with an embedded IPv4 tail counting as two. At
// most one "::" is allowed, and it makes any count below eight valid: "::1" and "1::" pass,
// "1::2::3" fails.
bool isIpv6(std::string_view text) {
  int groups = 0;
  bool compressed = false;
  std::size_t i = 0;
  if (text.substr(0, 2) == "::") {
    compressed = true;
    i = 2;
    if (i == text.size()) return true;
  }
  while (i < text.size()) {
    std::size_t end = i;
    while (end < text.size() && HexValue(text[end]) >= 0) ++end;
    if (end < text.size() && text[end] == '.') {
      // An embedded IPv4 address fills the last 32 bits.
      if (!isIpv4(text.substr(i))) return false;
      groups += 2;
      i = text.size();
      break;
    }
    if (end == i || end - i > 4) return false;
    ++groups;
    i = end;
    if (i == text.size()) break;
    if (text[i] != ':') return false;
    ++i;
    if (i < text.size() && text[i] == ':') {
      if (compressed) return false;
      compressed = true;
      ++i;
      if (i == text.size()) break;
    } else if (i == text.size()) {
      return false;  // a trailing single ":"
    }
  }
  return compressed ? groups < 8 : groups == 8;
}

// The client address a forwarding header names, or empty text when the header is absent or holds
// anything but IP addresses.
std::string fromForwardingHeader(const std::string& value) {
  // Splits on commas and trims blanks around each item. A single item that is not an IP address,
  // including an empty one from a trailing comma, discards the whole header, so the caller moves
  // on to the next source.
  if (value.empty()) return {};
  std::vector<std::string_view> items;
  std::string_view rest = value;
  while (true) {
    const std::size_t comma = rest.find(',');
    items.push_back(trimBlanks(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (const std::string_view item : items) {
    if (!IsIpAddress(item)) return {};
  }
  return std::string(items.front());
}

// Removes the low `precision` decimal digits from `value`, leaving the integer part for the
// caller, and appends them after a "." without trailing zeros. For example, 2500000 with precision
// 6 leaves 2 and appends ".5"; a fraction of all zeros appends nothing.
void appendFraction(std::string& out, std::uint64_t& value, int precision) {
  std::string digits;
  bool any = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + value % 10);
    value /= 10;
    if (any || digit != '0') {
      any = true;
      digits.insert(digits.begin(), digit);
    }
  }
  if (any) out += "." + digits;
}

}  // namespace

// The first '.' or ':' decides which form is checked; text with neither, empty text included, is
// not an address.
bool IsIpAddress(std::string_view text) {
  for (const char c : text) {
    if (c == '.') return isIpv4(text);
    if (c == ':') return isIpv6(text);
  }
  return false;
}

// X-Real-IP is consulted only when X-Forwarded-For yields no address, and an empty header value
// counts as absent.
std::string ClientIp(const Headers& headers, std::string_view remote_address) {
  for (const char* name : {"X-Forwarded-For", "X-Real-IP"}) {
    std::string ip = fromForwardingHeader(headers.Get(name));
    if (!ip.empty()) return ip;
  }
  return std::string(remote_address);
}

// Pairs are split on '&'. Only the name is decoded before comparing, so an escaped spelling of
// "token" is masked too, while the name itself is written as sent. A pair without '=' and an empty
// query pass through unchanged.
std::string MaskTokens(std::string_view raw_query) {
  std::string out;
  std::string_view rest = raw_query;
  bool first = true;
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && DecodeQueryComponent(pair.substr(0, eq)) == "token") {
      out.append(pair.substr(0, eq));
      out += "=***";
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

// Below one second, the unit follows the magnitude and the precision strips the digits below that
// unit: 1234567 ns gives "1.234567ms". From one second up, the nine fractional digits are removed
// first: 90e9 ns leaves 90 s, which prints as "1m30s".
std::string FormatLatency(std::chrono::nanoseconds latency) {
  const bool negative = latency.count() < 0;
  std::uint64_t value = negative ? static_cast<std::uint64_t>(-latency.count())
                                 : static_cast<std::uint64_t>(latency.count());
  // Returning early keeps zero from coming out as "0ns".
  if (value == 0) return "0s";
  std::string out;
  if (value < 1'000'000'000) {
    std::string unit;
    int precision = 0;
    if (value < 1'000) {
      unit = "ns";
    } else if (value < 1'000'000) {
      unit = "\xC2\xB5s";  // µs
      precision = 3;
    } else {
      unit = "ms";
      precision = 6;
    }
    std::string fraction;
    appendFraction(fraction, value, precision);
    out = std::to_string(value) + fraction + unit;
  } else {
    std::string fraction;
    appendFraction(fraction, value, 9);
    const std::uint64_t seconds = value % 60;
    const std::uint64_t minutes = value / 60 % 60;
    const std::uint64_t hours = value / 3600;
    if (hours > 0) out += std::to_string(hours) + "h";
    // Minutes are printed whenever hours are, so 3600 s gives "1h0m0s".
    if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
    out += std::to_string(seconds) + fraction + "s";
  }
  return negative ? "-" + out : out;
}

std::string FormatRequestLog(const RequestLogRecord& record) {
  std::chrono::nanoseconds latency = record.latency;
  // duration_cast truncates to whole seconds, so 90.7 s is logged as "1m30s".
  if (latency > std::chrono::minutes(1)) {
    latency = std::chrono::duration_cast<std::chrono::seconds>(latency);
  }
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d - %02d:%02d:%02d", record.local_time.tm_year + 1900,
                record.local_time.tm_mon + 1, record.local_time.tm_mday, record.local_time.tm_hour,
                record.local_time.tm_min, record.local_time.tm_sec);
  char status[16];
  std::snprintf(status, sizeof status, "%3d", record.status);
  std::string path = record.path;
  // The query is masked before goQuote escapes path and query together as one quoted string.
  if (!record.raw_query.empty()) path += "?" + MaskTokens(record.raw_query);
  return std::string("[GIN] ") + stamp + " | " + status + " | " +
         padLeft(FormatLatency(latency), 13) + " | " + padLeft(record.client_ip, 15) +
         " | " + padRight(record.method, 7) + "  " + goQuote(path) + "\n";
}

}  // namespace mm::web
