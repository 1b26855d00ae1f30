// The service program object and the start task.
#include "program/program.hpp"

#include <thread>

#include "config/viper.hpp"
#include "logging/logger.hpp"
#include "logging/zap.hpp"
#include "program/server_task.hpp"

namespace mm::program {

Error Program::Start() {
  std::thread(RunStartTask).detach();
  return {};
}

Error Program::Stop() { return {}; }

void RunStartTask() {
  config::Viper();
  logging::SetGlobal(logging::Zap("movrik-manage.log"));
  std::thread server(RunServerTask);
  server.join();
}

}  // namespace mm::program
