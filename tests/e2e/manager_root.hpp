// A manager root for end-to-end tests: the built movrik-manage and movrik-sc copied into a fresh
// directory below the build tree, run against the local service manager with its state inside.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/temp_root.hpp"

namespace mm::test {

class ManagerRoot {
 public:
  ManagerRoot();
  ~ManagerRoot();  // stops what the test left running

  const std::filesystem::path& path() const { return root_.path(); }
  std::filesystem::path operator/(std::string_view name) const { return root_ / name; }
  std::filesystem::path Manager() const { return root_ / "movrik-manage"; }

  // The environment every program of this root runs with.
  ChildSpec Spec(const std::filesystem::path& program, std::vector<std::string> args = {}) const;
  ChildOutput Manage(std::vector<std::string> args) const;
  ChildOutput Sc(std::vector<std::string> args) const;
  std::string StartupLog() const;
  // "RUNNING", "STOPPED", "STOP_PENDING", or "" when the service does not exist.
  std::string ScState(const std::string& service) const;
  // Copies the demo collector into movrik/ of the root.
  void AddDemoCollector() const;

 private:
  TempRoot root_;
};

}  // namespace mm::test
