// The settings handlers.
#include "console/settings.hpp"

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include "auth/password.hpp"
#include "config/config_rewrite.hpp"
#include "config/running_config.hpp"
#include "logging/logger.hpp"
#include "web/json_answer.hpp"
#include "web/json_fields.hpp"

namespace mm::console {
namespace {

logging::Logger& log() { return logging::Global(); }

}  // namespace

// Gives each thread its own UUID generator, so concurrent requests never share one generator's
// state and need no lock for it.
std::string NewApiKey() {
  thread_local boost::uuids::random_generator generator;
  std::string text = boost::uuids::to_string(generator());
  // The UUID text has 36 characters, 32 hexadecimal digits in five groups joined by four dashes.
  // Dropping the dashes leaves the 32 digits, so every key is the fixed prefix followed by 32
  // characters.
  std::erase(text, '-');
  return "Quarvel" + text;
}

void EditUser(web::Context& ctx) {
  // Only the three listed keys are taken. A key absent from the body is absent from the map and is
  // handled by the lookup below.
  auto fields = web::DecodeStringFields(ctx.request.body, {"username", "password", "name"});
  if (!fields.ok()) {
    log().Error("解析用户信息发生异常", {{"error", fields.error().message()}});
    web::AnswerEnvelope(ctx.response, 500, "解析用户信息发生异常");
    return;
  }
  // An absent field and a field sent as "" both give an empty string. An empty value therefore
  // means "leave unchanged", and no field can be set to empty through this handler.
  auto value = [&](const char* key) {
    const auto it = fields.value().find(key);
    return it == fields.value().end() ? std::string() : it->second;
  };
  const std::string username = value("username");
  const std::string password = value("password");
  const std::string name = value("name");
  // The request is refused only when all three are empty. With any one of them present, the others
  // keep their stored values.
  if (username.empty() && password.empty() && name.empty()) {
    log().Error("用户信息更新时，所有字段都为空，不进行更新搞作");
    web::AnswerEnvelope(ctx.response, 500, "用户信息不能置空");
    return;
  }
  // The current configuration is read here, before any Set. A read failure is reported before
  // anything is changed.
  config::ConfigRewrite rewrite;
  if (rewrite.read_error()) {
    log().Error("更新用户信息时，读取配置文件发生异常", {{"error", rewrite.read_error().message()}});
    web::AnswerEnvelope(ctx.response, 500, "更新用户信息失败");
    return;
  }
  if (!username.empty()) rewrite.Set("user.username", username);
  // The password is stored only as the hash from EncryptPassword. If hashing fails, the handler
  // returns before Write, so no field of this request reaches the file.
  if (!password.empty()) {
    auto hash = auth::EncryptPassword(password);
    if (!hash.ok()) {
      log().Error("更新用户信息时，密码加密发生异常", {{"error", hash.error().message()}});
      web::AnswerEnvelope(ctx.response, 500, "更新用户信息失败，密码加密异常");
      return;
    }
    rewrite.Set("user.password", hash.value());
  }
  if (!name.empty()) rewrite.Set("user.name", name);
  // Nothing is written until every Set is done, so the username, password and name changes go out
  // in one write.
  if (auto err = rewrite.Write()) {
    log().Error("更新用户信息时，写入配置文件发生异常", {{"error", err.message()}});
    web::AnswerEnvelope(ctx.response, 500, "更新用户信息失败");
    return;
  }
  web::AnswerEnvelope(ctx.response, 200, "用户信息更新成功");
}

void GetApiKey(web::Context& ctx) {
  // Answers from the running configuration, not from the file. A key just stored by GenApiKey
  // shows here only once the reload has taken it in.
  web::AnswerJson(ctx.response, 200,
                  nlohmann::json{{"code", 200},
                                 {"data", config::Current()->apikey},
                                 {"message", "获取APIKEY成功"}});
}

void GenApiKey(web::Context& ctx) {
  const std::string key = NewApiKey();
  // A read failure and a write failure are reported separately. Either way the new key is not
  // returned.
  const auto outcome = config::RewriteConfig({{"apikey", key}});
  if (outcome.read_error) {
    log().Error("保存APIKEY发生异常，读取配置文件发生异常", {{"error", outcome.read_error.message()}});
    web::AnswerEnvelope(ctx.response, 500, "保存APIKEY发生异常");
    return;
  }
  if (outcome.write_error) {
    log().Error("保存APIKEY发生异常，将key写入配置文件发生异常", {{"error", outcome.write_error.message()}});
    web::AnswerEnvelope(ctx.response, 500, "保存APIKEY发生异常");
    return;
  }
  // The new key is returned directly, so the caller has it before the running configuration
  // reloads.
  web::AnswerJson(ctx.response, 200,
                  nlohmann::json{{"code", 200}, {"data", key}, {"message", "生成APIKEY成功"}});
}

void UpdateNtp(web::Context& ctx) {
  auto fields = web::DecodeStringFields(ctx.request.body, {"ntp"});
  if (!fields.ok()) {
    log().Error("解析Ntp配置发生异常", {{"error", fields.error().message()}});
    web::AnswerEnvelope(ctx.response, 500, "解析Ntp配置发生异常");
    return;
  }
  const auto it = fields.value().find("ntp");
  // A missing "ntp" field becomes an empty string, and it is still written. The value is not
  // checked in any way.
  const std::string ntp = it == fields.value().end() ? std::string() : it->second;
  const auto outcome = config::RewriteConfig({{"ntp", ntp}});
  if (outcome.read_error) {
    log().Error("保存Ntp发生异常，读取配置文件发生异常", {{"error", outcome.read_error.message()}});
    web::AnswerEnvelope(ctx.response, 500, "保存Ntp发生异常");
    return;
  }
  if (outcome.write_error) {
    log().Error("保存Ntp配置发生异常，将key写入配置文件发生异常", {{"error", outcome.write_error.message()}});
    web::AnswerEnvelope(ctx.response, 500, "保存Ntp配置发生异常");
    return;
  }
  web::AnswerEnvelope(ctx.response, 200, "保存成功");
}

}  // namespace mm::console
