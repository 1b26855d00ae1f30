// HS256 tokens: base64url, HMAC-SHA256 through Botan, claims as nlohmann::json.
#include "auth/jwt.hpp"

#include <array>
#include <exception>
#include <optional>

#include <botan/mac.h>
#include <botan/mem_ops.h>

#include "web/json_answer.hpp"

namespace mm::auth {
namespace {

// Indexed by a 6-bit value; sextet below is its inverse.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The names of RFC 7518 section 3.1 plus "none": a token naming any other algorithm is refused as
// unavailable, one naming these but not HS256 as invalid.
constexpr std::array<std::string_view, 13> kKnownAlgorithms = {
    "HS256", "HS384", "HS512", "RS256", "RS384", "RS512", "ES256",
    "ES384", "ES512", "PS256", "PS384", "PS512", "none"};

// Returns -1 for every other character, including the padding "=" and the standard alphabet's "+"
// and "/".
int sextet(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

Error illegalByte(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset));
}

// HMAC-SHA256 of `input`; nullopt when the library refuses the key (over 4096 bytes).
// Every token check needs one: each thread keeps its MAC object and re-keys it only when the key
// differs from the last one it used.
std::optional<std::string> hmacSha256(std::string_view input, std::string_view key) {
  // Both create_or_throw and set_key can throw; every failure here becomes nullopt.
  try {
    // thread_local, so concurrent checks on different threads share no MAC state and need no lock.
    thread_local std::unique_ptr<Botan::MessageAuthenticationCode> mac;
    thread_local std::optional<std::string> mac_key;  // the key `mac` holds
    if (!mac) mac = Botan::MessageAuthenticationCode::create_or_throw("HMAC(SHA-256)");
    if (!mac_key || *mac_key != key) {
      // Cleared before set_key, so if set_key throws, the next call keys the object again instead
      // of trusting the key it names.
      mac_key.reset();
      mac->set_key(reinterpret_cast<const std::uint8_t*>(key.data()), key.size());
      mac_key = std::string(key);
    }
    mac->update(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    // final() leaves the object keyed and ready for the next message, which is what lets the
    // cached key be reused.
    const auto digest = mac->final();
    return std::string(digest.begin(), digest.end());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// `subject` names the part in the error texts: "token header is", "token claims are".
Result<nlohmann::json> decodeObject(std::string_view segment, const std::string& subject) {
  // A decoding failure is passed on with its own text, ahead of the JSON messages.
  auto bytes = DecodeSegment(segment);
  if (!bytes.ok()) return bytes.error();
  // Parsing with exceptions disabled returns a discarded value for invalid JSON instead of
  // throwing.
  nlohmann::json value = nlohmann::json::parse(bytes.value(), nullptr, false);
  if (value.is_discarded()) return Error(subject + " not valid JSON");
  if (!value.is_object()) return Error(subject + " not a JSON object");
  return value;
}

// A numeric claim, or nullopt when absent or of another JSON type.
std::optional<double> numericClaim(const nlohmann::json& claims, const char* name) {
  const auto it = claims.find(name);
  if (it == claims.end() || !it->is_number()) return std::nullopt;
  // Integers are read as double too, so an integer "exp" and a fractional one compare the same
  // way.
  return it->get<double>();
}

}  // namespace

std::string EncodeSegment(std::string_view bytes) {
  std::string out;
  // Reserves 4n/3 rounded up: for 4 bytes, (16 + 2) / 3 = 6 characters, four for the first three
  // bytes and two for the last.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto byteAt = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    // Three bytes form 24 bits, which are emitted as four 6-bit alphabet indices from the top
    // down.
    const std::uint32_t n = (byteAt(i) << 16) | (byteAt(i + 1) << 8) | byteAt(i + 2);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  const std::size_t rest = bytes.size() - i;
  // A leftover byte needs 2 characters (its 8 bits within 12) and two leftover bytes need 3 (16
  // bits within 18); no "=" padding is added.
  if (rest == 1) {
    const std::uint32_t n = byteAt(i) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
  } else if (rest == 2) {
    const std::uint32_t n = (byteAt(i) << 16) | (byteAt(i + 1) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
  }
  return out;
}

Result<std::string> DecodeSegment(std::string_view segment) {
  std::string out;
  // Each character adds 6 bits to the accumulator, and every fourth character flushes three whole
  // bytes.
  out.reserve(segment.size() * 3 / 4);
  std::uint32_t bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const int value = sextet(segment[i]);
    if (value < 0) return illegalByte(i);
    bits = (bits << 6) | static_cast<std::uint32_t>(value);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xFF);
      out += static_cast<char>((bits >> 8) & 0xFF);
      out += static_cast<char>(bits & 0xFF);
      bits = 0;
      count = 0;
    }
  }
  // The unused low bits of a final group are ignored.
  if (count == 1) return illegalByte(segment.size() - 1);
  // Two characters carry 12 bits, of which the top 8 are one byte: for "QQ", 16 << 6 | 16 = 1040,
  // and 1040 >> 4 = 65.
  if (count == 2) out += static_cast<char>((bits >> 4) & 0xFF);
  // Three characters carry 18 bits, holding two bytes at shifts 10 and 2.
  if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xFF);
    out += static_cast<char>((bits >> 2) & 0xFF);
  }
  return out;
}

std::string SignatureOf(std::string_view signing_input, std::string_view key) {
  const auto digest = hmacSha256(signing_input, key);
  // Returns an empty string when the MAC failed; VerifySignature treats an empty result as a
  // signature mismatch.
  return digest ? EncodeSegment(*digest) : std::string();
}

Result<std::string> Sign(const nlohmann::json& claims, std::string_view key) {
  // An empty key is refused before any hashing is done.
  if (key.empty()) return Error(kErrInvalidKey);
  // The header never changes, so it is encoded once and reused.
  static const std::string kHeader = EncodeSegment(R"({"alg":"HS256","typ":"JWT"})");
  std::string token = kHeader + "." + EncodeSegment(web::EncodeJson(claims));
  const auto digest = hmacSha256(token, key);
  if (!digest) return Error(kErrInvalidKey);
  token += "." + EncodeSegment(*digest);
  return token;
}

Result<nlohmann::json> VerifySignature(std::string_view token, std::string_view key) {
  const auto first_dot = token.find('.');
  // Requires exactly two dots: "a.b" and "a.b.c.d" both fail here, while "a..c" passes this check
  // and then fails as claims that are not valid JSON.
  const auto second_dot = first_dot == std::string_view::npos ? first_dot : token.find('.', first_dot + 1);
  if (second_dot == std::string_view::npos || token.find('.', second_dot + 1) != std::string_view::npos) {
    return Error(kErrSegments);
  }
  const std::string_view header_part = token.substr(0, first_dot);
  const std::string_view claims_part = token.substr(first_dot + 1, second_dot - first_dot - 1);
  const std::string_view signature_part = token.substr(second_dot + 1);

  // The header is decoded before the claims, so a token with both parts broken reports the header.
  auto header = decodeObject(header_part, "token header is");
  if (!header.ok()) return header.error();
  auto claims = decodeObject(claims_part, "token claims are");
  if (!claims.ok()) return claims.error();

  const auto alg = header.value().find("alg");
  if (alg == header.value().end() || !alg->is_string()) return Error(kErrAlgUnspecified);
  const auto& name = alg->get_ref<const std::string&>();
  bool known = false;
  // An exact, case-sensitive match, so "hs256" is reported as unavailable rather than invalid.
  for (std::string_view candidate : kKnownAlgorithms) known = known || candidate == name;
  if (!known) return Error(kErrAlgUnavailable);
  if (name != "HS256") return Error(kErrInvalidAlgorithm);

  // The signature is checked over the received bytes before the second dot, not over a re-encoding
  // of the decoded parts.
  const std::string expected = SignatureOf(token.substr(0, second_dot), key);
  if (expected.empty() || expected.size() != signature_part.size() ||
      !Botan::constant_time_compare(reinterpret_cast<const std::uint8_t*>(expected.data()),
                                    reinterpret_cast<const std::uint8_t*>(signature_part.data()),
                                    expected.size())) {
    return Error(kErrSignature);
  }
  return std::move(claims.value());
}

Error CheckTimeClaims(const nlohmann::json& claims, std::int64_t now, VerifyOptions options) {
  const double current = static_cast<double>(now);
  if (!options.accept_expired) {
    // The test !(current < exp) also refuses a token at exp itself: with exp = 100 and now = 100
    // it is expired.
    if (const auto exp = numericClaim(claims, "exp"); exp && !(current < *exp)) {
      return Error(kErrTokenExpired);
    }
  }
  // A token issued exactly now passes: iat = 100 and now = 100 is not after now.
  if (const auto iat = numericClaim(claims, "iat"); iat && *iat > current) {
    return Error(kErrUsedBeforeIssued);
  }
  if (const auto nbf = numericClaim(claims, "nbf"); nbf && *nbf > current) {
    return Error(kErrNotValidYet);
  }
  return {};
}

Result<nlohmann::json> Verify(std::string_view token, std::string_view key, std::int64_t now,
                              VerifyOptions options) {
  // Verify is simply VerifySignature followed by CheckTimeClaims, and it stops at the first error.
  auto claims = VerifySignature(token, key);
  if (!claims.ok()) return claims;
  if (Error error = CheckTimeClaims(claims.value(), now, options)) return error;
  return claims;
}

}  // namespace mm::auth
