// The collector's last known state word and version text, re-determined on demand and pushed to
// the state stream's clients. The stream itself (WebSocket) registers as the broadcaster.
#pragma once

#include <functional>
#include <string>

#include "collector/movrik.hpp"
#include "common/error.hpp"

namespace mm::console {

struct CollectorState {
  std::string state;    // "RUNNING", "STOPPED", "UNKNOW", "NOT_INSTALL", "CHECK_ERROR",
                        // "UPDATING", "ROLLBACKING", or empty before the first check
  std::string version;  // the collector's version output, or "UNKNOWN"; empty before the first check
};

// The current pair, read under its lock.
CollectorState CurrentState();
// Stores a state word alone ("UPDATING", "ROLLBACKING"); not broadcast.
void SetStateWord(const std::string& word);

// Queries the collector's state and version (outside every lock), stores both, and broadcasts
// the state message to every client of the state stream.
void checkMovrikStatus();
// Runs checkMovrikStatus on a task of its own (on the worker pool when one is set), not waited for.
void StartStateCheck();

// The broadcast form: {"state": "WORD", "version":"TEXT"}; the texts are JSON-escaped so that any
// version output (a trailing line feed included) leaves valid JSON.
std::string StateMessage(const CollectorState& state);
// The first message to a new client, with the manager's version text minus its first
// "movrik-manage_".
std::string FirstStateMessage(const CollectorState& state, const std::string& manager_version);

// Where broadcasts go: set once by the state stream before serving starts.
void SetStateBroadcaster(std::function<void(const std::string& message)> broadcaster);
// Where state check tasks run (the server's worker pool); without it, a detached thread.
void SetTaskRunner(std::function<void(std::function<void()>)> runner);

// The adapter calls a check makes: collector::Status and collector::Version unless replaced
// (tests). An empty member restores the adapter's call.
struct StatusSource {
  std::function<Result<std::string>()> status;
  std::function<collector::CommandOutput()> version;
};
void SetStatusSource(StatusSource source);

}  // namespace mm::console
