// Parsing with yaml-cpp and the lenient decoding rules of the configuration records.
#include "config/settings_tree.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <variant>
#include <vector>

#include <yaml-cpp/yaml.h>

namespace mm::config {

// Holds the parsed document. SettingsTree reaches it through a pointer to const, so copies of a
// tree share one node and never change it.
struct SettingsTree::Root {
  YAML::Node node;
};

namespace {

// Longest part of a value quoted in an error message, in bytes.
constexpr std::size_t kMaxQuoted = 40;

// yaml-cpp's tag of an untagged plain (unquoted) scalar.
constexpr char kPlainTag[] = "?";

using FieldTarget = std::variant<std::string*, std::int64_t*, bool*>;

// A key name paired with a pointer into the record being filled. The variant's alternative chooses
// how the scalar is converted.
struct Field {
  std::string_view key;
  FieldTarget target;
};

// ASCII only: bytes outside A–Z, including every byte of a multi-byte character, must match
// exactly.
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// A value as an error message shows it: control bytes escaped, long values cut at a character
// boundary, so that the message stays one line.
std::string quoted(std::string_view value) {
  std::size_t end = value.size();
  bool cut = false;
  // Cuts at 40 bytes, then backs up over UTF-8 continuation bytes (10xxxxxx) so that no character
  // is split. A line feed inside the value becomes \x0a.
  if (end > kMaxQuoted) {
    end = kMaxQuoted;
    while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
    cut = true;
  }
  std::string out = "'";
  for (std::size_t i = 0; i < end; ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += static_cast<char>(c);
    }
  }
  if (cut) out += "...";
  out += "'";
  return out;
}

// The error text of a library message: one line.
std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
  return out;
}

std::string kindName(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Scalar:
      return "the scalar " + quoted(node.Scalar());
    default:
      return "nothing";
  }
}

// yaml-cpp tags plain scalars "?" and quoted ones "!", so quoted scalars are never treated as
// plain here and textOf keeps their text.
bool isPlain(const YAML::Node& node) { return node.Tag() == kPlainTag; }

// True for an optionally signed run of decimal digits.
bool isDecimalInteger(std::string_view text) {
  // "+", "-" and "" give false; "-12" and "+007" give true.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Parses an optionally signed decimal integer; nullopt when it does not fit in 64 bits.
std::optional<std::int64_t> parseDecimal(std::string_view text) {
  // Precondition: text passed isDecimalInteger, so it is not empty. The '+' is dropped because
  // from_chars accepts a leading minus but no plus. Too many digits give result_out_of_range and
  // thus nullopt.
  if (text[0] == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The canonical form of an unquoted decimal integer without superfluous leading zeros; other
// texts as written.
std::string textOf(const YAML::Node& node) {
  const std::string& text = node.Scalar();
  if (!isPlain(node) || !isDecimalInteger(text)) return text;
  const std::string_view digits = (text[0] == '+' || text[0] == '-')
                                      ? std::string_view(text).substr(1)
                                      : std::string_view(text);
  // Leading zeros keep the text as written: "+007" stays "+007", while "+42" becomes "42" and "-0"
  // becomes "0". A run too long for 64 bits also stays as written.
  if (digits.size() > 1 && digits[0] == '0') return text;
  const auto value = parseDecimal(text);
  return value ? std::to_string(*value) : text;
}

Result<std::int64_t> integerOf(const std::string& text) {
  // An empty scalar decodes to 0, just as an empty word decodes to false in booleanOf.
  if (text.empty()) return std::int64_t{0};
  if (isDecimalInteger(text)) {
    if (auto value = parseDecimal(text)) return *value;
    return Error("integer " + quoted(text) + " is out of range");
  }
  // A decimal float, truncated toward zero. from_chars takes no '+' of its own.
  std::string_view number = text;
  // Drops one '+' unless a '-' follows, so "+1.5" parses and "+-1" fails as unparsable.
  if (number.size() > 1 && number[0] == '+' && number[1] != '-') number.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value,
                                         std::chars_format::general);
  // The whole text must be one number: "1.9" gives 1, "-1.9" gives -1, "1e3" gives 1000, and
  // "12abc" fails.
  const bool whole = end == number.data() + number.size();
  if (!whole || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return Error("cannot parse " + quoted(text) + " as an integer");
  }
  // 2^63: the first double past the range of a 64-bit signed integer.
  constexpr double kLimit = 9223372036854775808.0;
  // -2^63 itself is accepted because the lower test is strict. "inf" and "nan", which from_chars
  // reads without error, fail here as out of range.
  if (ec == std::errc::result_out_of_range || !std::isfinite(value) || value >= kLimit ||
      value < -kLimit) {
    return Error("number " + quoted(text) + " is out of range for an integer");
  }
  return static_cast<std::int64_t>(value);
}

Result<bool> booleanOf(const std::string& text) {
  // Matches exact case only: "TRUE" and "True" are true, but "tRUE" and "yes" fail. An empty text
  // is false.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"", "0", "f", "F", "FALSE", "false", "False"};
  for (auto word : kTrue) {
    if (text == word) return true;
  }
  for (auto word : kFalse) {
    if (text == word) return false;
  }
  return Error("cannot parse " + quoted(text) + " as a boolean");
}

// The value of `key` in the mapping `map` (the last one that matches); an undefined node when
// there is none.
YAML::Node findKey(const YAML::Node& map, std::string_view key) {
  YAML::Node found;
  bool matched = false;
  // Keys compare ignoring ASCII case, and non-scalar keys are skipped. With "Port: 1" followed by
  // "port: 2", the result is 2.
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (it->first.IsScalar() && equalsIgnoringCase(it->first.Scalar(), key)) {
      found = it->second;
      matched = true;
    }
  }
  return matched ? found : YAML::Node(YAML::NodeType::Undefined);
}

// Sets one field from `node`; the failure's text without the key.
Error setField(const YAML::Node& node, const FieldTarget& target) {
  // A list or mapping where a scalar belongs fails with text such as "expected an integer, got a
  // list", and the field is left as it was.
  if (!node.IsScalar()) {
    const char* expected = std::holds_alternative<std::string*>(target)    ? "a text"
                           : std::holds_alternative<std::int64_t*>(target) ? "an integer"
                                                                           : "a boolean";
    return Error(std::string("expected ") + expected + ", got " + kindName(node));
  }
  if (auto* text = std::get_if<std::string*>(&target)) {
    **text = textOf(node);
    return {};
  }
  if (auto* integer = std::get_if<std::int64_t*>(&target)) {
    auto value = integerOf(node.Scalar());
    if (!value.ok()) return value.error();
    **integer = value.value();
    return {};
  }
  auto value = booleanOf(node.Scalar());
  if (!value.ok()) return value.error();
  *std::get<bool*>(target) = value.value();
  return {};
}

void decodeFields(const YAML::Node& map, const std::string& prefix,
                  const std::vector<Field>& fields, std::vector<std::string>& failures) {
  for (const Field& field : fields) {
    const YAML::Node node = findKey(map, field.key);
    // Missing and null keys are skipped, so those fields keep whatever `into` held before. A
    // failure is recorded and decoding goes on, as in "'zap.max-size' cannot parse 'x' as an
    // integer".
    if (!node.IsDefined() || node.IsNull()) continue;
    if (auto err = setField(node, field.target)) {
      failures.push_back("'" + prefix + std::string(field.key) + "' " + err.message());
    }
  }
}

// Decodes the nested record under `key` of `root`.
void decodeSection(const YAML::Node& root, std::string_view key, const std::vector<Field>& fields,
                   std::vector<std::string>& failures) {
  const YAML::Node node = findKey(root, key);
  // A missing or null section leaves the nested record untouched. Any other non-mapping is one
  // failure for the whole section.
  if (!node.IsDefined() || node.IsNull()) return;
  if (!node.IsMap()) {
    failures.push_back("'" + std::string(key) + "' expected a mapping, got " + kindName(node));
    return;
  }
  decodeFields(node, std::string(key) + ".", fields, failures);
}

void decodeServer(const YAML::Node& root, Server& into, std::vector<std::string>& failures) {
  UserConfig& user = into.user;
  decodeSection(root, "user",
                {{"name", &user.name}, {"username", &user.username}, {"password", &user.password}},
                failures);
  Zap& zap = into.zap;
  decodeSection(root, "zap",
                {{"level", &zap.level},
                 {"prefix", &zap.prefix},
                 {"format", &zap.format},
                 {"director", &zap.director},
                 {"encode-level", &zap.encode_level},
                 {"stacktrace-key", &zap.stacktrace_key},
                 {"max-size", &zap.max_size},
                 {"max-age", &zap.max_age},
                 {"max-backups", &zap.max_backups},
                 {"local-time", &zap.local_time},
                 {"compress", &zap.compress},
                 {"show-line", &zap.show_line},
                 {"log-in-console", &zap.log_in_console}},
                failures);
  // Top-level fields use an empty prefix, so their failures name the bare key, as 'port'.
  decodeFields(root, "",
               {{"port", &into.port},
                {"movrik-dir-path", &into.movrik_dir_path},
                {"apikey", &into.apikey},
                {"ntp", &into.ntp}},
               failures);
}

}  // namespace

// The default Root holds a null node, which Decode treats as nothing to decode.
SettingsTree::SettingsTree() : root_(std::make_shared<const Root>()) {}

SettingsTree::SettingsTree(std::shared_ptr<const Root> root) : root_(std::move(root)) {}

Result<SettingsTree> SettingsTree::Parse(std::string_view text) {
  YAML::Node node;
  try {
    // yaml-cpp reports syntax errors by throwing; both catch clauses turn them into an error
    // value.
    node = YAML::Load(std::string(text));
  } catch (const std::exception& e) {
    return Error("invalid YAML: " + oneLine(e.what()));
  } catch (...) {
    return Error("invalid YAML");
  }
  if (!node.IsDefined() || node.IsNull()) return SettingsTree();
  if (!node.IsMap()) return Error("invalid configuration: the top level is " + kindName(node) +
                                  ", not a mapping");
  return SettingsTree(std::make_shared<const Root>(Root{node}));
}

Error SettingsTree::Decode(Server& into) const {
  if (!root_->node.IsMap()) return {};
  std::vector<std::string> failures;
  try {
    decodeServer(root_->node, into, failures);
  } catch (const std::exception& e) {
    failures.push_back(oneLine(e.what()));
  }
  // Fields decoded without error are already written into `into`, even when other fields failed.
  // The failures are joined with "; " after "decoding failed: ".
  if (failures.empty()) return {};
  std::string message = "decoding failed: ";
  for (std::size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) message += "; ";
    message += failures[i];
  }
  return Error(std::move(message));
}

Error DecodeYaml(std::string_view text, Server& into) {
  auto tree = SettingsTree::Parse(text);
  if (!tree.ok()) return tree.error();
  // A parse error returns before anything in `into` changes.
  return tree.value().Decode(into);
}

}  // namespace mm::config
