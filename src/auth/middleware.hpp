// The JWT middleware of the console: the login and refresh routes that issue HS256 tokens to the
// one console user, and the token check that admits a request by its bearer token. Every refusal
// is the response envelope with "WWW-Authenticate: JWT realm=MovrikManageRealm".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.hpp"
#include "web/http_types.hpp"

namespace mm::auth {

inline constexpr char kRealm[] = "MovrikManageRealm";
inline constexpr std::int64_t kTokenLifetimeSeconds = 30 * 24 * 60 * 60;
// A token can be refreshed while its "orig_iat" lies at most this far back.
inline constexpr std::int64_t kMaxRefreshSeconds = kTokenLifetimeSeconds;
// The claim that holds the login name, and the Context key of the caller's User.
inline constexpr char kIdentityKey[] = "username";
// The Context key of the token's claims (std::shared_ptr<const nlohmann::json>).
inline constexpr char kPayloadKey[] = "JWT_PAYLOAD";
inline constexpr char kTokenHeadName[] = "Bearer";

// The identity of a token holder.
struct User {
  std::string name;       // claim "name": display name
  std::string user_name;  // claim "username": login name
};

// Unix seconds.
using Clock = std::function<std::int64_t()>;
std::int64_t SystemUnixSeconds();

// Cheap to copy: copies share the settings. Reads user.* of the running configuration at every
// request, so account changes apply without a restart.
class JwtMiddleware {
 public:
  // Fails for an empty key ("secret key is required").
  static Result<JwtMiddleware> Create(std::string key, Clock clock = SystemUnixSeconds);

  // The token check step. Takes the token from "Authorization: Bearer <token>", else from
  // "ApiKey: Bearer <token>"; with `query_token`, last from the query parameter "token" (the
  // WebSocket streams, which a browser cannot give headers). Admits with the claims stored under
  // kPayloadKey and the User under kIdentityKey, or refuses and aborts the chain.
  void CheckToken(web::Context& context, bool query_token = false) const;
  // POST /login: a JSON body {"username","password"} (keys in any case) checked against the
  // running configuration; answers {"code":200,"data":{"expire":..,"token":..}}.
  void Login(web::Context& context) const;
  // GET /refreshToken: a new token for a token that is valid or merely expired, while its
  // "orig_iat" is within kMaxRefreshSeconds; answers {"code":200,"expire":..,"token":..}.
  void Refresh(web::Context& context) const;

  web::Handler MiddlewareFunc() const;
  web::Handler LoginHandler() const;
  web::Handler RefreshHandler() const;

 private:
  struct Settings;
  explicit JwtMiddleware(std::shared_ptr<const Settings> settings) : settings_(std::move(settings)) {}
  std::shared_ptr<const Settings> settings_;
};

// The middleware signed with the key of `root_dir`/jwt.key, created at the first start. On
// failure the caller ends the process: PlainFatal("JWT Error:" + message).
Result<JwtMiddleware> MakeJwtMiddleware(const std::string& root_dir, Clock clock = SystemUnixSeconds);

// `unix_seconds` as RFC 3339 with whole seconds in the zone `utc_offset_seconds` east of UTC:
// "2025-04-09T17:39:08+08:00", "Z" for offset zero (the seconds of an offset are dropped).
std::string FormatRfc3339(std::int64_t unix_seconds, long utc_offset_seconds);
// The same in the host's local time zone: the "expire" of login and refresh answers.
std::string FormatLocalRfc3339(std::int64_t unix_seconds);

// What the token check stored with the request; nullptr when it did not run (a request admitted
// by its API key).
const nlohmann::json* RequestClaims(const web::Context& context);
const User* RequestUser(const web::Context& context);

}  // namespace mm::auth
