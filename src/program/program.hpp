// The service program object: Start launches the start task, Stop does nothing (the process ends
// when the service run returns).
#pragma once

#include "platform/service_host.hpp"

namespace mm::program {

class Program final : public platform::ServiceProgram {
 public:
  // ServiceProgram
  Error Start() override;
  Error Stop() override;
};

// The start task: loads the configuration, builds the global logger, then runs the server task
// and waits for it (for the life of the process).
void RunStartTask();

}  // namespace mm::program
