// The user-info handler.
#include "auth/user_info.hpp"

#include <nlohmann/json.hpp>

#include "auth/middleware.hpp"
#include "config/running_config.hpp"
#include "web/json_answer.hpp"

namespace mm::auth {
namespace {

// Copies the claim, or gives a JSON null when the token lacks it, so the answer always carries
// both keys.
nlohmann::json claimOrNull(const nlohmann::json& claims, const char* name) {
  const auto it = claims.find(name);
  return it == claims.end() ? nlohmann::json() : *it;
}

}  // namespace

void GetUserInfo(web::Context& context) {
  nlohmann::json data;
  // No claims means the token check did not run (a caller admitted by its API key); the configured
  // user then fills both fields.
  if (const nlohmann::json* claims = RequestClaims(context)) {
    data = {{"name", claimOrNull(*claims, "name")}, {"userName", claimOrNull(*claims, kIdentityKey)}};
  } else {
    const auto config = config::Current();
    data = {{"name", config->user.name}, {"userName", config->user.username}};
  }
  web::AnswerJson(context.response, 200, nlohmann::json{{"code", 200}, {"data", std::move(data)}});
}

}  // namespace mm::auth
