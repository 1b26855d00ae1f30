// Whether a service is registered, asked of the host's service control tool.
#pragma once

#include <string>

namespace mm::tools {

// Runs the service manager's probe command ("sc query NAME", "movrik-sc query NAME" or
// "systemctl cat NAME.service"), found through the search path, and waits for it (at most
// 30 s). True exactly when the tool could be started and ended with status 0; any failure counts
// as absence.
bool CheckServiceExists(const std::string& name);

}  // namespace mm::tools
