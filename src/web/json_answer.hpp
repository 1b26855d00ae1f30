// JSON answers: every handler answers through these, so that every JSON body has the same
// content type, keys in ascending order for maps, and <, > and & escaped as \u003c, \u003e, \u0026.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "web/http_types.hpp"

namespace mm::web {

inline constexpr char kJsonContentType[] = "application/json; charset=utf-8";

// Serialises `value` compactly: object members in ascending key order (nlohmann::json's std::map
// order), non-ASCII as UTF-8, <, > and & as \u003c, \u003e, \u0026; invalid UTF-8 replaced by
// U+FFFD.
std::string EncodeJson(const nlohmann::json& value);
// The same for records whose members keep their insertion (field) order.
std::string EncodeJson(const nlohmann::ordered_json& value);

// Sets status, content type and body.
void AnswerJson(Response& response, int status, const nlohmann::json& value);
void AnswerJson(Response& response, int status, const nlohmann::ordered_json& value);

// The response envelope: {"code":code,"message":message} with `status` as HTTP status.
void AnswerEnvelope(Response& response, int status, int code, std::string_view message);
inline void AnswerEnvelope(Response& response, int code, std::string_view message) {
  AnswerEnvelope(response, code, code, message);
}

}  // namespace mm::web
