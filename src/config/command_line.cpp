// The "-c" option parser and the process's recorded command line.
#include "config/command_line.hpp"

#include <mutex>
#include <string_view>
#include <utility>

#include "platform/paths.hpp"

namespace mm::config {
namespace {

constexpr std::string_view kConfigOption = "c";

std::mutex g_mutex;
std::vector<std::string> g_args;
std::string g_program;

std::string usage(const std::string& program) {
  return "Usage of " + program + ":\n  -c string\n    \tchoose config file.\n";
}

CommandLineOptions fail(const std::string& program, const std::string& error) {
  CommandLineOptions options;
  options.exit_status = 2;
  options.usage_output = error + "\n" + usage(program);
  return options;
}

}  // namespace

CommandLineOptions ParseCommandLine(const std::string& program,
                                    const std::vector<std::string>& args) {
  CommandLineOptions options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An argument shorter than two bytes or not starting with '-' ends option parsing. So "-"
    // alone and the first plain argument stop the loop, and the arguments after it are not read.
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) break;  // "--" ends the options
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    // After the dashes are stripped, a name starting with '-' or '=' is malformed: "---x" gives
    // "-x", and "-=x" gives "=x".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail(program, "bad flag syntax: " + arg);
    }
    bool has_value = false;
    std::string value;
    // The search starts at 1 because the name's first byte is known not to be '='. "-c=a=b" splits
    // into name "c" and value "a=b". "-c=" gives an empty value that still counts as given.
    if (const auto eq = name.find('=', 1); eq != std::string::npos) {
      value = name.substr(eq + 1);
      has_value = true;
      name.resize(eq);
    }
    if (name != kConfigOption) {
      if (name == "help" || name == "h") {
        options.exit_status = 0;
        options.usage_output = usage(program);
        return options;
      }
      return fail(program, "flag provided but not defined: -" + name);
    }
    if (!has_value && i + 1 < args.size()) {
      value = args[++i];  // the next argument, whatever it looks like
      has_value = true;
    }
    if (!has_value) return fail(program, "flag needs an argument: -" + name);
    // Each later "-c" overwrites the earlier one: "-c a.yaml -c=b.yaml" leaves "b.yaml".
    options.config_path = value;
  }
  return options;
}

void SetCommandLine(std::vector<std::string> args) {
  std::lock_guard lock(g_mutex);
  g_args = std::move(args);
}

void SetProgramName(std::string program) {
  std::lock_guard lock(g_mutex);
  g_program = std::move(program);
}

std::vector<std::string> CommandLineArgs() {
  std::lock_guard lock(g_mutex);
  return g_args;
}

std::string ProgramName() {
  {
    std::lock_guard lock(g_mutex);
    // The lock is released before the executable path is looked up. If that lookup fails, the
    // usage names "movrik-manage".
    if (!g_program.empty()) return g_program;
  }
  auto executable = platform::ExecutablePath();
  return executable.ok() ? executable.value() : std::string("movrik-manage");
}

}  // namespace mm::config
