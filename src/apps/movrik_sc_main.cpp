// movrik-sc: the command-line tool of the local service manager, in the manner of the Windows
// "sc" tool. Exit status 0 on success; otherwise one line on standard error.
#include <cctype>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "platform/paths.hpp"
#include "platform/service.hpp"

namespace {

// Exit status 1 when an operation on the service failed, 2 when the command line was wrong and the
// usage text was printed.
constexpr int kFailed = 1;
constexpr int kUsage = 2;

constexpr char kUsageText[] =
    "usage: movrik-sc create NAME binPath= PATH [DisplayName= TEXT] [start= auto|demand]\n"
    "       movrik-sc delete NAME | start NAME | stop NAME | query NAME\n";

// Returns kUsage so that callers can write return usage(...) directly.
int usage(const std::string& problem) {
  std::cerr << "movrik-sc: " << problem << "\n" << kUsageText;
  return kUsage;
}

// Prints a single line, for example "movrik-sc: start NAME: message".
int fail(const std::string& word, const std::string& name, const mm::Error& err) {
  std::cerr << "movrik-sc: " << word << " " << name << ": " << err.message() << "\n";
  return kFailed;
}

std::string lower(std::string text) {
  // The cast to unsigned char keeps bytes above 127 out of the range where std::tolower's
  // behaviour is undefined.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The services directory is derived from the folder holding the executable; for
// /opt/m/bin/movrik-sc the root is /opt/m/bin, and it falls back to "." when the executable path
// cannot be found.
std::string stateDir() {
  std::string root = ".";
  if (auto executable = mm::platform::ExecutablePath(); executable.ok()) {
    root = std::filesystem::path(executable.value()).parent_path().string();
  }
  return mm::platform::LocalServicesDir(root);
}

// Options as "sc" writes them: the key with its "=" (case-insensitive), then the value as the
// next argument; "key=value" in one argument is taken too.
int create(const std::string& name, const std::vector<std::string>& options) {
  // Defaults: the display name is the service name and the service starts on demand unless start=
  // auto is given.
  mm::platform::ServiceDefinition definition;
  definition.name = name;
  definition.display_name = name;
  definition.auto_start = false;
  for (std::size_t i = 0; i < options.size(); ++i) {
    const std::size_t equals = options[i].find('=');
    // Every option must contain "=", so a bare word such as "auto" without its key is a usage
    // error.
    if (equals == std::string::npos) return usage("unexpected argument \"" + options[i] + "\"");
    const std::string key = lower(options[i].substr(0, equals));
    std::string value = options[i].substr(equals + 1);
    // When "=" ends the argument, the next argument is taken as the value: {"binPath=", "/x",
    // "start=", "auto"} reads binpath=/x with i moving to 1, then start=auto. A repeated key
    // simply overwrites the earlier one.
    if (equals + 1 == options[i].size()) {
      if (i + 1 == options.size()) return usage("missing value after \"" + options[i] + "\"");
      value = options[++i];
    }
    if (key == "binpath") {
      definition.executable = value;
    } else if (key == "displayname") {
      definition.display_name = value;
    } else if (key == "start") {
      const std::string start = lower(value);
      // The value is lowercased first, so "Auto" and "DEMAND" are accepted.
      if (start != "auto" && start != "demand") return usage("start= takes auto or demand");
      definition.auto_start = start == "auto";
    } else {
      return usage("unknown option \"" + options[i] + "\"");
    }
  }
  // Checked after the loop, so binPath= may appear anywhere among the options.
  if (definition.executable.empty()) return usage("create needs binPath=");
  // The manager is only built once the arguments are valid, so a usage error touches no service
  // state.
  auto manager = mm::platform::MakeLocalServiceManager(stateDir());
  if (auto err = manager->Install(definition)) return fail("create", name, err);
  return 0;
}

int query(const std::string& name) {
  auto state = mm::platform::QueryLocalService(stateDir(), name);
  if (!state.ok()) return fail("query", name, state.error());
  // Prints one state word on standard output and returns 0 for each of the three states.
  switch (state.value()) {
    case mm::platform::LocalServiceState::kRunning:
      std::cout << "RUNNING\n";
      break;
    case mm::platform::LocalServiceState::kStopPending:
      std::cout << "STOP_PENDING\n";
      break;
    case mm::platform::LocalServiceState::kStopped:
      std::cout << "STOPPED\n";
      break;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Every command needs at least the command word and the service name, so argc must be at least
  // 3.
  if (argc < 3) return usage("a command and a service name are needed");
  const std::string word = argv[1];
  const std::string name = argv[2];
  const std::vector<std::string> rest(argv + 3, argv + argc);
  if (word == "create") return create(name, rest);
  // Only create accepts further arguments; every other command refuses the first extra one.
  if (!rest.empty()) return usage("unexpected argument \"" + rest.front() + "\"");
  if (word == "query") return query(name);

  auto manager = mm::platform::MakeLocalServiceManager(stateDir());
  // A default-constructed Error tests false; each branch of the command chain replaces it with
  // that operation's result.
  mm::Error err;
  if (word == "delete") {
    err = manager->Uninstall(name);
  } else if (word == "start") {
    err = manager->Start(name);
  } else if (word == "stop") {
    err = manager->Stop(name);
  } else {
    return usage("unknown command \"" + word + "\"");
  }
  if (err) return fail(word, name, err);
  return 0;
}
