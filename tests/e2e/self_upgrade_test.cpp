// The manager upgrading itself while it runs as a service of the local service manager: the
// service must end up running the uploaded build, although stopping it ends the process that
// took the upload.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "common/build_info.hpp"
#include "manager_root.hpp"
#include "support/http_client.hpp"

namespace mm::test {
namespace {

constexpr std::uint16_t kPort = 8819;

// The running build with another 14-digit build time in its version text (same length).
std::string rebuiltWithVersion(const std::string& binary, const std::string& new_version) {
  std::string patched = binary;
  const std::string old_version = build::kVersion;
  std::size_t replaced = 0;
  for (auto pos = patched.find(old_version); pos != std::string::npos;
       pos = patched.find(old_version, pos + 1)) {
    patched.replace(pos, old_version.size(), new_version);
    ++replaced;
  }
  EXPECT_GT(replaced, 0u);
  return patched;
}

std::string login() {
  HttpCall call;
  call.method = "POST";
  call.target = "/login";
  call.headers = {{"Content-Type", "application/json"}};
  call.body = R"({"username":"admin","password":"Movrik@2025"})";
  const auto answer = Fetch(kPort, call);
  if (answer.status != 200) return {};
  return nlohmann::json::parse(answer.body)["data"]["token"];
}

std::string managerVersionOnTheStream(const std::string& token) {
  WebSocketClient client(kPort, "/websocket/movrikstatus?token=" + token);
  const auto first = client.Next();
  if (!first) return {};
  return nlohmann::json::parse(*first, nullptr, false).value("mVersion", "");
}

TEST(SelfUpgradeTest, TheServiceEndsUpRunningTheUploadedBuild) {
  ASSERT_FALSE(PortOpen(kPort)) << "port 8819 is taken by another program";
  ManagerRoot root;
  root.Manage({"install"});
  root.Manage({"start"});
  ASSERT_TRUE(WaitFor([] { return !login().empty(); })) << root.StartupLog();
  const std::string token = login();
  const std::string old_version = build::kVersion;
  EXPECT_EQ(managerVersionOnTheStream(token), old_version.substr(14));
  const std::string pid_before = ReadFile(root / ".services" / "MovrikManage" / "pid");

  const std::string new_version = old_version.substr(0, old_version.size() - 14) + "20991231235959";
  std::string content_type;
  HttpCall upload;
  upload.method = "POST";
  upload.target = "/movrikManage/updateSelf";
  upload.body = MultipartFile("file", "movrik-manage",
                              rebuiltWithVersion(ReadFile(root.Manager()), new_version), content_type);
  upload.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", content_type}};
  const auto answer = Fetch(kPort, upload, std::chrono::seconds(60));
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"({"code":200,"message":"升级并重启采集管理服务成功"})");

  // A new process of the service answers with the new version; the old build is the backup.
  EXPECT_TRUE(WaitFor(
      [&] {
        return ReadFile(root / ".services" / "MovrikManage" / "pid") != pid_before &&
               managerVersionOnTheStream(token) == new_version.substr(14);
      },
      std::chrono::seconds(40)))
      << "pid before " << pid_before << " now " << ReadFile(root / ".services" / "MovrikManage" / "pid")
      << " state " << root.ScState("MovrikManage") << " stream " << managerVersionOnTheStream(login())
      << " login " << login().size() << "\n" << root.StartupLog();
  EXPECT_EQ(root.ScState("MovrikManage"), "RUNNING");
  EXPECT_EQ(RunChild(root.Spec(root.Manager(), {"version"})).out, new_version);
  EXPECT_EQ(RunChild(root.Spec(root / "back_movrik-manage", {"version"})).out, old_version);
  EXPECT_FALSE(std::filesystem::exists(root / "new_movrik-manage"));
}

}  // namespace
}  // namespace mm::test
