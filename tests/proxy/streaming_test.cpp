// Large bodies pass through the proxy in pieces: 100 MiB each way, chunked and with a length,
// while the heap of the whole test process stays within a few MiB of where it started.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <tuple>
#include <vector>

#include "proxy/proxy_handlers.hpp"
#include "proxy_harness.hpp"
#include "upstreams.hpp"

// Every operator new of this test executable is metered: live bytes and their peak. The proxy's
// design holds a fixed number of pieces per exchange, so the peak while 100 MiB pass shows
// whether anything holds a body whole, independent of how fast either side runs.
namespace {

// Bytes currently allocated through operator new in this process; the peak is reset by the test.
std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_peak_bytes{0};

// Stored just below the pointer returned to the caller, so free can recover the malloc pointer and
// the requested size.
struct AllocationHeader {
  void* raw;
  std::size_t size;
};

// Over-allocates by the alignment plus a header, then rounds up. On a 64-bit target with a 16-byte
// header and alignment 16, raw 0x1008 gives base 0x1018, user 0x1020, and the header at 0x1010.
void* meteredAllocate(std::size_t size, std::size_t alignment) noexcept {
  // Plain new passes 0, which becomes the default fundamental alignment.
  alignment = std::max(alignment, alignof(std::max_align_t));
  void* raw = std::malloc(size + alignment + sizeof(AllocationHeader));
  if (raw == nullptr) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(raw) + sizeof(AllocationHeader);
  // The mask rounding assumes a power-of-two alignment, which alignof and align_val_t values are.
  const auto user = (base + alignment - 1) & ~(static_cast<std::uintptr_t>(alignment) - 1);
  auto* header = reinterpret_cast<AllocationHeader*>(user) - 1;
  header->raw = raw;
  header->size = size;
  // fetch_add returns the old total, so the size is added again to get the new one.
  const std::int64_t live = g_live_bytes.fetch_add(static_cast<std::int64_t>(size)) +
                            static_cast<std::int64_t>(size);
  std::int64_t peak = g_peak_bytes.load();
  // Raises the peak only while live exceeds it; a failed exchange reloads peak and retests.
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
  return reinterpret_cast<void*>(user);
}

void meteredFree(void* pointer) noexcept {
  // Deleting null does nothing.
  if (pointer == nullptr) return;
  auto* header = static_cast<AllocationHeader*>(pointer) - 1;
  // Subtracts the size recorded at allocation, so sized deletes need no size of their own.
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(header->size));
  std::free(header->raw);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  // Throwing forms raise bad_alloc on failure; the nothrow forms below return null instead.
  if (void* pointer = meteredAllocate(size, alignment)) return pointer;
  throw std::bad_alloc();
}

}  // namespace

// Every new and delete form routes through the same pair, so any delete matches any new.
void* operator new(std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, 0); }
void* operator new(std::size_t size, std::align_val_t al) {
  return allocateOrThrow(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al) {
  return allocateOrThrow(size, static_cast<std::size_t>(al));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return meteredAllocate(size, 0); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return meteredAllocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return meteredAllocate(size, static_cast<std::size_t>(al));
}
void* operator new[](std::size_t size, std::align_val_t al, const std::nothrow_t&) noexcept {
  return meteredAllocate(size, static_cast<std::size_t>(al));
}
void operator delete(void* p) noexcept { meteredFree(p); }
void operator delete[](void* p) noexcept { meteredFree(p); }
void operator delete(void* p, std::size_t) noexcept { meteredFree(p); }
void operator delete[](void* p, std::size_t) noexcept { meteredFree(p); }
void operator delete(void* p, std::align_val_t) noexcept { meteredFree(p); }
void operator delete[](void* p, std::align_val_t) noexcept { meteredFree(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { meteredFree(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { meteredFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { meteredFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { meteredFree(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { meteredFree(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { meteredFree(p); }

namespace mm::proxy {
namespace {

using namespace mm::proxy::test;

// 100 << 20 = 104,857,600 bytes.
constexpr std::uint64_t kBodyBytes = 100ull << 20;
// Pieces, parser and connection buffers of the front, the proxy, the upstream and the client.
constexpr std::int64_t kHeapAllowance = 4ll << 20;

struct StreamRow {
  const char* name;
  bool upload_chunked;
  bool answer_chunked;
};

// Prints the row's name in googletest messages.
void PrintTo(const StreamRow& row, std::ostream* out) { *out << row.name; }

class StreamingTest : public ::testing::TestWithParam<std::tuple<FrontKind, StreamRow>> {};

// Writes the request header, then 100 MiB in pieces. Chunked framing is a hex size line, the data
// and CRLF, ended by "0\r\n\r\n".
void uploadPatternBody(tcp::socket& socket, bool chunked) {
  std::string header = "POST /movrik/big HTTP/1.1\r\nHost: front.test\r\n";
  header += chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                    : "Content-Length: " + std::to_string(kBodyBytes) + "\r\n\r\n";
  net::write(socket, net::buffer(header));
  // 48 KiB pieces: 2,133 of 49,152 bytes (size line "c000") plus a last one of 16,384 ("4000").
  std::vector<char> piece(48 * 1024);  // a size unlike the proxy's own pieces
  for (std::uint64_t sent = 0; sent < kBodyBytes;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), kBodyBytes - sent));
    // The offset continues the pattern across pieces, and the checks compare at the same offsets.
    FillPattern(piece.data(), n, sent);
    if (chunked) {
      char size_line[32];
      std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
      net::write(socket, net::buffer(std::string(size_line)));
    }
    net::write(socket, net::buffer(piece.data(), n));
    if (chunked) net::write(socket, net::buffer(std::string("\r\n")));
    sent += n;
  }
  if (chunked) net::write(socket, net::buffer(std::string("0\r\n\r\n")));
}

TEST_P(StreamingTest, HundredMebibytesPassEachWayWithoutBeingHeldWhole) {
  const auto& [kind, row] = GetParam();
  StreamSeen seen;
  // answer_chunked is copied into the session lambda.
  LoopbackServer upstream([&, answer_chunked = row.answer_chunked](tcp::socket socket) {
    return StreamSession(std::move(socket), seen, kBodyBytes, answer_chunked);
  });
  const auto front = MakeFront(kind, {{"/movrik", CollectorProxy(upstream.Address())}});
  Client client(front->Port());
  // Taken after front, upstream and client exist, and the peak is reset to it, so only growth
  // during the transfer counts.
  const std::int64_t baseline = g_live_bytes.load();
  g_peak_bytes = baseline;

  // The whole body is written before any answer is read; these blocking writes finish only if the
  // front and upstream keep taking bytes.
  uploadPatternBody(client.Socket(), row.upload_chunked);

  // With buffer_body, body bytes land in the caller's piece instead of growing storage.
  bhttp::response_parser<bhttp::buffer_body> parser;
  parser.body_limit(boost::none);
  client.Buffer().reserve(64 * 1024);
  bhttp::read_header(client.Socket(), client.Buffer(), parser);
  ASSERT_EQ(parser.get().result_int(), 200);
  EXPECT_EQ(parser.chunked(), row.answer_chunked);
  std::vector<char> piece(40 * 1024);
  std::uint64_t received = 0;
  bool intact = true;
  // Each round points the body at the 40 KiB piece. need_buffer only means the piece is full, and
  // the bytes got are its size minus the space left.
  while (!parser.is_done()) {
    parser.get().body().data = piece.data();
    parser.get().body().size = piece.size();
    beast::error_code ec;
    bhttp::read_some(client.Socket(), client.Buffer(), parser, ec);
    if (ec && ec != bhttp::error::need_buffer) FAIL() << ec.message();
    const std::size_t got = piece.size() - parser.get().body().size;
    intact = intact && MatchesPattern(piece.data(), got, received);
    received += got;
  }
  // Growth of the peak above the baseline over the whole transfer, on every thread.
  const std::int64_t peak = g_peak_bytes.load() - baseline;

  EXPECT_EQ(seen.bytes.load(), kBodyBytes);
  EXPECT_TRUE(seen.intact.load());
  EXPECT_EQ(seen.chunked.load(), row.upload_chunked);
  EXPECT_EQ(received, kBodyBytes);
  EXPECT_TRUE(intact);
  EXPECT_LT(peak, kHeapAllowance) << "heap peak above the start: " << peak << " bytes";
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StreamingTest,
    ::testing::Combine(::testing::Values(FrontKind::kMini, FrontKind::kServer),
                       ::testing::Values(StreamRow{"LengthUpChunkedDown", false, true},
                                         StreamRow{"ChunkedUpLengthDown", true, false})),
    [](const ::testing::TestParamInfo<std::tuple<FrontKind, StreamRow>>& row) {
      // For example, "MiniLengthUpChunkedDown".
      return FrontName(std::get<0>(row.param)) + std::get<1>(row.param).name;
    });

}  // namespace
}  // namespace mm::proxy
