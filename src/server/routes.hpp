// The console's route table and the server task that serves it.
#pragma once

#include "auth/middleware.hpp"
#include "web/router.hpp"

namespace mm::server {

// Registers every route of the console on `router`, in the order the route table gives; the
// plugins are discovered (once) between the collector proxy and the plugin proxy.
void RegisterRoutes(web::Router& router, const auth::JwtMiddleware& jwt, const std::string& web_dir);

// The server task: starts the state poller, builds the JWT middleware and the routes, and serves
// HTTP on 0.0.0.0:8819 until the process ends. Returns only after a fatal line (never, in fact:
// failures end the process with status 1).
void RunServer();

}  // namespace mm::server
