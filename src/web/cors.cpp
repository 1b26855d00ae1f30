// The cross-origin step: any origin may call the console's API, with credentials and the
// headers its pages send.
#include "web/cors.hpp"

namespace mm::web {

void CorsStep(Context& ctx) {
  Headers& headers = ctx.response.headers;
  headers.Set("Access-Control-Allow-Origin", "*");
  headers.Set("Access-Control-Allow-Credentials", "true");
  headers.Set("Access-Control-Allow-Headers",
              "Origin, X-Requested-With, Content-Type, Accept, Authorization, x-access-token");
  headers.Set("Access-Control-Expose-Headers",
              "Content-Length, Access-Control-Allow-Origin, Access-Control-Allow-Headers, "
              "Cache-Control, Content-Language, Content-Type");
  headers.Set("Access-Control-Allow-Methods", "POST, OPTIONS, GET, PUT");
  if (ctx.request.method == "OPTIONS") {
    ctx.response.status = 204;
    ctx.response.body.clear();
    ctx.response.file.reset();
    ctx.Abort();
  }
}

}  // namespace mm::web
