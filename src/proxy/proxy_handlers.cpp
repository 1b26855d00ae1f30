// The collector and plugin proxy routes.
#include "proxy/proxy_handlers.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "http/connection.hpp"
#include "proxy/reverse_proxy.hpp"
#include "web/json_answer.hpp"

namespace mm::proxy {
namespace {

constexpr char kPluginHost[] = "http://127.0.0.1";
constexpr char kUnknownPlugin[] = "未安装对应插件";

// The catch-all parameter: the rest of the path behind the group's prefix, from its "/".
std::string apiPath(const web::Context& context) {
  std::string path = context.request.Param("apiPath");
  if (path.empty() || path.front() != '/') path.insert(path.begin(), '/');
  return path;
}

// An answer of our own keeps the headers that earlier steps set (the cross-origin headers).
void replyStatus(web::Context& context, http::Connection& connection, int status) {
  web::Response response;
  response.status = status;
  response.headers = context.response.headers;
  connection.Reply(std::move(response));
}

}  // namespace

web::ConnectionHandler CollectorProxy(const std::string& address) {
  Result<Upstream> upstream = ParseUpstream(address);
  return [upstream = std::move(upstream)](web::Context& context, http::Connection& connection) {
    if (!upstream.ok()) {
      replyStatus(context, connection, 500);
      return;
    }
    ReverseProxy(upstream.value()).Serve(context, connection, apiPath(context));
  };
}

web::ConnectionHandler PluginProxy(const PluginTable& plugins) {
  return [&plugins](web::Context& context, http::Connection& connection) {
    const std::string path = apiPath(context);
    // "/NAME/REST": the name lies between the first and the second "/".
    const std::size_t name_end = std::min(path.find('/', 1), path.size());
    const std::string_view name = std::string_view(path).substr(1, name_end - 1);
    const auto plugin = plugins.find(name);
    if (plugin == plugins.end()) {
      web::Response response;
      response.headers = context.response.headers;
      web::AnswerEnvelope(response, 404, kUnknownPlugin);
      connection.Reply(std::move(response));
      return;
    }
    Result<Upstream> upstream = ParseUpstream(kPluginHost + plugin->second.port);
    if (!upstream.ok()) {
      replyStatus(context, connection, 500);
      return;
    }
    context.request.headers.Set("Apikey", plugin->second.apikey);
    ReverseProxy(std::move(upstream).value())
        .Serve(context, connection, std::string_view(path).substr(name_end));
  };
}

}  // namespace mm::proxy
