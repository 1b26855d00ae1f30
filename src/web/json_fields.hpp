// Decoding of small JSON request bodies into records of text fields, with the rules browsers and
// scripts expect of the console: keys match without regard to case, unknown keys are ignored.
#pragma once

#include <initializer_list>
#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace mm::web {

// Decodes `body`, a JSON object, into the listed fields. A key matches a field exactly or, failing
// that, without regard to ASCII case; when several keys match one field the last one wins. A
// null value leaves its field out. Errors: a body that is empty or not JSON, a JSON value that is
// not an object (null is an empty record), a matching member that is neither a string nor null.
// Fields not present in the body are absent from the map.
Result<std::map<std::string, std::string>> DecodeStringFields(
    std::string_view body, std::initializer_list<std::string_view> fields);

}  // namespace mm::web
