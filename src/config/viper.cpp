// Viper: choosing the configuration file, loading it and keeping the running configuration
// up to date while the file changes.
#include "config/viper.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <utility>

#include "common/plain_log.hpp"
#include "config/running_config.hpp"
#include "tools/root_path.hpp"

namespace mm::config {
namespace {

// The default file's name: it is joined to the root directory, or stands alone as a path relative
// to the working directory when the root directory is empty.
constexpr char kDefaultFileName[] = "config.yaml";

// This is the default printer for change notices. The flush makes each notice appear at once, even
// when standard output is buffered, for example when it goes to a pipe.
void printToStdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Update passes the current record, so keys that are absent or fail keep their present values. The
// failure is captured by reference and printed only after Update has returned.
void decodeIntoRunning(const Loader& loader) {
  Error failure;
  Update([&](Server& server) { failure = loader.Decode(server); });
  if (failure) PlainPrint(failure.message());
}

// The process-wide loader: never destroyed, so its watch runs for the life of the process.
std::shared_ptr<Loader>& loaderSlot() {
  // The slot is allocated on the heap and never deleted, so no static destructor tears the loader
  // and its watch down at process exit.
  static auto* slot = new std::shared_ptr<Loader>;
  return *slot;
}

// Guards the assignment of the process-wide slot in Viper.
std::mutex g_slot_mutex;

}  // namespace

// The order of choice is the explicit path, then the command line, then the default. With a
// non-empty `path` the command line is not parsed at all, so -h cannot end the process. For
// example, {"a.yaml", "b.yaml"} gives "a.yaml".
ConfigChoice ChooseConfigPath(const std::vector<std::string>& path, const std::string& program,
                              const std::vector<std::string>& args, const std::string& root_dir) {
  ConfigChoice choice;
  if (!path.empty()) {
    choice.path = path.front();
    choice.message = "您正在使用func Viper()传递的值,config的路径为" + choice.path + "\n";
    return choice;
  }
  choice.options = ParseCommandLine(program, args);
  // When the parser ends the process, path and message stay empty, so callers must test
  // exit_status before using the path.
  if (choice.options.exit_status >= 0) return choice;
  if (!choice.options.config_path.empty()) {
    choice.path = choice.options.config_path;
    choice.message = "您正在使用命令行的-c参数传递的值,config的路径为" + choice.path + "\n";
    return choice;
  }
  // For example, root "/opt/mm" gives "/opt/mm/config.yaml", and an empty root gives
  // "config.yaml".
  choice.path = root_dir.empty()
                    ? std::string(kDefaultFileName)
                    : (std::filesystem::path(root_dir) / kDefaultFileName).string();
  choice.message = "您正在使用默认的配置文件路径,config的路径为" + choice.path + "\n";
  return choice;
}

Result<std::shared_ptr<Loader>> LoadAndWatch(const std::string& path,
                                             std::function<void(std::string_view)> print_change,
                                             std::chrono::milliseconds settle) {
  auto loaded = Loader::Load(path);
  // A load failure returns before any watch starts or any decode runs, so the running
  // configuration is untouched.
  if (!loaded.ok()) return loaded.error();
  std::shared_ptr<Loader> loader = std::move(loaded.value());
  if (!print_change) print_change = printToStdout;
  // The handler owns the printer and runs once per reload.
  auto on_change = [print = std::move(print_change)](const Loader& changed) {
    print("config file changed: " + changed.path() + "\n");
    decodeIntoRunning(changed);
  };
  // A watch that cannot start is not fatal: the file is still decoded once below, it is just not
  // followed.
  if (auto err = loader->Watch(std::move(on_change), settle)) PlainPrint(err.message());
  decodeIntoRunning(*loader);
  return loader;
}

std::shared_ptr<Loader> Viper(const std::vector<std::string>& path) {
  const ConfigChoice choice =
      ChooseConfigPath(path, ProgramName(), CommandLineArgs(), tools::RootDir());
  // std::_Exit runs no atexit handlers and flushes nothing, which is why every output stream is
  // flushed just before it.
  if (choice.options.exit_status >= 0) {
    const std::string& output = choice.options.usage_output;
    std::fwrite(output.data(), 1, output.size(), stderr);
    std::fflush(nullptr);
    std::_Exit(choice.options.exit_status);
  }
  PlainPrint(choice.message);
  auto loader = LoadAndWatch(choice.path);
  if (!loader.ok()) PlainFatal("Fatal error config file: " + loader.error().message() + " \n");
  // The slot shares ownership with the returned pointer, which keeps the loader alive for the life
  // of the process.
  std::lock_guard lock(g_slot_mutex);
  loaderSlot() = loader.value();
  return loader.value();
}

}  // namespace mm::config
