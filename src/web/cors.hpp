// The cross-origin request step that runs for every routed request and the not-found answer.
#pragma once

#include "web/http_types.hpp"

namespace mm::web {

// Sets the five Access-Control-* headers on the response; a preflight (method exactly "OPTIONS")
// is answered there with 204 and no body, and the chain stops (no guard or handler runs).
void CorsStep(Context& ctx);

}  // namespace mm::web
