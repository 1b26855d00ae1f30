// The manager's version text, "movrik-manage_v" + version + "_" + 14 digits of build time.
#pragma once

#include <string>

namespace mm {

// The process-wide copy of the build's version text, made at first use. Read by the version
// command word and the state stream.
const std::string& ManagerVersion();

}  // namespace mm
