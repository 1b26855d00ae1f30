// HS256 tokens: encoding against a published token, and every refusal of Verify in its order.
#include "auth/jwt.hpp"

#include <ostream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "auth_fixture.hpp"

namespace mm::auth {
namespace {

using test::kKey;
using test::kNow;
using test::RawToken;
using Json = nlohmann::json;

// The exact header bytes that Sign is expected to write. Hand-built tokens reuse them, so that
// only the row's deliberate change differs from a signed token.
constexpr char kHs256Header[] = R"({"alg":"HS256","typ":"JWT"})";

TEST(JwtTest, SegmentsRoundTripForEveryLengthAndByte) {
  // The fixed seed keeps the random bytes the same on every run.
  std::mt19937 random(7);
  // Lengths 0 to 69 cover each remainder of the length modulo 3 many times, and that remainder
  // sets how the last base64 group is written.
  for (std::size_t length = 0; length < 70; ++length) {
    std::string bytes(length, '\0');
    for (char& c : bytes) c = static_cast<char>(random());
    const std::string encoded = EncodeSegment(bytes);
    // The encoding must use the URL-safe alphabet without padding, so none of "+", "/" or "=" may
    // appear.
    EXPECT_EQ(encoded.find_first_of("+/="), std::string::npos);
    const auto decoded = DecodeSegment(encoded);
    ASSERT_TRUE(decoded.ok()) << length;
    EXPECT_EQ(decoded.value(), bytes);
  }
}

// The example token of RFC-conformant libraries (jwt.io), secret "your-256-bit-secret".
TEST(JwtTest, VerifiesAPublishedToken) {
  // The token is used verbatim from a well-known external example to check interoperability with
  // other implementations.
  const std::string token =
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkwIiwibmFtZSI6IkpvaG4gRG9lIiwiaWF0"
      "IjoxNTE2MjM5MDIyfQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c";
  const auto claims = Verify(token, "your-256-bit-secret", kNow);
  ASSERT_TRUE(claims.ok()) << claims.error().message();
  EXPECT_EQ(claims.value()["name"], "John Doe");
  // Under a different key the header and claims still parse, so the first failing check is the
  // signature.
  EXPECT_EQ(Verify(token, kKey, kNow).error().message(), kErrSignature);
}

TEST(JwtTest, SignWritesTheFixedHeaderAndSortedClaims) {
  const Json claims = {{"username", "admin"}, {"exp", kNow + 1}, {"name", "a<b"}};
  const auto token = Sign(claims, kKey);
  ASSERT_TRUE(token.ok());
  const std::string& text = token.value();
  const auto dot = text.find('.');
  EXPECT_EQ(DecodeSegment(text.substr(0, dot)).value(), kHs256Header);
  EXPECT_EQ(DecodeSegment(text.substr(dot + 1, text.rfind('.') - dot - 1)).value(),
            R"({"exp":1741570749,"name":"a\u003cb","username":"admin"})");
  EXPECT_EQ(Verify(text, kKey, kNow).value(), claims);
  // Signing is refused outright when the key is empty.
  EXPECT_FALSE(Sign(claims, "").ok());
}

struct RefusalRow {
  const char* name;
  std::string token;
  // Expected error text; an empty string means the token must be admitted.
  std::string refusal;  // empty: admitted
  VerifyOptions options = {};
};

std::string withClaims(const Json& claims) { return RawToken(kHs256Header, claims.dump()); }
// The claims are fixed with an exp 52 seconds after kNow, so only the header can decide the
// outcome.
std::string withHeader(const std::string& header) { return RawToken(header, R"({"exp":1741570800})"); }
std::string validToken() { return withClaims({{"exp", kNow + 60}}); }

std::vector<RefusalRow> refusalRows() {
  // The rows follow Verify's check order: segment count, header base64 and JSON, claims base64 and
  // JSON, alg, signature, then time claims. Each row breaks one check, or two to show which one
  // wins. Reported byte offsets count from the segment's start: "eyJhb" is one full group of four
  // plus a lone fifth character, hence byte 4. An appended "=" fails at header.size(). exp must be
  // strictly after now: kNow + 0.5 passes, while kNow and 0 fail. A missing exp or a string exp
  // passes here. Expiry is reported before nbf, iat before nbf, and accept_expired does not skip
  // iat.
  const std::string good = validToken();
  const auto dot = good.find('.');
  const std::string good_header = good.substr(0, dot);
  const std::string tampered = withClaims({{"exp", kNow + 3600}});
  return {
      {"Valid", good, ""},
      {"Empty", "", kErrSegments},
      {"OneSegment", "abc", kErrSegments},
      {"TwoSegments", good.substr(0, good.rfind('.')), kErrSegments},
      {"FourSegments", good + ".x", kErrSegments},
      {"HeaderBadBase64", "ey!J." + good.substr(dot + 1), "illegal base64 data at input byte 2"},
      {"HeaderPadded", good_header + "=" + good.substr(dot), "illegal base64 data at input byte " +
                                                                 std::to_string(good_header.size())},
      {"HeaderLoneCharacter", "eyJhb" + good.substr(dot), "illegal base64 data at input byte 4"},
      {"HeaderNotJson", withHeader("alg HS256"), "token header is not valid JSON"},
      {"HeaderArray", withHeader(R"(["HS256"])"), "token header is not a JSON object"},
      {"ClaimsBadBase64", good_header + ".e+J9." + good.substr(good.rfind('.') + 1),
       "illegal base64 data at input byte 1"},
      {"ClaimsNotJson", RawToken(kHs256Header, "{exp:1}"), "token claims are not valid JSON"},
      {"ClaimsString", RawToken(kHs256Header, R"("exp")"), "token claims are not a JSON object"},
      {"AlgMissing", withHeader(R"({"typ":"JWT"})"), kErrAlgUnspecified},
      {"AlgNumber", withHeader(R"({"alg":256})"), kErrAlgUnspecified},
      {"AlgNone", withHeader(R"({"alg":"none"})"), kErrInvalidAlgorithm},
      {"AlgRS256", withHeader(R"({"alg":"RS256"})"), kErrInvalidAlgorithm},
      {"AlgHS384", withHeader(R"({"alg":"HS384"})"), kErrInvalidAlgorithm},
      {"AlgUnknown", withHeader(R"({"alg":"HS257"})"), kErrAlgUnavailable},
      {"AlgLowerCase", withHeader(R"({"alg":"hs256"})"), kErrAlgUnavailable},
      {"OtherKey", RawToken(kHs256Header, R"({"exp":1741570800})", "another key"), kErrSignature},
      {"TamperedClaims", tampered.substr(0, tampered.rfind('.')) + good.substr(good.rfind('.')), kErrSignature},
      {"EmptySignature", good.substr(0, good.rfind('.') + 1), kErrSignature},
      {"SignatureExtraCharacter", good + "A", kErrSignature},
      {"SignatureBeforeExpiry", RawToken(kHs256Header, R"({"exp":1})", "another key"), kErrSignature},
      {"ExpInThePast", withClaims({{"exp", kNow - 1}}), kErrTokenExpired},
      {"ExpExactlyNow", withClaims({{"exp", kNow}}), kErrTokenExpired},
      {"ExpOneSecondAhead", withClaims({{"exp", kNow + 1}}), ""},
      {"ExpHalfSecondAhead", withClaims({{"exp", kNow + 0.5}}), ""},
      {"ExpZero", withClaims({{"exp", 0}}), kErrTokenExpired},
      {"ExpMissing", withClaims(Json::object()), ""},
      {"ExpString", withClaims({{"exp", "1741570800"}}), ""},
      {"IatInFuture", withClaims({{"exp", kNow + 60}, {"iat", kNow + 1}}), kErrUsedBeforeIssued},
      {"IatNow", withClaims({{"exp", kNow + 60}, {"iat", kNow}}), ""},
      {"NbfInFuture", withClaims({{"exp", kNow + 60}, {"nbf", kNow + 1}}), kErrNotValidYet},
      {"NbfNow", withClaims({{"exp", kNow + 60}, {"nbf", kNow}}), ""},
      {"ExpiredBeforeNbf", withClaims({{"exp", kNow}, {"nbf", kNow + 1}}), kErrTokenExpired},
      {"IatBeforeNbf", withClaims({{"iat", kNow + 1}, {"nbf", kNow + 1}}), kErrUsedBeforeIssued},
      {"ExpiredAccepted", withClaims({{"exp", kNow - 1}}), "", {.accept_expired = true}},
      {"ExpiredAcceptedButNotYetIssued", withClaims({{"exp", kNow - 1}, {"iat", kNow + 1}}),
       kErrUsedBeforeIssued, {.accept_expired = true}},
  };
}

void PrintTo(const RefusalRow& row, std::ostream* os) { *os << row.name; }

class JwtRefusalTest : public ::testing::TestWithParam<RefusalRow> {};

TEST_P(JwtRefusalTest, GivesTheFirstFailingCheck) {
  const RefusalRow& row = GetParam();
  const auto claims = Verify(row.token, kKey, kNow, row.options);
  if (row.refusal.empty()) {
    // On a wrong refusal the message shows which check fired.
    EXPECT_TRUE(claims.ok()) << claims.error().message();
  } else {
    ASSERT_FALSE(claims.ok());
    EXPECT_EQ(claims.error().message(), row.refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, JwtRefusalTest, ::testing::ValuesIn(refusalRows()),
                         [](const auto& row_info) { return std::string(row_info.param.name); });

}  // namespace
}  // namespace mm::auth
