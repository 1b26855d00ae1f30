// Every route of the console; order and grouping are the API. Handlers that only read memory run
// inline on the network threads; everything else (service control, child processes, bcrypt,
// disk) on the worker pool.
#include "server/routes.hpp"

#include <filesystem>

#include "auth/guards.hpp"
#include "auth/user_info.hpp"
#include "console/control.hpp"
#include "console/logs.hpp"
#include "console/self_upgrade.hpp"
#include "console/settings.hpp"
#include "console/ui_upgrade.hpp"
#include "console/upgrade.hpp"
#include "proxy/plugin_map.hpp"
#include "proxy/proxy_handlers.hpp"
#include "streams/log_stream.hpp"
#include "streams/resource_stream.hpp"
#include "streams/state_stream.hpp"
#include "web/cors.hpp"
#include "web/static_files.hpp"

namespace mm::server {
namespace {

// Answers with a permanent redirect to the web UI, plus a short HTML body for clients that do not
// follow Location.
void redirectToWeb(web::Context& ctx) {
  ctx.response.status = 301;
  ctx.response.headers.Set("Location", "/web/");
  ctx.response.headers.Set("Content-Type", "text/html; charset=utf-8");
  ctx.response.body = "<a href=\"/web/\">Moved Permanently</a>.\n\n";
}

}  // namespace

void RegisterRoutes(web::Router& router, const auth::JwtMiddleware& jwt, const std::string& web_dir) {
  // The CORS step is added through Use before any route or group is registered.
  router.Use(web::CorsStep);

  auto root = router.Root();
  // Login and token refresh carry no guard of their own; refresh and the root redirect run inline,
  // while login takes the default mode.
  root.Post("/login", jwt.LoginHandler());
  root.Get("/refreshToken", jwt.RefreshHandler(), web::Run::kInline);
  root.Get("/", redirectToWeb, web::Run::kInline);

  // Every route in this group passes ConsoleGuard first; routes without a Run argument take the
  // default mode, and only getUserInfo, status and getApiKey run inline.
  router.Group("/movrikManage", {auth::ConsoleGuard(jwt)})
      .Get("/getUserInfo", auth::GetUserInfo, web::Run::kInline)
      .Get("/install", console::InstallMovrik)
      .Get("/remove", console::RemoveMovrik)
      .Get("/start", console::StartMovrik)
      .Get("/stop", console::StopMovrik)
      .Get("/restart", console::ReStartMovrik)
      .Post("/update", console::UpdateMovrik)
      .Get("/rollback", console::Rollback)
      .Get("/status", console::Status, web::Run::kInline)
      .Post("/updateSelf", console::UpdateSelf)
      .Post("/updateUi", console::UpdateUi)
      .Get("/logs/:service", console::GetLogFiles)
      .Post("/downloadLog", console::DownloadLog)
      .Post("/editUser", console::EditUser)
      .Post("/getApiKey", console::GetApiKey, web::Run::kInline)
      .Post("/genApiKey", console::GenApiKey)
      .Post("/updateNtp", console::UpdateNtp);

  // The streams sit behind the console guard; their token may come as the query parameter.
  router.Group("", {auth::StreamGuard(jwt)})
      .HandleConnection("GET", "/websocket/movrikstatus", streams::StateStream())
      .HandleConnection("GET", "/websocket/serverinfo", streams::ResourceStream())
      .HandleConnection("GET", "/websocket/log/:service", streams::LogStream());

  // Any method under /movrik, with the remainder of the path captured as apiPath, reaches
  // CollectorProxy once CollectorGuard admits it.
  router.Group("/movrik", {auth::CollectorGuard(jwt)}).Any("/*apiPath", proxy::CollectorProxy());

  // InitPluginMap runs here, after the collector proxy is registered and before the plugin group
  // is built.
  proxy::InitPluginMap();
  router.Group("/plugin", {auth::PluginGuard(jwt)}).Any("/*apiPath", proxy::PluginProxy());

  // web_dir is captured by value, so the lambda still holds the directory after RegisterRoutes
  // returns and its reference argument is gone.
  const auto serve = [web_dir](web::Context& ctx) {
    web::ServeStatic(web_dir, ctx.request.Param("filepath"), ctx.request, ctx.response);
  };
  // One handler serves both GET and HEAD for the same wildcard path.
  router.Root().Get("/web/*filepath", serve).Handle("HEAD", "/web/*filepath", serve);
}

}  // namespace mm::server
