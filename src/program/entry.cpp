// Process start-up: version, root directory, start-up log; then a command word or the run.
#include "program/entry.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/plain_log.hpp"
#include "config/viper.hpp"
#include "logging/logger.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "platform/service_host.hpp"
#include "program/commands.hpp"
#include "program/program.hpp"
#include "tools/root_path.hpp"

namespace mm::program {
namespace {

// Programs the manager runs (the probe tool, the collector) share its service state, and the
// local service manager's tool is found beside the manager when it is not on the search path.
void prepareEnvironment(const std::string& root) {
  if (!platform::HasEnv("MOVRIK_SERVICES_DIR")) {
    platform::SetEnv("MOVRIK_SERVICES_DIR", platform::LocalServicesDir(root));
  }
  const std::string exe_dir = tools::GetRootAbPathByExecutable();
  if (exe_dir.empty()) return;
  std::string search = platform::GetEnv("PATH");
  const char sep = platform::SearchPathSeparator();
  std::size_t begin = 0;
  while (begin <= search.size()) {
    const std::size_t end = std::min(search.find(sep, begin), search.size());
    if (search.compare(begin, end - begin, exe_dir) == 0 && end - begin == exe_dir.size()) return;
    begin = end + 1;
  }
  platform::SetEnv("PATH", search.empty() ? exe_dir : search + sep + exe_dir);
}

[[noreturn]] void exitProcess(int status) {
  logging::Global().Flush();
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string word = argc > 1 ? argv[1] : "";
  const bool run = !IsCommandWord(word);
  // Before any thread starts: the stop signals go to the service run's wait.
  if (run) platform::PrepareProcess();

  const std::string root = tools::GetRootAbPath();
  tools::SetRootDir(root);

  const std::string startup_log = (std::filesystem::path(root) / "NoZap.log").string();
  auto log_file = platform::OpenTruncatedForAppend(startup_log, 0666);
  if (!log_file.ok()) {
    PlainPrint(log_file.error().message());
    return 1;
  }
  RedirectPlain(log_file.value());
  prepareEnvironment(root);

  if (RunCommandWord(word)) return 0;

  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  config::SetProgramName(argv[0]);
  config::SetCommandLine(std::move(args));

  std::cout << RunMessage() << "\n" << std::flush;
  Program program;
  if (auto err = platform::RunService(program)) {
    PlainPrint(err.message());
    exitProcess(1);
  }
  exitProcess(0);
}

}  // namespace mm::program
