// Polling with a generous deadline, for the watch tests.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace mm::test {

// Polls `condition` until it holds or `limit` has passed; its last value.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace mm::test
