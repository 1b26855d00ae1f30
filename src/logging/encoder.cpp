// The console and JSON entry layouts, byte for byte as the manager's log readers expect them.
#include "logging/encoder.hpp"

#include <cstdio>
#include <ctime>
#include <vector>

#include "platform/time.hpp"

namespace mm::logging {
namespace {

constexpr char kHex[] = "0123456789abcdef";
// Written in place of each byte that does not start a valid UTF-8 sequence, so the output stays
// valid JSON and valid UTF-8.
constexpr std::string_view kReplacement = "\\ufffd";

// Length of the valid UTF-8 sequence that starts `text`, or 0 when its first byte does not start
// one (stray continuation byte, overlong form, surrogate, beyond U+10FFFF, truncated sequence).
std::size_t validSequenceLength(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  std::size_t length = 0;
  // Allowed range for the second byte: any continuation byte by default, narrowed after E0
  // (overlong), ED (surrogates), F0 (overlong) and F4 (beyond U+10FFFF). For example, ED A0 80
  // gives 0 because A0 is above 9F.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they can only start overlong two-byte forms; continuation bytes
  // and F5..FF reach the final else.
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the text gives 0, so E2 82 at the end becomes two
  // replacements, one per byte, as the caller advances one byte at a time.
  if (text.size() < length) return 0;
  if (byte(1) < low || byte(1) > high) return 0;
  // The third and fourth bytes have no special ranges and only need to be continuation bytes.
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

void appendQuoted(std::string& out, std::string_view text) {
  out.push_back('"');
  AppendJsonString(out, text);
  out.push_back('"');
}

// The fields as the inside of a JSON object; `spaced` puts a blank after each colon and comma.
void appendFields(std::string& out, const std::vector<Field>& fields, bool spaced) {
  bool first = true;
  for (const Field& field : fields) {
    // The separator goes before every field except the first, so there is no trailing comma; an
    // empty list appends nothing.
    if (!first) out.append(spaced ? ", " : ",");
    first = false;
    appendQuoted(out, field.key);
    out.append(spaced ? ": " : ":");
    appendQuoted(out, field.value);
  }
}

std::string callerOf(const Entry& entry) {
  return CallerShortForm(entry.caller.file_name(), entry.caller.line());
}

std::string encodeConsole(const Entry& entry, const EncoderSettings& settings) {
  std::string line = CustomTimeEncoder(settings.time_prefix, entry.unix_millis);
  line.push_back('\t');
  line.append(EncodeLevel(entry.level, settings.level_encoder));
  if (settings.show_caller) {
    line.push_back('\t');
    line.append(callerOf(entry));
  }
  line.push_back('\t');
  line.append(entry.message);
  // A null or empty field list writes neither the tab nor the braces.
  if (entry.fields != nullptr && !entry.fields->empty()) {
    line.append("\t{");
    appendFields(line, *entry.fields, true);
    line.push_back('}');
  }
  line.push_back('\n');
  return line;
}

std::string encodeJson(const Entry& entry, const EncoderSettings& settings) {
  // The key order is fixed: level, time, the optional caller, message. The fields follow as
  // top-level members, not as a nested object.
  std::string line = "{\"level\":";
  appendQuoted(line, EncodeLevel(entry.level, settings.level_encoder));
  line.append(",\"time\":");
  appendQuoted(line, CustomTimeEncoder(settings.time_prefix, entry.unix_millis));
  if (settings.show_caller) {
    line.append(",\"caller\":");
    appendQuoted(line, callerOf(entry));
  }
  line.append(",\"message\":");
  appendQuoted(line, entry.message);
  if (entry.fields != nullptr && !entry.fields->empty()) {
    line.push_back(',');
    appendFields(line, *entry.fields, false);
  }
  line.append("}\n");
  return line;
}

}  // namespace

EncoderSettings GetEncoderConfig(const config::Zap& zap) {
  EncoderSettings settings;
  // An exact, case-sensitive comparison; "JSON" or any other word gives the console layout.
  settings.json = zap.format == "json";
  settings.level_encoder = ZapEncodeLevel(zap);
  settings.time_prefix = zap.prefix;
  settings.show_caller = zap.show_line;
  return settings;
}

std::string CustomTimeEncoder(std::string_view prefix, long long unix_millis) {
  // Floor division, so that times before 1970 still give milliseconds in 0..999.
  long long seconds = unix_millis / 1000;
  // Division truncates toward zero, so -1 ms first gives 0 s and -1 ms; the correction turns this
  // into -1 s and 999 ms, the last millisecond before the epoch.
  long long millis = unix_millis % 1000;
  if (millis < 0) {
    millis += 1000;
    --seconds;
  }
  const std::tm t = platform::LocalTime(static_cast<std::time_t>(seconds));
  // snprintf truncates rather than overflows if a field is wider than its format expects.
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03d", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, static_cast<int>(millis));
  std::string out(prefix);
  out.append(stamp);
  return out;
}

std::string CallerShortForm(std::string_view file, unsigned line) {
  std::string out;
  const auto last = file.find_last_of("/\\");
  const auto before = (last == std::string_view::npos || last == 0)
                          ? std::string_view::npos
                          : file.find_last_of("/\\", last - 1);
  if (before == std::string_view::npos) {
    out.assign(file);
  } else {
    out.assign(file.substr(before + 1, last - before - 1));
    out.push_back('/');
    out.append(file.substr(last + 1));
  }
  out.push_back(':');
  out.append(std::to_string(line));
  return out;
}

void AppendJsonString(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // ASCII is handled byte by byte; only bytes below 0x20 plus the quote and backslash are
    // escaped, so DEL (0x7F) passes through.
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\""); break;
        case '\\': out.append("\\\\"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        default:
          if (c < 0x20) {
            out.append("\\u00");
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // The whole remaining text is passed so that the validator can tell when a sequence is
    // truncated.
    const std::size_t length = validSequenceLength(text.substr(i));
    if (length == 0) {
      out.append(kReplacement);
      ++i;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
}

std::string EncodeEntry(const Entry& entry, const EncoderSettings& settings) {
  return settings.json ? encodeJson(entry, settings) : encodeConsole(entry, settings);
}

}  // namespace mm::logging
