// The process-wide service manager backend and the texts the backends share.
// Platform specific code is in linux/service_{local,systemd,choice}_linux.cpp and win/service_win.cpp.
#include "platform/service.hpp"

#include <filesystem>
#include <mutex>

#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace mm::platform {
namespace {

std::mutex& backendMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<ServiceManager>& currentBackend() {
  static std::shared_ptr<ServiceManager> backend;
  return backend;
}

// Backends replaced by SetServices stay alive: a caller may still hold the reference that
// Services() gave it. Only tests replace the backend, a few times at most.
std::vector<std::shared_ptr<ServiceManager>>& retiredBackends() {
  static std::vector<std::shared_ptr<ServiceManager>> retired;
  return retired;
}

}  // namespace

Error StopTimeoutError(const std::string& name, std::chrono::milliseconds limit) {
  return Error("service " + name + " did not stop within " + FormatSeconds(limit));
}

ServiceManager& Services() {
  std::lock_guard lock(backendMutex());
  auto& backend = currentBackend();
  if (!backend) backend = MakeHostServiceManager();
  return *backend;
}

void SetServices(std::shared_ptr<ServiceManager> manager) {
  std::lock_guard lock(backendMutex());
  if (currentBackend()) retiredBackends().push_back(std::move(currentBackend()));
  currentBackend() = std::move(manager);
}

std::string LocalServicesDir(const std::string& fallback_root) {
  std::string dir = GetEnv("MOVRIK_SERVICES_DIR");
  if (!dir.empty()) return dir;
  return (std::filesystem::path(fallback_root) / ".services").string();
}

Error CheckServiceName(const std::string& name) {
  if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return Error("invalid service name \"" + name + "\"");
  }
  return {};
}

}  // namespace mm::platform
