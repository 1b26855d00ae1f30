// The access guards.
#include "auth/guards.hpp"

#include <botan/mem_ops.h>

#include "config/running_config.hpp"
#include "web/json_answer.hpp"

namespace mm::auth {
namespace {

constexpr std::string_view kCollectorStreamPrefix = "/movrik/websocket";

// Equal length and equal bytes, compared in constant time. An empty configured key never matches,
// as the header is non-empty here.
bool sameKey(const std::string& offered, const std::string& configured) {
  // Sizes are compared first, so the byte comparison never reads past the shorter string; only the
  // length comparison is not constant-time.
  return offered.size() == configured.size() &&
         Botan::constant_time_compare(reinterpret_cast<const std::uint8_t*>(offered.data()),
                                      reinterpret_cast<const std::uint8_t*>(configured.data()),
                                      offered.size());
}

enum class Exemption { kNone, kCollectorStreams, kPluginWebPages };

// The final return false is reached only for a value outside the three enumerators.
bool exempt(Exemption exemption, std::string_view path) {
  switch (exemption) {
    case Exemption::kNone: return false;
    // A plain prefix test, so "/movrik/websockets/a" is also let through.
    case Exemption::kCollectorStreams: return path.starts_with(kCollectorStreamPrefix);
    case Exemption::kPluginWebPages: return IsPluginWebPageRequest(path);
  }
  return false;
}

web::Handler makeGuard(const JwtMiddleware& jwt, Exemption exemption, bool query_token) {
  // The lambda keeps its own copy of jwt, so the guard does not depend on the caller's object
  // staying alive.
  return [jwt, exemption, query_token](web::Context& context) {
    if (exempt(exemption, context.request.path)) return;
    const std::string offered = context.request.headers.Get("Apikey");
    // With no Apikey header, the bearer token decides; when the header is present, the token is
    // never consulted.
    if (offered.empty()) return jwt.CheckToken(context, query_token);
    // The apikey is read from the current configuration on each request.
    if (sameKey(offered, config::Current()->apikey)) return;
    // A wrong key is answered with 403 and the chain is stopped, even if the request also carries
    // a valid token.
    context.response.headers.Set("WWW-Authenticate", "Apikey");
    web::AnswerEnvelope(context.response, 403, "无效的Apikey");
    context.Abort();
  };
}

}  // namespace

web::Handler ConsoleGuard(const JwtMiddleware& jwt) { return makeGuard(jwt, Exemption::kNone, false); }

web::Handler CollectorGuard(const JwtMiddleware& jwt) {
  return makeGuard(jwt, Exemption::kCollectorStreams, false);
}

web::Handler PluginGuard(const JwtMiddleware& jwt) {
  return makeGuard(jwt, Exemption::kPluginWebPages, false);
}

web::Handler StreamGuard(const JwtMiddleware& jwt) { return makeGuard(jwt, Exemption::kNone, true); }

bool IsPluginWebPageRequest(std::string_view path) {
  // parts[0] is the text before the first "/", parts[1] the plugin word, parts[3] the "web" word.
  std::string_view parts[4];
  std::size_t count = 0;
  std::size_t start = 0;
  // The path is split at most four times: "/plugin/a/web/x" gives "", "plugin", "a", "web" and
  // stops there, leaving the rest unsplit.
  while (count < 4) {
    const std::size_t slash = path.find('/', start);
    // When there is no further slash, substr(start, npos) takes the rest of the path as the last
    // part.
    parts[count++] = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // "/plugin/a" yields only three parts and is refused, while "/plugin/a/web" yields four and
  // passes.
  return count == 4 && parts[1] == "plugin" && parts[3] == "web";
}

}  // namespace mm::auth
