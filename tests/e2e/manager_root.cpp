/*
 * Sets up each test's manager root. The constructor copies the built movrik-manage and movrik-sc
 * from the build's binary directory into a fresh TempRoot. Spec then gives every child run the
 * same environment, so Manage, Sc and ScState all talk to the local service manager, whose state
 * lives under .services in the root. The destructor queries both services through movrik-sc and
 * stops any that report RUNNING, so a test that installs and starts them leaves nothing running
 * once the root goes away.
 */
#include "manager_root.hpp"

#include <cstdlib>

namespace mm::test {
namespace {

const std::filesystem::path kBin = MM_TEST_BIN_DIR;

// Creates the target's directories first and overwrites any earlier copy. The mode is then set to
// rwx for the owner and r-x for the group, so the copy can run; others get no rights.
void copyExecutable(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  std::filesystem::permissions(to, std::filesystem::perms::owner_all |
                                       std::filesystem::perms::group_read |
                                       std::filesystem::perms::group_exec);
}

// Strips only trailing newlines, carriage returns and spaces, so the state printed by movrik-sc
// query compares equal to a bare word: "RUNNING \r\n" becomes "RUNNING". Leading blanks stay.
std::string trim(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

}  // namespace

ManagerRoot::ManagerRoot() {
  copyExecutable(kBin / "movrik-manage", root_ / "movrik-manage");
  copyExecutable(kBin / "movrik-sc", root_ / "movrik-sc");
}

ManagerRoot::~ManagerRoot() {
  for (const char* service : {"MovrikManage", "Movrik"}) {
    if (ScState(service) == "RUNNING") Sc({"stop", service});
  }
}

ChildSpec ManagerRoot::Spec(const std::filesystem::path& program, std::vector<std::string> args) const {
  ChildSpec spec;
  spec.program = program.string();
  spec.args = std::move(args);
  spec.cwd = path();
  // The root's directory comes first in PATH, so the copied programs are found before any others;
  // if the test process has no PATH, /usr/bin:/bin follows the root instead.
  const char* search = std::getenv("PATH");
  spec.env["PATH"] = path().string() + ":" + (search ? search : "/usr/bin:/bin");
  spec.env["MOVRIK_SERVICE_MANAGER"] = "local";
  spec.env["MOVRIK_SERVICES_DIR"] = (path() / ".services").string();
  // These four variables get nullopt entries rather than being left to whatever the test process
  // carries.
  spec.env["TEMP"] = std::nullopt;
  spec.env["TMP"] = std::nullopt;
  spec.env["MOVRIK_SERVICE_NAME"] = std::nullopt;
  spec.env["INVOCATION_ID"] = std::nullopt;
  return spec;
}

ChildOutput ManagerRoot::Manage(std::vector<std::string> args) const {
  return RunChild(Spec(Manager(), std::move(args)));
}

ChildOutput ManagerRoot::Sc(std::vector<std::string> args) const {
  return RunChild(Spec(root_ / "movrik-sc", std::move(args)));
}

std::string ManagerRoot::StartupLog() const { return ReadFile(root_ / "NoZap.log"); }

std::string ManagerRoot::ScState(const std::string& service) const {
  const auto result = Sc({"query", service});
  // A non-zero exit of the query gives an empty string, the case the header documents for a
  // missing service; the destructor then stops nothing for it.
  return result.exit_code == 0 ? trim(result.out) : std::string();
}

void ManagerRoot::AddDemoCollector() const {
  copyExecutable(kBin / "collector" / "movrik", root_ / "movrik" / "movrik");
}

}  // namespace mm::test
