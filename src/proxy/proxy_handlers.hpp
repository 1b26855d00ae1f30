// The two proxy routes: the collector's HTTP API under "/movrik" and the plugins' HTTP services
// under "/plugin", both forwarding the catch-all path parameter "apiPath".
#pragma once

#include <string>

#include "proxy/plugin_map.hpp"
#include "web/router.hpp"

namespace mm::proxy {

// The collector's HTTP API.
inline constexpr char kCollectorAddress[] = "http://127.0.0.1:8820";

// Forwards every request to `address` with the path "apiPath" and the query unchanged; every
// header, "Apikey" and "Authorization" included, passes as sent. An address that is no valid
// upstream gives 500 with an empty body.
web::ConnectionHandler CollectorProxy(const std::string& address = kCollectorAddress);

// Forwards "/NAME/REST" of "apiPath" to the plugin NAME of `plugins` at "http://127.0.0.1" followed
// by its port, with the path REST ("/" when empty) and the header "Apikey" set to the plugin's
// key. An unknown name gives 404 {"code":404,"message":"未安装对应插件"}; a port that forms no valid
// address gives 500 with an empty body. `plugins` must outlive the handler.
web::ConnectionHandler PluginProxy(const PluginTable& plugins = PluginMap());

}  // namespace mm::proxy
