// The command words: help, version, install, remove, start, stop, restart, status.
#include "program/commands.hpp"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <thread>

#include "common/build_info.hpp"
#include "common/plain_log.hpp"
#include "common/version.hpp"
#include "config/server_config.hpp"
#include "console/self_upgrade.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "tools/root_path.hpp"
#include "tools/service_probe.hpp"

namespace mm::program {
namespace {

// Shared by status and probed, so a missing service gets the same line whether it was found by a
// status query or by a probe.
std::string notInstalledLine() {
  return std::string("[Error] 服务") + kServiceName + "还未安装，请先执行install命令进行安装";
}

void install() {
  if (tools::CheckServiceExists(kServiceName)) {
    PlainPrint(std::string("服务") + kServiceName + "已安装，无需重复安装");
    return;
  }
  const std::filesystem::path config_path = std::filesystem::path(tools::RootDir()) / "config.yaml";
  std::error_code ec;
  // The error_code overload keeps a failed status call from throwing. The three branches below
  // separate a file that is present, one that is absent, and one whose state could not be checked.
  const auto status = std::filesystem::status(config_path, ec);
  if (!ec && std::filesystem::exists(status)) {
    // Leave the operator's file as it is.
  } else if (status.type() == std::filesystem::file_type::not_found) {
    const std::string text = config::DefaultConfigText(build::kDefaultPasswordHash);
    // A failed write returns before the service is registered, so the install ends with nothing
    // changed on the service side.
    if (auto err = platform::WriteNewFile(config_path.string(), text, 0644)) {
      PlainPrint("创建并写入配置文件发生异常，安装失败:" + err.message());
      return;
    }
  } else {
    std::cout << "发生了错误：" << ec.message() << "\n" << std::flush;
  }
  auto executable = platform::ExecutablePath();
  if (!executable.ok()) {
    PlainPrint("[Error] 服务安装失败:" + executable.error().message());
    return;
  }
  // Install receives the full definition built by ManagerServiceDefinition, which names the
  // running executable's absolute path as the program the service starts.
  if (auto err = platform::Services().Install(ManagerServiceDefinition(executable.value()))) {
    PlainPrint("[Error] 服务安装失败:" + err.message());
    return;
  }
  PlainPrint("服务安装成功");
}

void status() {
  auto state = platform::Services().Status(kServiceName);
  if (!state.ok()) {
    // The not-installed case is recognised only by comparing message text with
    // platform::kServiceNotInstalled, so the platform layer must return exactly that text.
    if (state.error().message() == platform::kServiceNotInstalled) {
      PlainPrint(notInstalledLine());
    } else {
      PlainPrint("[Error] 查询采集管理服务状态发生异常:" + state.error().message());
    }
    return;
  }
  switch (state.value()) {
    case platform::ServiceState::kRunning:
      PlainPrint("采集管理服务状态为：运行中");
      return;
    case platform::ServiceState::kStopped:
      PlainPrint("采集管理服务状态为：已停止");
      return;
    // kOther leaves the switch and reaches the "unknown state" line below, as any value without
    // its own case would.
    case platform::ServiceState::kOther:
      break;
  }
  PlainPrint("采集管理服务状态为：未知状态");
}

// start, stop and restart probe first and share their shape.
template <class Action>
void probed(Action action, const char* success, const char* failure) {
  // Probing first reports a missing service with the not-installed line instead of whatever error
  // the action itself would give.
  if (!tools::CheckServiceExists(kServiceName)) {
    PlainPrint(notInstalledLine());
    return;
  }
  if (auto err = action()) {
    // `failure` is a C string and the message a std::string, so + concatenates; "[Error] 服务启动失败:"
    // and a message "access denied" print as one line.
    PlainPrint(failure + err.message());
    return;
  }
  PlainPrint(success);
}

// The self-upgrade's helper, run detached by the process that is being replaced: the delay lets
// that process send the answer of the upgrade request before the stop ends it. The outcome goes
// to the start-up log; a failed restart leaves the service stopped (or, when the stop failed,
// still running the old executable) with the new executable in place.
constexpr std::chrono::seconds kRestartDelay{1};

// It still probes first, so a service removed in the meantime is reported instead of restarted,
// and it uses RestartUnattended rather than the Restart of the plain restart word.
void restartAfterUpgrade() {
  std::this_thread::sleep_for(kRestartDelay);
  probed([] { return platform::Services().RestartUnattended(kServiceName); }, "采集管理服务已重启完成",
         "[Error] 采集管理服务重启发生异常:");
}

}  // namespace

platform::ServiceDefinition ManagerServiceDefinition(const std::string& executable) {
  platform::ServiceDefinition definition;
  definition.name = kServiceName;
  definition.display_name = "Movrik Manage";
  definition.description = "采集服务管理程序，提供对采集服务的管理功能";
  definition.executable = executable;
  // auto_start asks the service manager to start the service when the host starts.
  definition.auto_start = true;
  return definition;
}

const std::string& HelpText() {
  // Built once on the first call; the returned reference stays valid for the life of the process.
  static const std::string text =
      "使用方法: 服务名称 install | remove | start | stop | status | restart | help | version\n"
      "    install: 安装采集服务作为系统服务\n"
      "    remove: 将采集服务从系统服务移除\n"
      "    start: 启动采集服务\n"
      "    stop: 停止采集服务\n"
      "    restart: 重启采集服务\n"
      "    status: 查看采集服务的状态\n"
      "    help: 查看采集服务的使用说明\n"
      "    version: 查看采集服务的版本\n"
      "    也可以不传参，不传参时服务将作为前台应用启动，关闭窗口后服务也将关闭\n"
      "例如: ./movrik.exe install\n";
  return text;
}

const std::string& RunMessage() {
  static const std::string text =
      "当前使用无参直接运行，可以使用有参后台运行，使用方法: 服务名称 install | remove | start | "
      "stop | status | restart | help | version，可以通过movrik-manage help查看更多使用说明";
  return text;
}

// The self-upgrade's word is listed here so that Main treats it as a command: PrepareProcess is
// skipped and no run starts. Matching is exact, so "status" is a command word and "Status" is not.
bool IsCommandWord(const std::string& word) {
  static const char* const kWords[] = {"help",  "version", "install", "remove",  "start",
                                       "stop",  "restart", "status",  console::kRestartServiceWord};
  for (const char* known : kWords) {
    if (word == known) return true;
  }
  return false;
}

// Every word that IsCommandWord accepts reaches one of these branches and gives true. Any other
// word, the empty one included, gives false, which Main takes as the run.
bool RunCommandWord(const std::string& word) {
  // The lambdas below capture this reference and are called inside probed before this function
  // returns, so the reference is still in scope when they run.
  auto& services = platform::Services();
  if (word == "help") {
    std::cout << HelpText() << std::flush;
  } else if (word == "version") {
    std::cout << ManagerVersion() << std::flush;
  } else if (word == "install") {
    install();
  } else if (word == "remove") {
    // Unlike start, stop and restart, remove does not probe first; whatever Uninstall returns for
    // a missing service is printed as it is.
    if (auto err = services.Uninstall(kServiceName)) {
      PlainPrint("[Error] 服务卸载失败:" + err.message());
    } else {
      PlainPrint("服务卸载成功");
    }
  } else if (word == "start") {
    probed([&] { return services.Start(kServiceName); }, "服务启动成功", "[Error] 服务启动失败:");
  } else if (word == "stop") {
    probed([&] { return services.Stop(kServiceName); }, "服务停止成功", "[Error] 服务停止失败:");
  } else if (word == "restart") {
    probed([&] { return services.Restart(kServiceName); }, "采集管理服务已重启完成",
           "[Error] 采集管理服务重启发生异常:");
  } else if (word == "status") {
    status();
  } else if (word == console::kRestartServiceWord) {
    restartAfterUpgrade();
  } else {
    return false;
  }
  return true;
}

}  // namespace mm::program
