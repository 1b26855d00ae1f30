// The collector service adapter.
#include "collector/movrik.hpp"

#include <chrono>
#include <filesystem>

#include "config/running_config.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/service.hpp"
#include "tools/root_path.hpp"
#include "tools/service_probe.hpp"

namespace mm::collector {
namespace {

// Probes the service; the sentinel when it is absent.
Error getMovrikService() {
  // IsNotInstalled recognises this error by its text alone, so the message must stay exactly
  // kNotInstalled.
  if (!tools::CheckServiceExists(kServiceName)) return Error(std::string(kNotInstalled));
  return {};
}

// Runs `program` with the single argument `word`, bounded by the time limit; of the process result
// only the output and the error are kept.
CommandOutput run(const std::string& program, const char* word, int time_limit_seconds) {
  platform::ProcessOptions options;
  options.time_limit = std::chrono::seconds(time_limit_seconds);
  auto result = platform::Processes().Run(program, {word}, options);
  return {std::move(result.output), std::move(result.error)};
}

}  // namespace

// A default Error is false here, so a success never counts as not installed.
bool IsNotInstalled(const Error& error) { return error && error.message() == kNotInstalled; }

std::string ExecutableFileName() { return platform::ExecutableName("movrik"); }

// Example: with a root directory of /opt/mm, an empty setting gives /opt/mm/movrik and
// "data/movrik" gives /opt/mm/data/movrik; make_preferred turns the separators into the host's
// own.
std::string GetMovrikDirPath() {
  std::string dir = config::Current()->movrik_dir_path;
  if (dir.empty()) dir = "movrik";
  const std::filesystem::path value(dir);
  if (value.is_absolute()) return dir;
  std::filesystem::path joined(tools::CleanPath((std::filesystem::path(tools::RootDir()) / value).string()));
  return joined.make_preferred().string();
}

bool IsInstalled() { return getMovrikService().ok(); }

// Uses the executable in `directory`, not the one under GetMovrikDirPath().
CommandOutput Install(const std::string& directory) {
  const auto program = (std::filesystem::path(directory) / ExecutableFileName()).string();
  return run(program, "install", kInstallTimeLimitSeconds);
}

Error Remove() {
  if (auto err = getMovrikService()) return err;
  return platform::Services().Uninstall(kServiceName);
}

Error Start() {
  if (auto err = getMovrikService()) return err;
  return platform::Services().Start(kServiceName);
}

Error Stop() {
  if (auto err = getMovrikService()) return err;
  return platform::Services().Stop(kServiceName);
}

Error ReStart() {
  if (auto err = getMovrikService()) return err;
  return platform::Services().Restart(kServiceName);
}

Result<std::string> Status() {
  if (auto err = getMovrikService()) return err;
  auto state = platform::Services().Status(kServiceName);
  if (!state.ok()) return state.error();
  // kOther, and any value the cases do not list, leaves the switch and ends in kUnknow below.
  switch (state.value()) {
    case platform::ServiceState::kRunning:
      return std::string(kRunning);
    case platform::ServiceState::kStopped:
      return std::string(kStopped);
    case platform::ServiceState::kOther:
      break;
  }
  return std::string(kUnknow);
}

// Reads the directory from the running configuration at each call, so a changed movrik-dir-path
// applies to the next version query.
CommandOutput Version() {
  return ExecFileVersion((std::filesystem::path(GetMovrikDirPath()) / ExecutableFileName()).string());
}

CommandOutput ExecFileVersion(const std::string& path) {
  return run(path, "version", kVersionTimeLimitSeconds);
}

}  // namespace mm::collector
