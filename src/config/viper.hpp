// Chooses config.yaml, loads it into the running configuration and reloads it when it changes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "config/server_config.hpp"

namespace mm::config {

// Keeps the file's settings tree and its watch; the watch runs for the life of the loader.
class Loader;

// Arguments after the program name, as the process got them; read by the "-c" option.
void SetCommandLine(std::vector<std::string> args);

// Loads the configuration. Only the first element of `path` is used; without it the "-c"
// option of the command line, else config.yaml in the root directory. A missing or invalid
// file is fatal ("Fatal error config file: ..." through the plain logger, exit 1); options the
// parser does not know end the process with status 2, -h and -help with 0.
std::shared_ptr<Loader> Viper(const std::vector<std::string>& path = {});

// The parsed "-c" option of `args`, or the exit status that the parser ended with.
struct CommandLineOptions {
  std::string config_path;  // empty when "-c" was not given
  int exit_status = -1;     // 0 or 2 when the parser asks the process to end, else -1
  std::string usage_output; // what the parser printed (usage, or the error and usage)
};
CommandLineOptions ParseCommandLine(const std::string& program, const std::vector<std::string>& args);

// Lenient decoding of YAML text into `into`. Keys compare without regard to case; a key the
// text does not hold leaves its field unchanged. Returns the failure of keys that could not be
// converted (the others are set), or the parse error when the text is not a YAML mapping.
Error DecodeYaml(const std::string& text, Server& into);

}  // namespace mm::config
