// Runs a program as a service or in the foreground. Started by the service manager, the program
// runs until the stop request; started from a console, until Ctrl+C (SIGINT) or SIGTERM. Both
// paths end in the same Stop call. Platform specific code is in linux/service_host_linux.cpp and
// win/service_host_win.cpp.
#pragma once

#include "common/error.hpp"

namespace mm::platform {

class ServiceProgram {
 public:
  virtual ~ServiceProgram() = default;
  // Called once the run begins; must return promptly.
  virtual Error Start() = 0;
  // Called on the stop request or the console interrupt.
  virtual Error Stop() = 0;
};

// Prepares the process for RunService: the stop signals are routed to the waiting thread.
// Call first thing in main, before any thread starts. Remembers whether the service manager
// started this process and removes the markers of that from the environment, so that programs
// the process runs do not take themselves for services.
void PrepareProcess();

// True when the host's service manager started this process (after PrepareProcess).
bool StartedByServiceManager();

// Calls program.Start(), waits for the stop request or the console interrupt, calls
// program.Stop() and returns. An error when the run cannot be set up or Start fails.
Error RunService(ServiceProgram& program);

}  // namespace mm::platform
