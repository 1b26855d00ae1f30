// The service probe.
#include "tools/service_probe.hpp"

#include <chrono>
#include <vector>

#include "platform/process.hpp"
#include "platform/service.hpp"

namespace mm::tools {

bool CheckServiceExists(const std::string& name) {
  std::vector<std::string> command = platform::Services().ProbeCommand(name);
  // An empty command means the platform offers no probe, so the service counts as absent and
  // nothing is started.
  if (command.empty()) return false;
  const std::string program = command.front();
  // The first element is the program; the remaining elements become its arguments.
  command.erase(command.begin());
  platform::ProcessOptions options;
  options.time_limit = std::chrono::seconds(30);
  options.search_path = true;
  // Only the run's error status decides; the tool's output is ignored.
  return platform::Processes().Run(program, command, options).error.ok();
}

}  // namespace mm::tools
