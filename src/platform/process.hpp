// Runs a child program, captures its standard output and bounds its run time.
// Platform specific code is in linux/process_linux.cpp and win/process_win.cpp.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace mm::platform {

struct ProcessOptions {
  // The child is killed (with its process group) when it has not ended by then.
  std::chrono::milliseconds time_limit{30000};
  // Look `program` up through the executable search path when it holds no separator.
  bool search_path = false;
};

struct ProcessResult {
  // Everything the child wrote to its standard output, also when `error` is set.
  std::string output;
  // No error when the child ended with status 0. Otherwise: "exit status N" for a non-zero
  // status; "fork/exec PROGRAM: REASON" when it could not be started; "signal: NAME" when a
  // signal ended it; "process PROGRAM did not end within Ns and was killed" at the time limit.
  Error error;
};

// The child gets no window, no standard input (the null device), its standard error on the null
// device, the caller's working directory and environment, and no other inherited descriptor.
class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  virtual ProcessResult Run(const std::string& program, const std::vector<std::string>& args,
                            const ProcessOptions& options) = 0;
};

// The host's runner (defined in process_{linux,win}.cpp).
std::unique_ptr<ProcessRunner> MakeProcessRunner();

// A duration in seconds as the time-limit messages write it: "30s", "20.1s", "0.25s" (to the
// millisecond, trailing zeros dropped).
std::string FormatSeconds(std::chrono::milliseconds duration);

// Starts `program` (a path; the search path is not used) with `args` so that it outlives the
// caller: in a session of its own, not the caller's child, with standard input, output and error
// on the null device, no other inherited descriptor, no blocked signal, the caller's working
// directory and environment. Returns once the program has been executed; "fork/exec PROGRAM:
// REASON" when it could not be. Linux: linux/process_detached_linux.cpp.
Error SpawnDetached(const std::string& program, const std::vector<std::string>& args);

// Process-wide runner used by the subsystems; tests may replace it.
ProcessRunner& Processes();
void SetProcesses(std::shared_ptr<ProcessRunner> runner);

}  // namespace mm::platform
