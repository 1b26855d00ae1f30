// The host's service manager, as the manager and the collector adapter drive it: install,
// uninstall, start, stop with a bounded wait, restart and state, for services addressed by name.
// Backends: linux/service_local_linux.cpp (the local service manager of movrik-sc),
// linux/service_systemd_linux.cpp (systemd through systemctl), win/service_win.cpp (the SCM).
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace mm::platform {

enum class ServiceState {
  kRunning,  // running or start pending
  kStopped,  // stopped, stop pending, pause pending, paused or continue pending
  kOther,    // any other state the service manager reports
};

struct ServiceDefinition {
  std::string name;
  std::string display_name;
  std::string description;
  std::string executable;  // full path of the program the service runs
  std::vector<std::string> arguments;
  bool auto_start = true;  // started with the host
};

// The message of the error that Status gives for a service that does not exist.
inline constexpr std::string_view kServiceNotInstalled = "the service is not installed";

// Stop polls the service's state at this interval and gives up after kStopWaitLimit.
inline constexpr std::chrono::milliseconds kStopPollInterval{50};
inline constexpr std::chrono::milliseconds kStopWaitLimit{20100};

// The Windows service control manager's texts for these refusals; the backends without texts of
// their own give the same.
inline constexpr std::string_view kServiceAlreadyRunning = "An instance of the service is already running.";
inline constexpr std::string_view kServiceNotStarted = "The service has not been started.";
inline constexpr std::string_view kServiceMarkedForDeletion =
    "The specified service has been marked for deletion.";

// The error of a Stop whose service has not stopped within `limit`:
// "service NAME did not stop within 20.1s".
Error StopTimeoutError(const std::string& name, std::chrono::milliseconds limit);

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;

  // Registers the service. An error when a service of that name exists.
  virtual Error Install(const ServiceDefinition& definition) = 0;
  // Removes the registration ("service NAME is not installed" when absent). A running service
  // keeps running; its registration goes when it stops.
  virtual Error Uninstall(const std::string& name) = 0;
  // Sends the start request and returns without waiting for the running state. Starting a
  // running service is an error.
  virtual Error Start(const std::string& name) = 0;
  // Sends the stop request, then polls every kStopPollInterval until the service is stopped.
  // An error when the service is not running, or when it has not stopped after kStopWaitLimit.
  virtual Error Stop(const std::string& name) = 0;
  // Stop as above, then Start; a failed stop ends it with that error.
  virtual Error Restart(const std::string& name) = 0;
  // A restart asked for by a program that the stop may end (the service's own helper): the
  // service manager is left to complete it. Refused like Restart when the service is not
  // running. By default the same as Restart, which suits managers that stop only the service's
  // main process.
  virtual Error RestartUnattended(const std::string& name) { return Restart(name); }
  // The service's state, or kServiceNotInstalled when it does not exist, or another error.
  virtual Result<ServiceState> Status(const std::string& name) = 0;
  // The command (found through the search path) whose exit status 0 tells that the service
  // exists: "sc query NAME", "movrik-sc query NAME", "systemctl cat NAME.service".
  virtual std::vector<std::string> ProbeCommand(const std::string& name) const = 0;
  // "local", "systemd" or "windows".
  virtual std::string_view Kind() const = 0;
};

// The backend for this host: on Linux MOVRIK_SERVICE_MANAGER=systemd|local chooses; without it
// systemd when /run/systemd/system exists, else the local service manager. Chosen once.
ServiceManager& Services();
// Replaces the process-wide backend (tests).
void SetServices(std::shared_ptr<ServiceManager> manager);

// Backends, for tests that drive one directly. `stop_wait_limit` replaces kStopWaitLimit.
std::unique_ptr<ServiceManager> MakeLocalServiceManager(const std::string& state_dir);
std::unique_ptr<ServiceManager> MakeLocalServiceManager(const std::string& state_dir,
                                                        std::chrono::milliseconds stop_wait_limit);
std::unique_ptr<ServiceManager> MakeSystemdServiceManager(const std::string& unit_dir);
std::unique_ptr<ServiceManager> MakeSystemdServiceManager(const std::string& unit_dir,
                                                          std::chrono::milliseconds stop_wait_limit);

// The backend that Services() picks on its first call (defined per OS).
std::unique_ptr<ServiceManager> MakeHostServiceManager();

// The local service manager's own view of a service's state, which `movrik-sc query` prints
// ("STOPPED", "RUNNING", "STOP_PENDING"); kServiceNotInstalled when the service does not exist.
enum class LocalServiceState { kStopped, kRunning, kStopPending };
Result<LocalServiceState> QueryLocalService(const std::string& state_dir, const std::string& name);

// The names the backends accept: not empty, not beginning with ".", without "/" or NUL (a name
// becomes a file name). Error "invalid service name \"NAME\"" otherwise.
Error CheckServiceName(const std::string& name);

// The local service manager's state directory: MOVRIK_SERVICES_DIR, else ".services" inside
// `fallback_root`.
std::string LocalServicesDir(const std::string& fallback_root);

}  // namespace mm::platform
