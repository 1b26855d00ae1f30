// The root directory rule.
#include "tools/root_path.hpp"

#include <filesystem>

#include "common/build_info.hpp"
#include "common/plain_log.hpp"
#include "platform/paths.hpp"

namespace mm::tools {
namespace {

// Stays empty until SetRootDir is called; RootDir returns a reference, so its callers see any
// later SetRootDir.
std::string g_root;

std::string resolveOrEmpty(const std::string& path) {
  auto resolved = platform::ResolveLinks(path);
  return resolved.ok() ? resolved.value() : std::string();
}

}  // namespace

std::string CleanPath(const std::string& path) {
  std::filesystem::path cleaned = std::filesystem::path(path).lexically_normal();
  // lexically_normal keeps a trailing separator ("a//./b/../c/" becomes "a/c/"), which leaves an
  // empty file name; dropping it gives "a/c", while "/" has no relative part and stays as it is.
  if (!cleaned.has_filename() && cleaned.has_relative_path()) cleaned = cleaned.parent_path();
  return cleaned.string();
}

std::string DirectoryOf(const std::string& path) {
  const auto pos = path.find_last_of("/\\");
  // A name with no separator, such as "x", lies in ".".
  std::string dir = pos == std::string::npos ? std::string(".") : path.substr(0, pos);
  // Here pos is 0, so path[0] is the separator itself and "/x" gives "/".
  if (dir.empty()) dir = std::string(1, path[0]);  // the file lies at the top ("/x")
  return CleanPath(dir);
}

std::string GetRootAbPathByExecutable() {
  auto exe = platform::ExecutablePath();
  if (!exe.ok()) PlainFatal(exe.error().message());
  return resolveOrEmpty(DirectoryOf(exe.value()));
}

std::string getTmpDir() {
  const std::string temp = platform::GetEnv("TEMP");
  // A set TEMP decides alone: when it does not resolve, the result is empty and TMP is not tried.
  if (!temp.empty()) return resolveOrEmpty(temp);
  const std::string tmp = platform::GetEnv("TMP");
  if (!tmp.empty()) return resolveOrEmpty(tmp);
  return {};
}

std::string GetRootAbPathByCaller() { return build::kSourceTreeTop; }

std::string ChooseRootPath(const std::string& executable_dir, const std::string& tmp_dir,
                           const std::string& source_top) {
  if (tmp_dir.empty()) return executable_dir;
  // T counts when found anywhere in E: with E "/tmp/build/bin" and T "/tmp" the result is
  // source_top.
  if (executable_dir.find(tmp_dir) != std::string::npos) return source_top;
  return executable_dir;
}

std::string GetRootAbPath() {
  const std::string executable_dir = GetRootAbPathByExecutable();
  return ChooseRootPath(executable_dir, getTmpDir(), GetRootAbPathByCaller());
}

const std::string& RootDir() { return g_root; }
void SetRootDir(std::string root) { g_root = std::move(root); }

}  // namespace mm::tools
