// Shared pieces of the auth tests: a fixed clock, a signing key, hand-built tokens and requests.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/jwt.hpp"
#include "auth/middleware.hpp"
#include "web/http_types.hpp"

namespace mm::auth::test {

inline constexpr char kKey[] = "0123456789abcdef0123456789ABCDEF";
inline constexpr std::int64_t kNow = 1741570748;  // 2025-03-10T01:39:08Z

// A token with the given header and claims texts, signed with `key` over exactly those bytes.
inline std::string RawToken(const std::string& header, const std::string& claims,
                            const std::string& key = kKey) {
  const std::string input = EncodeSegment(header) + "." + EncodeSegment(claims);
  return input + "." + SignatureOf(input, key);
}

inline std::string HsToken(const nlohmann::json& claims, const std::string& key = kKey) {
  return RawToken(R"({"alg":"HS256","typ":"JWT"})", claims.dump(), key);
}

// The claims that login issues at kNow for the configured user "admin".
inline nlohmann::json IssuedClaims(std::int64_t issued = kNow) {
  return {{"username", "admin"}, {"name", "管理员"}, {"exp", issued + kTokenLifetimeSeconds},
          {"orig_iat", issued}};
}

inline web::Context MakeContext(std::vector<std::pair<std::string, std::string>> headers,
                                std::string path = "/movrikManage/status", std::string body = {}) {
  web::Context context;
  context.request.method = "GET";
  context.request.path = std::move(path);
  context.request.target = context.request.path;
  for (auto& [name, value] : headers) context.request.headers.Add(std::move(name), std::move(value));
  context.request.body = std::move(body);
  return context;
}

inline nlohmann::json BodyOf(const web::Context& context) {
  return nlohmann::json::parse(context.response.body, nullptr, false);
}

// A middleware over kKey whose clock reads `*now`.
inline JwtMiddleware MakeMiddleware(std::shared_ptr<std::int64_t> now) {
  return JwtMiddleware::Create(kKey, [now] { return *now; }).value();
}

}  // namespace mm::auth::test
