// The manager's self-upgrade: the uploaded executable replaces the manager's own, one backup is
// kept, and the manager's service is restarted by a detached helper so that the new one runs.
#pragma once

#include "web/http_types.hpp"

namespace mm::console {

// The internal command word of the helper: the new executable, started detached with it, waits a
// moment and restarts the service "MovrikManage", logging the outcome in the start-up log.
inline constexpr char kRestartServiceWord[] = "__restart-service";

// POST /movrikManage/updateSelf: multipart form, file field "file". Every answer has HTTP status
// 200, "code" 500 for a failure. On success the answer goes out first; the helper's restart
// then stops this process and starts the new executable.
void UpdateSelf(web::Context& ctx);

}  // namespace mm::console
