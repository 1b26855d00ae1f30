// A stand-in for the manager while measuring the streams: `stream_host [--port P] [--root DIR]`
// serves the three WebSocket streams (state, resource, live log) on 0.0.0.0:P with the root
// directory DIR, on the product's HTTP server with its default threads, until it is killed.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "http/server.hpp"
#include "streams/log_stream.hpp"
#include "streams/resource_stream.hpp"
#include "streams/state_stream.hpp"
#include "tools/root_path.hpp"
#include "tools/server_info.hpp"
#include "web/router.hpp"

int main(int argc, char** argv) {
  mm::http::ServerOptions options;
  std::string root = ".";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--port") {
      options.port = static_cast<std::uint16_t>(std::atoi(argv[i + 1]));
    } else if (arg == "--root") {
      root = argv[i + 1];
    } else {
      std::fputs("usage: stream_host [--port P] [--root DIR]\n", stderr);
      return 2;
    }
  }
  mm::tools::SetRootDir(root);
  mm::tools::StartHostMetrics();
  options.request_log = [](std::string_view) {};

  mm::web::Router router;
  router.Root()
      .HandleConnection("GET", "/websocket/movrikstatus", mm::streams::StateStream())
      .HandleConnection("GET", "/websocket/serverinfo", mm::streams::ResourceStream())
      .HandleConnection("GET", "/websocket/log/:service", mm::streams::LogStream());
  mm::http::HttpServer server(router, options);
  if (const mm::Error error = server.Run(); error) {
    std::fprintf(stderr, "%s\n", error.message().c_str());
    return 1;
  }
  return 0;
}
