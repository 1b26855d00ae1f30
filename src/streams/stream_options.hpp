// Settings of one WebSocket connection of the console's streams: how idle clients are detected
// and how much may wait for a slow client. Free of Boost.Beast, so that route set-up code can
// include it.
#pragma once

#include <chrono>
#include <cstddef>

namespace mm::streams {

// Messages a broadcast stream's client may have waiting for its writer.
inline constexpr std::size_t kQueueCapacity = 1000;
// A client from which nothing arrives (no message, no pong) for half this time is pinged; when
// nothing arrives for the whole time, its connection is closed. Browsers answer pings on their
// own, so only a vanished or stuck client is cut.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// A client's close frame is answered, and the connection closed, within this time.
inline constexpr std::chrono::seconds kCloseAnswerDeadline{1};

struct ConnectionOptions {
  // What WriteMessage does when the queue is full.
  enum class WhenFull {
    // Waits until the writer takes a message or the connection closes (the broadcast streams).
    // A producer on a network thread never waits: its message is dropped instead.
    kWait,
    // Closes the connection: for producers that must never wait (the live log stream).
    kClose,
  };

  std::chrono::steady_clock::duration idle_timeout = kIdleTimeout;
  std::size_t queue_capacity = kQueueCapacity;  // messages not yet taken by the writer
  // Bytes of messages not yet taken by the writer; 0: no limit. One message alone always fits.
  std::size_t queue_byte_limit = 0;
  WhenFull when_full = WhenFull::kWait;
};

}  // namespace mm::streams
