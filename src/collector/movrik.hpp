// The collector service adapter: where the collector lives on disk and how its service "Movrik"
// is found and driven. Stateless: every call reads the configuration and probes the service again.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace mm::collector {

// The error text by which callers recognise a collector service that is not registered.
inline constexpr std::string_view kNotInstalled = "MOVRIK_NOT_INSTALLED";
// The collector's status words ("UNKNOW" is the adapter's own six-letter word).
inline constexpr std::string_view kRunning = "RUNNING";
inline constexpr std::string_view kStopped = "STOPPED";
inline constexpr std::string_view kUnknow = "UNKNOW";

inline constexpr char kServiceName[] = "Movrik";

// Time limits of the collector's command runs.
inline constexpr int kVersionTimeLimitSeconds = 30;
inline constexpr int kInstallTimeLimitSeconds = 120;

// True when `error` carries the not-installed sentinel text (compared by text, not identity).
bool IsNotInstalled(const Error& error);

// The collector executable's file name on this host ("movrik.exe" on Windows, "movrik" here).
std::string ExecutableFileName();

// movrik-dir-path of the running configuration: empty means "movrik"; an absolute path is
// used unchanged; a relative one is joined to the root directory and cleaned.
std::string GetMovrikDirPath();

// Standard output of a collector command run, untrimmed, with the run's error.
struct CommandOutput {
  std::string output;
  Error error;
};

// True when the probe finds the service "Movrik".
bool IsInstalled();
// Runs the collector of `directory` with "install" and waits (at most 120 s).
CommandOutput Install(const std::string& directory);
// These begin with the probe and give kNotInstalled without reaching the service manager when
// the service is absent; other errors come from the service manager unchanged.
Error Remove();
Error Start();
Error Stop();     // waits until stopped (bounded by the service manager)
Error ReStart();  // stop and wait, then start; a failed stop ends it
// "RUNNING", "STOPPED" or "UNKNOW"; empty text with the error on failure.
Result<std::string> Status();
// ExecFileVersion on the collector executable of GetMovrikDirPath().
CommandOutput Version();
// Runs `path` with the single argument "version" and waits (at most 30 s).
CommandOutput ExecFileVersion(const std::string& path);

}  // namespace mm::collector
