// The command words that act on the manager's own service, and their exact output.
#pragma once

#include <optional>
#include <string>

#include "platform/service.hpp"

namespace mm::program {

inline constexpr char kServiceName[] = "MovrikManage";

// The manager's service definition; `executable` is the running executable's full path.
platform::ServiceDefinition ManagerServiceDefinition(const std::string& executable);

// The help text: 11 lines, each ended by a line feed.
const std::string& HelpText();
// Printed (with a line feed) before every run.
const std::string& RunMessage();

// True for the command words (and the internal word of the self-upgrade's restart helper).
bool IsCommandWord(const std::string& word);

// Acts on `word` when it is a command word (exact, case-sensitive) and returns true; false means
// "run". Output goes to standard output (help, version, one install case) or the plain logger.
bool RunCommandWord(const std::string& word);

}  // namespace mm::program
