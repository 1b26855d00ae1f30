// The configuration records, filled from config.yaml.
#pragma once

#include <cstdint>
#include <string>

namespace mm::config {

// The console's single user account (key "user").
struct UserConfig {
  std::string name;      // name: display name
  std::string username;  // username: login name
  std::string password;  // password: bcrypt hash of the login password

  friend bool operator==(const UserConfig&, const UserConfig&) = default;
};

// Logging settings (key "zap"), read once when the logger is built.
struct Zap {
  std::string level;           // level
  std::string prefix;          // prefix
  std::string format;          // format
  std::string director;        // director
  std::string encode_level;    // encode-level
  std::string stacktrace_key;  // stacktrace-key
  std::int64_t max_size = 0;     // max-size, megabytes
  std::int64_t max_age = 0;      // max-age, days
  std::int64_t max_backups = 0;  // max-backups
  bool local_time = false;       // local-time
  bool compress = false;         // compress
  bool show_line = false;        // show-line
  bool log_in_console = false;   // log-in-console

  friend bool operator==(const Zap&, const Zap&) = default;
};

// The root record.
struct Server {
  UserConfig user;               // user
  Zap zap;                       // zap
  std::string port;              // port: written by install, read by nobody
  std::string movrik_dir_path;   // movrik-dir-path
  std::string apikey;            // apikey
  std::string ntp;               // ntp

  friend bool operator==(const Server&, const Server&) = default;
};

// The default config.yaml that install writes: 21 lines, with `password_hash` on line 15.
std::string DefaultConfigText(const std::string& password_hash);

}  // namespace mm::config
