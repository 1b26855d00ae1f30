// The process-wide service manager: the backend choice, its replacement, the local state
// directory and the stop time-out text.
#include "platform/service.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/paths.hpp"
#include "support/temp_root.hpp"

namespace mm::platform {
namespace {

TEST(ServicesTest, BackendFollowsMovrikServiceManager) {
  // With no usable choice, the backend is systemd when /run/systemd/system is a directory and
  // local otherwise.
  const std::string detected = std::filesystem::is_directory("/run/systemd/system") ? "systemd" : "local";
  const std::pair<const char*, std::string> rows[] = {
      {"systemd", "systemd"}, {"local", "local"}, {"", detected}, {"other", detected}};
  for (const auto& [choice, kind] : rows) {
    SCOPED_TRACE(choice);
    SetEnv("MOVRIK_SERVICE_MANAGER", choice);
    EXPECT_EQ(MakeHostServiceManager()->Kind(), kind);
  }
  UnsetEnv("MOVRIK_SERVICE_MANAGER");
}

TEST(ServicesTest, SetServicesReplacesTheBackendUntilReset) {
  test::TempRoot root;
  std::shared_ptr<ServiceManager> local = MakeLocalServiceManager(root.str());
  SetServices(local);
  EXPECT_EQ(&Services(), local.get());
  // nullptr resets Services() to a backend object other than the one installed before.
  SetServices(nullptr);
  EXPECT_NE(&Services(), local.get());
}

TEST(LocalServicesDirTest, EnvironmentWinsOverTheRoot) {
  UnsetEnv("MOVRIK_SERVICES_DIR");
  // Without the variable, the directory is ".services" under the given root.
  EXPECT_EQ(LocalServicesDir("/opt/movrik"), "/opt/movrik/.services");
  SetEnv("MOVRIK_SERVICES_DIR", "/var/lib/movrik-services");
  EXPECT_EQ(LocalServicesDir("/opt/movrik"), "/var/lib/movrik-services");
  UnsetEnv("MOVRIK_SERVICES_DIR");
}

TEST(StopTimeoutErrorTest, NamesTheServiceAndTheBound) {
  // kStopWaitLimit renders as "20.1s" in the message.
  EXPECT_EQ(StopTimeoutError("Movrik", kStopWaitLimit).message(), "service Movrik did not stop within 20.1s");
}

}  // namespace
}  // namespace mm::platform
