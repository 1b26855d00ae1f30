// The idle connection pool: open connections come back, closed ones are found and dropped, and
// no more than the cap is kept.
#include "proxy/upstream_pool.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace mm::proxy {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// The acceptor listens on loopback port 0, so the system picks a free port, and the pool is a
// service of ioc_; ioc_ is declared first because both are built from it.
class UpstreamPoolTest : public ::testing::Test {
 protected:
  // A connected pair: the pool's end and the upstream's end.
  std::pair<std::unique_ptr<tcp::socket>, std::unique_ptr<tcp::socket>> connectedPair() {
    auto near = std::make_unique<tcp::socket>(ioc_);
    auto far = std::make_unique<tcp::socket>(ioc_);
    // The connect is blocking and ends once the handshake completes against the listening
    // acceptor, so the accept that follows finds the connection waiting without a running
    // io_context.
    near->connect(acceptor_.local_endpoint());
    acceptor_.accept(*far);
    return {std::move(near), std::move(far)};
  }

  net::io_context ioc_;
  tcp::acceptor acceptor_{ioc_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  UpstreamPool& pool_ = net::use_service<UpstreamPool>(ioc_);
};

TEST_F(UpstreamPoolTest, GivesBackAnOpenConnectionOnceForItsKeyOnly) {
  auto [near, far] = connectedPair();
  // The raw pointer is kept only to compare identity once ownership has moved into the pool.
  tcp::socket* given = near.get();
  pool_.Give("a:1", std::move(near));
  // A different key yields nothing, even though a connection is idle under another key.
  EXPECT_EQ(pool_.Take("b:1"), nullptr);
  const auto taken = pool_.Take("a:1");
  EXPECT_EQ(taken.get(), given);
  // A second Take for the same key is null, so each given connection comes back once.
  EXPECT_EQ(pool_.Take("a:1"), nullptr);
}

TEST_F(UpstreamPoolTest, DropsConnectionsThatTheUpstreamClosedOrWroteTo) {
  auto [closed_near, closed_far] = connectedPair();
  auto [chatty_near, chatty_far] = connectedPair();
  auto [open_near, open_far] = connectedPair();
  tcp::socket* open = open_near.get();
  // Closing the far end makes the near end read end-of-file; the one byte written next makes the
  // chatty end readable with data the pool never asked for.
  closed_far->close();
  net::write(*chatty_far, net::buffer("x", 1));
  // Wait until both events have reached the pool's ends.
  closed_near->wait(tcp::socket::wait_read);
  chatty_near->wait(tcp::socket::wait_read);
  pool_.Give("a:1", std::move(open_near));
  pool_.Give("a:1", std::move(closed_near));
  pool_.Give("a:1", std::move(chatty_near));

  EXPECT_EQ(pool_.Take("a:1").get(), open);
  // A count of zero after one Take shows that the closed and the chatty connections were dropped
  // rather than kept idle.
  EXPECT_EQ(pool_.IdleCount("a:1"), 0u);
}

TEST_F(UpstreamPoolTest, KeepsAtMostTheCapPerUpstream) {
  // The far ends are kept alive so every near end stays open; otherwise the pool could drop them
  // as closed, and the count would no longer test the cap.
  std::vector<std::unique_ptr<tcp::socket>> far_ends;
  for (std::size_t i = 0; i < UpstreamPool::kMaxIdlePerUpstream + 2; ++i) {
    auto [near, far] = connectedPair();
    pool_.Give("a:1", std::move(near));
    far_ends.push_back(std::move(far));
  }
  EXPECT_EQ(pool_.IdleCount("a:1"), UpstreamPool::kMaxIdlePerUpstream);
}

}  // namespace
}  // namespace mm::proxy
