// fuzz-libs: mm_auth
// Feeds arbitrary header values, query strings and tokens to the guards, the token check and the
// refresh route, arbitrary claims under a valid signature (so that the checks after the signature
// are reached too) and arbitrary login bodies. Input: one mode byte, then the data; the header
// modes split the data at '\n' into path, Authorization, ApiKey, Apikey and query.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "auth/guards.hpp"
#include "auth/jwt.hpp"
#include "auth/middleware.hpp"
#include "auth/user_info.hpp"
#include "config/running_config.hpp"

namespace {

constexpr char kKey[] = "0123456789abcdef0123456789abcdef";
constexpr std::int64_t kNow = 1741570748;

std::vector<std::string> fields(std::string_view data, std::size_t count) {
  std::vector<std::string> out(count);
  for (std::size_t i = 0; i < count && !data.empty(); ++i) {
    const auto end = i + 1 == count ? std::string_view::npos : data.find('\n');
    out[i] = std::string(data.substr(0, end));
    data = end == std::string_view::npos ? std::string_view() : data.substr(end + 1);
  }
  return out;
}

const mm::auth::JwtMiddleware& middleware() {
  static const mm::auth::JwtMiddleware jwt = [] {
    mm::config::Update([](mm::config::Server& s) {
      s.user.username = "admin";
      s.user.name = "Admin";
      // bcrypt of "secret" at cost 4, so that a found login stays cheap.
      s.user.password = "$2a$04$QopduV1fXUOctH6.akL.RurflHGjZAwnWgm55JcK1b10EXZFDNLLC";
      s.apikey = "k3y";
    });
    return mm::auth::JwtMiddleware::Create(kKey, [] { return kNow; }).value();
  }();
  return jwt;
}

void run(const mm::web::Handler& step, mm::web::Context& context) {
  step(context);
  if (!context.Aborted()) mm::auth::GetUserInfo(context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const auto& jwt = middleware();
  const std::string_view data(reinterpret_cast<const char*>(bytes) + 1, size - 1);
  const auto f = fields(data, 5);
  mm::web::Context context;
  context.request.path = f[0];
  context.request.raw_query = f[4];
  if (!f[1].empty()) context.request.headers.Add("Authorization", f[1]);
  if (!f[2].empty()) context.request.headers.Add("ApiKey", f[2]);
  if (!f[3].empty()) context.request.headers.Add("Apikey", f[3]);

  switch (bytes[0] % 7) {
    case 0: run(mm::auth::ConsoleGuard(jwt), context); break;
    case 1: run(mm::auth::CollectorGuard(jwt), context); break;
    case 2: run(mm::auth::PluginGuard(jwt), context); break;
    case 3: run(mm::auth::StreamGuard(jwt), context); break;
    case 4: jwt.Refresh(context); break;
    case 5: {
      // The whole input is the claims text of a correctly signed token.
      const std::string input = mm::auth::EncodeSegment(R"({"alg":"HS256","typ":"JWT"})") + "." +
                                mm::auth::EncodeSegment(data);
      const std::string header = "Bearer " + input + "." + mm::auth::SignatureOf(input, kKey);
      mm::web::Context signed_context;
      signed_context.request.headers.Add("Authorization", header);
      run(jwt.MiddlewareFunc(), signed_context);
      mm::web::Context refresh_context;
      refresh_context.request.headers.Add("Authorization", header);
      jwt.Refresh(refresh_context);
      break;
    }
    case 6: {
      context.request.body = std::string(data);
      jwt.Login(context);
      break;
    }
  }
  (void)mm::auth::Verify(data, kKey, kNow);
  return 0;
}
