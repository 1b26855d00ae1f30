// The default configuration file.
#include "config/server_config.hpp"

namespace mm::config {

// The "#" lines are YAML comments that the loader skips. `password_hash` is inserted unquoted on
// the password line. The port is a plain scalar 8819, which decoding stores in the text field as
// "8819", and the file has top-level keys only for zap, user, port and movrik-dir-path.
std::string DefaultConfigText(const std::string& password_hash) {
  std::string text;
  text += "# zap 日志配置\n";
  text += "zap:\n";
  text += "  level: error\n";
  text += "  format: console\n";
  text += "  prefix: \"[movrik-manage]\"\n";
  text += "  director: log\n";
  text += "  show-line: true\n";
  text += "  encode-level: LowercaseLevelEncoder\n";
  text += "  stacktrace-key: stacktrace\n";
  text += "  log-in-console: false\n";
  text += "\n";
  text += "# 用户配置\n";
  text += "user:\n";
  text += "  username: admin\n";
  text += "  password: " + password_hash + "\n";
  text += "  name: 管理员\n";
  text += "\n";
  text += "# 服务端口配置\n";
  text += "port: 8819\n";
  text += "# 采集服务程序所在的目录\n";
  text += "movrik-dir-path: movrik\n";
  return text;
}

}  // namespace mm::config
