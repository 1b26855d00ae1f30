// The running configuration: one process-wide Server record, replaced as a whole on every reload.
// Readers take an immutable snapshot and never see a half-decoded record.
#pragma once

#include <functional>
#include <memory>

#include "config/server_config.hpp"

namespace mm::config {

// The current snapshot; never null (every field empty, zero or false before the first load).
std::shared_ptr<const Server> Current();

// Replaces the running configuration by `server`.
void Publish(Server server);

// Copies the current record, lets `change` edit the copy and publishes it; concurrent updates
// are applied one after another.
void Update(const std::function<void(Server&)>& change);

}  // namespace mm::config
