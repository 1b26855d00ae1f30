// Decoding of JSON bodies into text fields.
#include "web/json_fields.hpp"

#include <nlohmann/json.hpp>

#include "web/http_types.hpp"

namespace mm::web {

Result<std::map<std::string, std::string>> DecodeStringFields(
    std::string_view body, std::initializer_list<std::string_view> fields) {
  nlohmann::ordered_json document;
  try {
    document = nlohmann::ordered_json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    // Parsing throws on an empty or blank body too, so a body holding only whitespace gets its own
    // message rather than the parser's.
    if (body.find_first_not_of(" \t\r\n") == std::string_view::npos) {
      return Error("request body is empty");
    }
    return Error(std::string("invalid JSON: ") + e.what());
  }
  std::map<std::string, std::string> decoded;
  // A body of literal null decodes to an empty record, not an error.
  if (document.is_null()) return decoded;
  if (!document.is_object()) {
    return Error(std::string("cannot decode a JSON ") + document.type_name() + " into the record");
  }
  // Members are visited in document order, so a later key matching the same field overwrites an
  // earlier one.
  for (const auto& [key, value] : document.items()) {
    const std::string_view* field = nullptr;
    for (const auto& candidate : fields) {
      if (candidate == key) {
        field = &candidate;
        break;
      }
    }
    // The exact pass runs first, so with fields {"Name", "name"} the key "name" goes to "name",
    // while "NAME" goes to "Name", the first listed.
    if (field == nullptr) {
      for (const auto& candidate : fields) {
        if (EqualsIgnoreCase(candidate, key)) {
          field = &candidate;
          break;
        }
      }
    }
    // Unknown keys are skipped before the type check, so a member such as "age": 3 that matches no
    // field never causes an error.
    if (field == nullptr || value.is_null()) continue;
    if (!value.is_string()) {
      return Error("cannot decode a JSON " + std::string(value.type_name()) + " into the text field \"" +
                   std::string(*field) + "\"");
    }
    // The value is stored under the field's spelling: {"USERNAME":"a"} with field "username" gives
    // decoded["username"] == "a".
    decoded[std::string(*field)] = value.get<std::string>();
  }
  return decoded;
}

}  // namespace mm::web
