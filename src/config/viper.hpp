// Chooses config.yaml, loads it into the running configuration and reloads it when it changes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "config/command_line.hpp"
#include "config/loader.hpp"
#include "config/server_config.hpp"
#include "config/settings_tree.hpp"

namespace mm::config {

// Loads the configuration. Only the first element of `path` is used; without it the "-c"
// option of the command line (SetCommandLine), else config.yaml in the root directory. The
// choice is written through the plain logger. A missing or invalid file is fatal ("Fatal error
// config file: ..." through the plain logger, exit 1); options the parser does not know end the
// process with status 2, -h and -help with 0, after the usage on standard error. The loader and
// its watch are kept for the life of the process.
std::shared_ptr<Loader> Viper(const std::vector<std::string>& path = {});

// The path Viper uses and the plain-logger message that announces it, or the parser's verdict
// (exit_status 0 or 2 and what it prints) when the command line ends the process.
struct ConfigChoice {
  std::string path;
  std::string message;
  CommandLineOptions options;
};
ConfigChoice ChooseConfigPath(const std::vector<std::string>& path,
                              const std::string& program, const std::vector<std::string>& args,
                              const std::string& root_dir);

// Viper without the exits: loads `path`, starts its watch and decodes it into the running
// configuration, starting from the current record. After each reload the change handler prints
// "config file changed: PATH\n" through `print_change` (empty: standard output, flushed) and
// decodes the loader's tree (new, or the old one when the file could not be read) into the
// running configuration. Decoding failures are one plain-logger line each time; a watch that
// cannot start is one plain-logger line too. Fails only when the file cannot be loaded.
Result<std::shared_ptr<Loader>> LoadAndWatch(
    const std::string& path, std::function<void(std::string_view)> print_change = {},
    std::chrono::milliseconds settle = Loader::kSettleTime);

}  // namespace mm::config
