// HS256 JSON Web Tokens in compact form (RFC 7519, RFC 7515): three base64url parts without
// padding, joined by ".", the header always {"alg":"HS256","typ":"JWT"}.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace mm::auth {

// Refusal texts of Verify, in the order in which the checks run. Between the segment count and the
// algorithm checks come the decoding failures:
//   "illegal base64 data at input byte N"  a part holds a character outside the base64url
//                                          alphabet (padding included) at offset N, or a single
//                                          character left over at its end (N is its offset)
//   "token header is not valid JSON"       / "token claims are not valid JSON"
//   "token header is not a JSON object"    / "token claims are not a JSON object"
inline constexpr char kErrSegments[] = "token contains an invalid number of segments";
inline constexpr char kErrAlgUnspecified[] = "signing method (alg) is unspecified.";
inline constexpr char kErrAlgUnavailable[] = "signing method (alg) is unavailable.";
inline constexpr char kErrInvalidAlgorithm[] = "invalid signing algorithm";
inline constexpr char kErrSignature[] = "signature is invalid";
inline constexpr char kErrTokenExpired[] = "Token is expired";
inline constexpr char kErrUsedBeforeIssued[] = "Token used before issued";
inline constexpr char kErrNotValidYet[] = "Token is not valid yet";
inline constexpr char kErrInvalidKey[] = "key is invalid";

// base64url without padding.
std::string EncodeSegment(std::string_view bytes);
// The bytes of a base64url part without padding; the error text is the one listed above.
Result<std::string> DecodeSegment(std::string_view segment);

// The third part of a token: base64url HMAC-SHA256 of `signing_input` ("header.claims") with `key`.
std::string SignatureOf(std::string_view signing_input, std::string_view key);

// The signed token for `claims` (keys in ascending order). Fails only for an empty key.
Result<std::string> Sign(const nlohmann::json& claims, std::string_view key);

struct VerifyOptions {
  // Skips the "exp" check (and only that one): a refresh takes a token whose only fault is its
  // expiry.
  bool accept_expired = false;
};

// The claims of `token` when it is a well-formed HS256 token signed with `key` and its time
// claims hold at `now` (Unix seconds); else the first failing check's text. Checks, in order:
// three parts; header and claims decode; "alg" is a string, a name of RFC 7518 or "none", and
// "HS256"; the signature (compared in constant time); then, for numeric claims only, "exp" (expired
// unless now < exp), "iat" (refused when after now), "nbf" (refused when after now).
Result<nlohmann::json> Verify(std::string_view token, std::string_view key, std::int64_t now,
                              VerifyOptions options = {});

// Verify in two halves. The first runs every check up to the signature: its answer depends only on
// the token and the key, so a caller may keep it. The second runs the time checks on claims the
// first gave.
Result<nlohmann::json> VerifySignature(std::string_view token, std::string_view key);
Error CheckTimeClaims(const nlohmann::json& claims, std::int64_t now, VerifyOptions options = {});

}  // namespace mm::auth
