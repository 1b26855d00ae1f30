// The process's command-line options: one text option "c" (the configuration file), parsed with
// the rules of Go's flag package, which the manager's users know from the original tool.
#pragma once

#include <string>
#include <vector>

namespace mm::config {

// The parsed "-c" option of a command line, or the exit status that the parser ends with.
struct CommandLineOptions {
  std::string config_path;   // empty when "-c" was not given (or given empty)
  int exit_status = -1;      // 0 or 2 when the parser asks the process to end, else -1
  std::string usage_output;  // what the parser prints on standard error (usage, or error + usage)
};

// Parses `args` (the arguments after the program name). Options are "-c path", "-c=path",
// "--c path" and "--c=path", the last one given counts; parsing stops at the first argument
// that is not an option ("-" alone, or one not starting with '-') and after "--". "-h", "-help"
// (one or two dashes, with or without "=value") ask for the usage and status 0; an undefined
// option, a malformed one ("---x", "-=x") or "-c" without a value give an error line, the usage
// and status 2. `program` names the program in the usage text.
CommandLineOptions ParseCommandLine(const std::string& program,
                                    const std::vector<std::string>& args);

// Records the arguments after the program name, as the process got them (read by Viper).
void SetCommandLine(std::vector<std::string> args);

// Records the program name as the process was invoked (argv[0]); without it the usage text names
// the executable's full path.
void SetProgramName(std::string program);

// What SetCommandLine and SetProgramName recorded (the program name falls back as said above).
std::vector<std::string> CommandLineArgs();
std::string ProgramName();

}  // namespace mm::config
