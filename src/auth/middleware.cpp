// The JWT middleware: token lookup, the token check, login and refresh.
#include "auth/middleware.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <botan/mem_ops.h>

#include "auth/jwt.hpp"
#include "auth/password.hpp"
#include "auth/signing_key.hpp"
#include "config/running_config.hpp"
#include "platform/time.hpp"
#include "web/json_answer.hpp"

namespace mm::auth {

namespace {

// Tokens whose signature checked out, with what the check stored for them. A token is presented
// with every request of a console session, and its signature check (two SHA-256 runs, base64 and
// JSON decoding) was most of a request's cost. Only the time checks depend on the moment: they run
// at every request. Forged tokens never enter, so the table holds the few tokens of real sessions;
// when it is full, one entry makes room.
class VerifiedTokens {
 public:
  struct Entry {
    std::shared_ptr<const nlohmann::json> claims;
    User user;
  };

  std::optional<Entry> Find(const std::string& token) const {
    std::lock_guard lock(mutex_);
    const auto it = entries_.find(token);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  void Add(const std::string& token, Entry entry) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= kCapacity && !entries_.contains(token)) entries_.erase(entries_.begin());
    entries_.insert_or_assign(token, std::move(entry));
  }

 private:
  static constexpr std::size_t kCapacity = 256;
  // A presented token meets a kept one only after their hashes matched; the bytes are then
  // compared in constant time all the same.
  struct SameToken {
    bool operator()(const std::string& a, const std::string& b) const {
      return a.size() == b.size() &&
             Botan::constant_time_compare(reinterpret_cast<const std::uint8_t*>(a.data()),
                                          reinterpret_cast<const std::uint8_t*>(b.data()), a.size());
    }
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry, std::hash<std::string>, SameToken> entries_;
};

}  // namespace

struct JwtMiddleware::Settings {
  std::string key;
  Clock clock;
  mutable VerifiedTokens verified;  // shared by the copies of the middleware
};

namespace {

constexpr char kErrEmptyAuthHeader[] = "auth header is empty";
constexpr char kErrInvalidAuthHeader[] = "auth header is invalid";
constexpr char kErrMissingLoginValues[] = "missing Username or Password";
constexpr char kErrFailedAuthentication[] = "incorrect Username or Password";
constexpr char kErrFailedTokenCreation[] = "failed to create JWT Token";
constexpr char kErrExpiredToken[] = "token is expired";
constexpr char kErrMissingExpField[] = "missing exp field";
constexpr char kErrWrongFormatOfExp[] = "exp must be float64 format";
constexpr char kErrForbidden[] = "you don't have permission to access this resource";

// Sets the realm header, answers the envelope and stops the chain.
void refuse(web::Context& context, int status, std::string_view message) {
  context.response.headers.Set("WWW-Authenticate", std::string("JWT realm=") + kRealm);
  web::AnswerEnvelope(context.response, status, message);
  context.Abort();
}

// One header source: "Bearer" and the token, split at the first blank.
Result<std::string> tokenFromHeader(const web::Request& request, std::string_view name) {
  const std::string value = request.headers.Get(name);
  if (value.empty()) return Error(kErrEmptyAuthHeader);
  const auto blank = value.find(' ');
  if (blank == std::string::npos || value.compare(0, blank, kTokenHeadName) != 0) {
    return Error(kErrInvalidAuthHeader);
  }
  return value.substr(blank + 1);
}

// The sources in order; the first non-empty token wins. When none yields one, the last source's
// failure counts; a source that yields an empty token ("Bearer ") is no failure, and the empty
// token then fails verification.
Result<std::string> lookupToken(const web::Request& request, bool query_token) {
  std::string token;
  Error failure;
  for (const char* name : {"Authorization", "ApiKey"}) {
    auto found = tokenFromHeader(request, name);
    failure = found.ok() ? Error() : found.error();
    if (found.ok()) token = std::move(found.value());
    if (!token.empty()) return token;
  }
  if (query_token) {
    token = request.Query("token");
    if (!token.empty()) return token;
  }
  if (failure) return failure;
  return token;
}

std::string stringClaim(const nlohmann::json& claims, const char* name) {
  const auto it = claims.find(name);
  return it != claims.end() && it->is_string() ? it->get<std::string>() : std::string();
}

struct LoginValues {
  std::string username;
  std::string password;
};

// The body as JSON: keys compare without regard to ASCII case, unknown keys are ignored, a later
// key overrides an earlier one, null leaves a field empty; both fields must end up non-empty.
std::optional<LoginValues> decodeLogin(const std::string& body) {
  const auto doc = nlohmann::ordered_json::parse(body, nullptr, false);
  if (doc.is_discarded() || !(doc.is_object() || doc.is_null())) return std::nullopt;
  LoginValues values;
  if (doc.is_object()) {
    for (const auto& [key, value] : doc.items()) {
      std::string* field = web::EqualsIgnoreCase(key, "username")   ? &values.username
                           : web::EqualsIgnoreCase(key, "password") ? &values.password
                                                                    : nullptr;
      if (field == nullptr || value.is_null()) continue;
      if (!value.is_string()) return std::nullopt;
      *field = value.get<std::string>();
    }
  }
  if (values.username.empty() || values.password.empty()) return std::nullopt;
  return values;
}

}  // namespace

std::int64_t SystemUnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Result<JwtMiddleware> JwtMiddleware::Create(std::string key, Clock clock) {
  if (key.empty()) return Error("secret key is required");
  auto settings = std::make_shared<Settings>();
  settings->key = std::move(key);
  settings->clock = clock ? std::move(clock) : Clock(SystemUnixSeconds);
  return JwtMiddleware(std::move(settings));
}

void JwtMiddleware::CheckToken(web::Context& context, bool query_token) const {
  auto token = lookupToken(context.request, query_token);
  if (!token.ok()) return refuse(context, 401, token.error().message());
  const std::int64_t now = settings_->clock();
  auto verified = settings_->verified.Find(token.value());
  if (!verified) {
    auto claims = VerifySignature(token.value(), settings_->key);
    if (!claims.ok()) return refuse(context, 401, claims.error().message());
    User user{stringClaim(claims.value(), "name"), stringClaim(claims.value(), kIdentityKey)};
    verified = VerifiedTokens::Entry{std::make_shared<const nlohmann::json>(std::move(claims.value())),
                                     std::move(user)};
    settings_->verified.Add(token.value(), *verified);
  }
  const nlohmann::json& claims = *verified->claims;
  if (Error error = CheckTimeClaims(claims, now)) return refuse(context, 401, error.message());

  const auto exp = claims.find("exp");
  if (exp == claims.end() || exp->is_null()) return refuse(context, 400, kErrMissingExpField);
  if (!exp->is_number()) return refuse(context, 400, kErrWrongFormatOfExp);
  if (std::trunc(exp->get<double>()) < static_cast<double>(now)) {
    return refuse(context, 401, kErrExpiredToken);
  }

  context.Set(kPayloadKey, std::move(verified->claims));
  const bool allowed = verified->user.user_name == config::Current()->user.username;
  context.Set(kIdentityKey, std::move(verified->user));
  if (!allowed) return refuse(context, 403, kErrForbidden);
}

void JwtMiddleware::Login(web::Context& context) const {
  const auto values = decodeLogin(context.request.body);
  if (!values) return refuse(context, 401, kErrMissingLoginValues);
  const auto config = config::Current();
  if (values->username != config->user.username ||
      !EqualsPassword(config->user.password, values->password)) {
    return refuse(context, 401, kErrFailedAuthentication);
  }

  const std::int64_t now = settings_->clock();
  const std::int64_t expire = now + kTokenLifetimeSeconds;
  nlohmann::json claims = {{kIdentityKey, config->user.username},
                           {"name", config->user.name},
                           {"exp", expire},
                           {"orig_iat", now}};
  auto token = Sign(claims, settings_->key);
  if (!token.ok()) return refuse(context, 401, kErrFailedTokenCreation);
  web::AnswerJson(context.response, 200,
                  nlohmann::json{{"code", 200},
                                 {"data", {{"expire", FormatLocalRfc3339(expire)}, {"token", token.value()}}}});
}

void JwtMiddleware::Refresh(web::Context& context) const {
  auto token = lookupToken(context.request, false);
  if (!token.ok()) return refuse(context, 401, token.error().message());
  const std::int64_t now = settings_->clock();
  auto claims = Verify(token.value(), settings_->key, now, {.accept_expired = true});
  if (!claims.ok()) return refuse(context, 401, claims.error().message());

  // A token without a numeric "orig_iat" cannot show its age: it is too old.
  const auto orig_iat = claims.value().find("orig_iat");
  if (orig_iat == claims.value().end() || !orig_iat->is_number() ||
      std::trunc(orig_iat->get<double>()) < static_cast<double>(now - kMaxRefreshSeconds)) {
    return refuse(context, 401, kErrExpiredToken);
  }

  const std::int64_t expire = now + kTokenLifetimeSeconds;
  nlohmann::json renewed = std::move(claims.value());
  renewed["exp"] = expire;
  renewed["orig_iat"] = now;
  auto signed_token = Sign(renewed, settings_->key);
  if (!signed_token.ok()) return refuse(context, 401, signed_token.error().message());
  web::AnswerJson(context.response, 200,
                  nlohmann::json{{"code", 200},
                                 {"expire", FormatLocalRfc3339(expire)},
                                 {"token", signed_token.value()}});
}

web::Handler JwtMiddleware::MiddlewareFunc() const {
  return [self = *this](web::Context& context) { self.CheckToken(context); };
}

web::Handler JwtMiddleware::LoginHandler() const {
  return [self = *this](web::Context& context) { self.Login(context); };
}

web::Handler JwtMiddleware::RefreshHandler() const {
  return [self = *this](web::Context& context) { self.Refresh(context); };
}

Result<JwtMiddleware> MakeJwtMiddleware(const std::string& root_dir, Clock clock) {
  auto key = LoadOrCreateSigningKey(root_dir);
  if (!key.ok()) return key.error();
  return JwtMiddleware::Create(std::move(key.value()), std::move(clock));
}

std::string FormatRfc3339(std::int64_t unix_seconds, long utc_offset_seconds) {
  using namespace std::chrono;
  const sys_seconds local{seconds{unix_seconds + utc_offset_seconds}};
  const auto day = floor<days>(local);
  const year_month_day date{day};
  const hh_mm_ss time{local - day};
  char zone[32] = "Z";
  if (utc_offset_seconds != 0) {
    const long minutes = (utc_offset_seconds < 0 ? -utc_offset_seconds : utc_offset_seconds) / 60;
    std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", utc_offset_seconds < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
  }
  char text[96];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02lld%s", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<long long>(time.seconds().count()), zone);
  return text;
}

std::string FormatLocalRfc3339(std::int64_t unix_seconds) {
  return FormatRfc3339(unix_seconds, platform::UtcOffsetSeconds(static_cast<std::time_t>(unix_seconds)));
}

const nlohmann::json* RequestClaims(const web::Context& context) {
  const std::any* value = context.Get(kPayloadKey);
  const auto* claims = value ? std::any_cast<std::shared_ptr<const nlohmann::json>>(value) : nullptr;
  return claims ? claims->get() : nullptr;
}

const User* RequestUser(const web::Context& context) {
  const std::any* value = context.Get(kIdentityKey);
  return value ? std::any_cast<User>(value) : nullptr;
}

}  // namespace mm::auth
