// The root directory: every path of the manager is built from it.
#pragma once

#include <string>

namespace mm::tools {

// The directory of the running executable, or the recorded source-tree top when the executable
// lies inside the temporary directory (a development run from a scratch build). When no
// temporary directory can be determined, the executable's directory.
std::string GetRootAbPath();

// The directory of the running executable, links resolved; empty when resolution fails. Fatal
// (plain logger, exit 1) when the operating system cannot give the executable's path.
std::string GetRootAbPathByExecutable();

// The top of the source tree recorded by the build; empty when none was recorded.
std::string GetRootAbPathByCaller();

// TEMP, else TMP, with links resolved; empty when neither gives a resolvable directory.
std::string getTmpDir();

// The rule of GetRootAbPath on given inputs: `executable_dir` E, `tmp_dir` T, `source_top`.
std::string ChooseRootPath(const std::string& executable_dir, const std::string& tmp_dir,
                           const std::string& source_top);

// `path` cleaned: redundant separators and "." removed, ".." resolved lexically, no trailing
// separator (except for a root such as "/").
std::string CleanPath(const std::string& path);

// The directory part of `path` (before the last '/' or '\\'), cleaned of redundant separators.
std::string DirectoryOf(const std::string& path);

// The process-wide root directory, resolved once at start (SetRootDir) and read by every part.
const std::string& RootDir();
void SetRootDir(std::string root);

}  // namespace mm::tools
