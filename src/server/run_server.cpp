// The server task.
#include <chrono>
#include <filesystem>
#include <thread>

#include "auth/middleware.hpp"
#include "common/plain_log.hpp"
#include "console/state_monitor.hpp"
#include "http/server.hpp"
#include "server/routes.hpp"
#include "tools/root_path.hpp"
#include "tools/server_info.hpp"

namespace mm::server {
namespace {

constexpr auto kStatePollInterval = std::chrono::seconds(60);

// Checks the collector once at once, then again 60 s after each check has ended.
void statePoller() {
  while (true) {
    console::checkMovrikStatus();
    std::this_thread::sleep_for(kStatePollInterval);
  }
}

}  // namespace

void RunServer() {
  std::thread(statePoller).detach();
  // The first CPU figure measures from here.
  tools::StartHostMetrics();

  auto jwt = auth::MakeJwtMiddleware(tools::RootDir());
  if (!jwt.ok()) PlainFatal("JWT Error:" + jwt.error().message());

  static web::Router router;
  RegisterRoutes(router, jwt.value(), (std::filesystem::path(tools::RootDir()) / "web").string());

  http::HttpServer server(router);
  if (auto err = server.Run()) PlainFatal("Start HTTP Server error " + err.message());
}

}  // namespace mm::server
