// Executable path, link resolution, environment and path rules of the host.
// Platform specific code is in linux/paths_linux.cpp and win/paths_win.cpp.
#pragma once

#include <string>

#include "common/error.hpp"

namespace mm::platform {

// Full path of the running executable; an error when the operating system cannot tell.
Result<std::string> ExecutablePath();

// The path with every symbolic link (and junction) resolved and its names as stored on disk.
// An error when the path does not exist or cannot be resolved.
Result<std::string> ResolveLinks(const std::string& path);

// Environment variables. GetEnv gives empty text for an unset variable.
std::string GetEnv(const std::string& name);
bool HasEnv(const std::string& name);
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

// The separator of the executable search path (':' or ';').
char SearchPathSeparator();

// File names of the programs the project builds, with the host's suffix (".exe" on Windows).
std::string ExecutableName(const std::string& base);

}  // namespace mm::platform
