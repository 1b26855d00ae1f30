// The access guards in front of the console, collector-proxy and plugin-proxy route groups: a
// request is admitted by its "Apikey" header, which must equal the configured apikey, or else by
// its bearer token. They differ only in the requests they let through unchecked.
#pragma once

#include <string_view>

#include "auth/middleware.hpp"
#include "web/http_types.hpp"

namespace mm::auth {

// "/movrikManage": no exemption.
web::Handler ConsoleGuard(const JwtMiddleware& jwt);
// "/movrik": paths beginning with "/movrik/websocket" pass unchecked (a plain prefix test).
web::Handler CollectorGuard(const JwtMiddleware& jwt);
// "/plugin": plugin web pages (IsPluginWebPageRequest) pass unchecked.
web::Handler PluginGuard(const JwtMiddleware& jwt);
// The console guard for the manager's WebSocket streams: a browser cannot set headers on a
// WebSocket, so the token may also come as the query parameter "token".
web::Handler StreamGuard(const JwtMiddleware& jwt);

// True for /plugin/NAME/web and every path below it: split at "/", at least four parts, the second
// "plugin" and the fourth "web". `path` is the decoded request path.
bool IsPluginWebPageRequest(std::string_view path);

}  // namespace mm::auth
