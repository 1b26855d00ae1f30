// Linux: the service run and the foreground run are the same: SIGTERM (the stop request of the
// local service manager and of systemd) and SIGINT (Ctrl+C) are blocked in every thread and taken
// with sigwait by the thread that runs the program.
#include "platform/service_host.hpp"

#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <signal.h>

#include "platform/paths.hpp"

namespace mm::platform {
namespace {

// Set by the local service manager for the programs it starts, and by systemd for its units.
constexpr const char* kServiceMarkers[] = {"MOVRIK_SERVICE_NAME", "INVOCATION_ID"};

bool started_by_service_manager = false;

sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void PrepareProcess() {
  // Threads inherit the mask of the thread that creates them, so doing this before any thread
  // starts blocks the signals process-wide.
  const sigset_t set = stopSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  for (const char* marker : kServiceMarkers) {
    if (HasEnv(marker)) started_by_service_manager = true;
    UnsetEnv(marker);
  }
}

bool StartedByServiceManager() { return started_by_service_manager; }

Error RunService(ServiceProgram& program) {
  // Without PrepareProcess the signals are at least blocked here, so that sigwait can take them
  // when they are directed at this thread.
  const sigset_t set = stopSignals();
  if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return Error(std::string("block stop signals: ") + std::strerror(rc));
  }
  if (auto err = program.Start()) return err;
  for (;;) {
    int signal = 0;
    const int rc = ::sigwait(&set, &signal);
    if (rc == 0 && (signal == SIGINT || signal == SIGTERM)) break;
    if (rc != 0 && rc != EINTR) return Error(std::string("wait for the stop signal: ") + std::strerror(rc));
  }
  return program.Stop();
}

}  // namespace mm::platform
