// The collector control endpoints: install, remove, start, stop and restart of the collector's
// service, each followed by one state check, and the last known state word.
#pragma once

#include "web/http_types.hpp"

namespace mm::console {

// GET /movrikManage/install: runs the collector's own "install" in the collector directory.
void InstallMovrik(web::Context& ctx);
// GET /movrikManage/remove
void RemoveMovrik(web::Context& ctx);
// GET /movrikManage/start
void StartMovrik(web::Context& ctx);
// GET /movrikManage/stop: waits until the service has stopped.
void StopMovrik(web::Context& ctx);
// GET /movrikManage/restart: answers with the start endpoint's texts.
void ReStartMovrik(web::Context& ctx);
// GET /movrikManage/status: HTTP 500 and "code" 500 on every call, the current state word as the
// message; no query of the service.
void Status(web::Context& ctx);

}  // namespace mm::console
