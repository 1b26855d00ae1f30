// Rewrites of config.yaml.
#include "config/config_rewrite.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "platform/files.hpp"
#include "tools/root_path.hpp"

namespace mm::config {
namespace {

constexpr unsigned kConfigMode = 0600;

// A function-local static, built at the first call. Each ConfigRewrite holds it for its whole
// lifetime.
std::mutex& rewriteLock() {
  static std::mutex lock;
  return lock;
}

std::string lowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A settings tree with lower-cased keys, kept sorted; scalars remember whether they were quoted.
struct Value {
  enum class Kind { kNull, kScalar, kSequence, kMap } kind = Kind::kNull;
  std::string scalar;
  bool quoted = false;  // read as a quoted (string) scalar, or set by a rewrite
  std::vector<Value> items;
  // std::map keeps members sorted by key, which is why the written keys come out sorted.
  std::map<std::string, Value> members;
};

Value fromNode(const YAML::Node& node, int depth) {
  Value value;
  // Nesting deeper than 64 levels is read as null, which bounds the recursion depth.
  if (depth > 64) return value;
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      value.kind = Value::Kind::kScalar;
      value.scalar = node.Scalar();
      // yaml-cpp tags a quoted scalar "!" and a plain one "?", so this records whether the text
      // was quoted in the file.
      value.quoted = node.Tag() == "!";
      break;
    case YAML::NodeType::Sequence:
      value.kind = Value::Kind::kSequence;
      for (const auto& item : node) value.items.push_back(fromNode(item, depth + 1));
      break;
    case YAML::NodeType::Map:
      value.kind = Value::Kind::kMap;
      for (const auto& member : node) {
        // A key that is not a scalar is stored under the empty key. When two keys lower-case
        // alike, as "User" and "user", the later one replaces the earlier.
        const std::string key = member.first.IsScalar() ? member.first.Scalar() : std::string();
        value.members[lowerCase(key)] = fromNode(member.second, depth + 1);
      }
      break;
    default:
      break;
  }
  return value;
}

// Whether a plain scalar of this text would read back as something other than a string.
bool looksTyped(const std::string& text) {
  if (text.empty()) return true;
  static const char* const kWords[] = {"true", "false", "null", "~", "yes", "no", "on", "off"};
  const std::string lower = lowerCase(text);
  for (const char* word : kWords) {
    if (lower == word) return true;
  }
  // "8819" parses whole and reaches the end, so it counts as typed. "8819x" leaves text unread and
  // does not.
  std::istringstream in(text);
  double number = 0;
  in >> number;
  return !in.fail() && in.eof();
}

void emitFlow(YAML::Emitter& out, const Value& value) {
  switch (value.kind) {
    case Value::Kind::kNull:
      out << YAML::Null;
      break;
    case Value::Kind::kScalar:
      // Only a quoted scalar that would otherwise read back as a number, boolean or null is
      // re-quoted; for example, a set value 8819 is written in double quotes. Other quoted text is
      // written plain and still reads as a string.
      if (value.quoted && looksTyped(value.scalar)) {
        out << YAML::DoubleQuoted << value.scalar;
      } else {
        out << value.scalar;
      }
      break;
    case Value::Kind::kSequence:
      out << YAML::Flow << YAML::BeginSeq;
      for (const auto& item : value.items) emitFlow(out, item);
      out << YAML::EndSeq;
      break;
    case Value::Kind::kMap:
      out << YAML::Flow << YAML::BeginMap;
      for (const auto& [key, member] : value.members) {
        out << YAML::Key << key << YAML::Value;
        emitFlow(out, member);
      }
      out << YAML::EndMap;
      break;
  }
}

// One value on one line (scalars, and nested collections in flow style).
std::string inlineText(const Value& value) {
  YAML::Emitter out;
  emitFlow(out, value);
  return out.c_str();
}

// Block style: "key: value" lines, nested mappings and sequences indented by four blanks.
void emitBlock(std::string& out, const Value& map, int depth) {
  const std::string indent(static_cast<std::size_t>(depth) * 4, ' ');
  for (const auto& [key, member] : map.members) {
    Value key_value;
    key_value.kind = Value::Kind::kScalar;
    key_value.scalar = key;
    out += indent + inlineText(key_value) + ":";
    // Empty mappings and sequences fall to the last branch and are written inline, as {} and [].
    if (member.kind == Value::Kind::kMap && !member.members.empty()) {
      out += "\n";
      emitBlock(out, member, depth + 1);
    } else if (member.kind == Value::Kind::kSequence && !member.items.empty()) {
      out += "\n";
      for (const auto& item : member.items) out += indent + "    - " + inlineText(item) + "\n";
    } else {
      out += " " + inlineText(member) + "\n";
    }
  }
}

void setDotted(Value& root, const std::string& dotted_key, const std::string& text) {
  Value* node = &root;
  std::string rest = lowerCase(dotted_key);
  while (true) {
    // A node on the path that holds a scalar or a sequence is replaced by an empty mapping. So
    // setting "user.name" when "user" was a scalar drops that scalar.
    if (node->kind != Value::Kind::kMap) {
      *node = Value{};
      node->kind = Value::Kind::kMap;
    }
    const auto dot = rest.find('.');
    Value& child = node->members[rest.substr(0, dot)];
    if (dot == std::string::npos) {
      child = Value{};
      child.kind = Value::Kind::kScalar;
      child.scalar = text;
      // Marked quoted so that the set text stays a string when the file is read again, even if it
      // looks like a number.
      child.quoted = true;
      return;
    }
    node = &child;
    rest = rest.substr(dot + 1);
  }
}

Result<Value> parse(const std::string& text) {
  try {
    const YAML::Node node = YAML::Load(text);
    // An empty document reads as null and is accepted. A top-level scalar or list is refused.
    if (!node.IsNull() && !node.IsMap()) return Error("config.yaml does not hold a mapping");
    Value root = fromNode(node, 0);
    // Forced to a mapping so that an empty file gives an empty tree that Set can fill.
    root.kind = Value::Kind::kMap;
    return root;
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

std::string render(const Value& root) {
  // emitBlock writes nothing for an empty tree, so "{}" keeps the file a valid YAML mapping.
  if (root.members.empty()) return "{}\n";
  std::string out;
  emitBlock(out, root, 0);
  return out;
}

std::string configPath() { return (std::filesystem::path(tools::RootDir()) / "config.yaml").string(); }

}  // namespace

struct ConfigRewrite::State {
  // Locked when the constructor builds State, before the file is read. Unlocked when the
  // destructor deletes State.
  std::unique_lock<std::mutex> lock{rewriteLock()};
  Error read_error;
  Value root;
};

ConfigRewrite::ConfigRewrite() : state_(new State) {
  std::ifstream in(configPath(), std::ios::binary);
  if (!in) {
    state_->read_error = Error("open " + configPath() + ": cannot read the file");
    return;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) {
    state_->read_error = Error("read " + configPath() + ": read failed");
    return;
  }
  auto parsed = parse(text.str());
  if (!parsed.ok()) {
    state_->read_error = parsed.error();
    return;
  }
  state_->root = std::move(parsed).value();
}

ConfigRewrite::~ConfigRewrite() { delete state_; }

const Error& ConfigRewrite::read_error() const { return state_->read_error; }

void ConfigRewrite::Set(const std::string& dotted_key, const std::string& value) {
  setDotted(state_->root, dotted_key, value);
}

Error ConfigRewrite::Write() {
  // A failed read never reaches the write, so an unreadable or unparsable file is left as it was.
  if (state_->read_error) return state_->read_error;
  return platform::WriteFileAtomically(configPath(), render(state_->root), kConfigMode);
}

RewriteOutcome RewriteConfig(const std::vector<std::pair<std::string, std::string>>& pairs) {
  ConfigRewrite rewrite;
  RewriteOutcome outcome;
  outcome.read_error = rewrite.read_error();
  // Returns before any Set; the lock is released when `rewrite` goes out of scope.
  if (outcome.read_error) return outcome;
  for (const auto& [key, value] : pairs) rewrite.Set(key, value);
  outcome.write_error = rewrite.Write();
  return outcome;
}

Result<std::string> RenderRewrite(const std::string& yaml_text,
                                  const std::vector<std::pair<std::string, std::string>>& pairs) {
  auto parsed = parse(yaml_text);
  if (!parsed.ok()) return parsed.error();
  Value root = std::move(parsed).value();
  for (const auto& [key, value] : pairs) setDotted(root, key, value);
  return render(root);
}

}  // namespace mm::config
