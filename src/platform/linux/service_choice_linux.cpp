// Linux: which service manager backend this host uses, chosen by MOVRIK_SERVICE_MANAGER or by
// whether systemd runs.
#include "platform/service.hpp"

#include <filesystem>

#include "platform/paths.hpp"

namespace mm::platform {
namespace {

constexpr char kSystemdUnitDir[] = "/etc/systemd/system";
// Exists exactly when systemd is the running init system (sd_booted(3)).
constexpr char kSystemdRunDir[] = "/run/systemd/system";

}  // namespace

std::unique_ptr<ServiceManager> MakeHostServiceManager() {
  const std::string choice = GetEnv("MOVRIK_SERVICE_MANAGER");
  std::error_code ec;
  const bool systemd =
      choice == "systemd" || (choice != "local" && std::filesystem::is_directory(kSystemdRunDir, ec));
  if (systemd) return MakeSystemdServiceManager(kSystemdUnitDir);

  std::string root = ".";
  if (auto executable = ExecutablePath(); executable.ok()) {
    root = std::filesystem::path(executable.value()).parent_path().string();
  }
  return MakeLocalServiceManager(LocalServicesDir(root));
}

}  // namespace mm::platform
