// The live log stream.
#include "streams/log_stream.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "console/logs.hpp"
#include "logging/logger.hpp"
#include "streams/ws_upgrade.hpp"
#include "tools/tailn.hpp"

namespace mm::streams {
namespace {

std::atomic<std::size_t> running_followers{0};

// A client's follower, stopped once by whichever comes first: the close frame or the end of the
// read loop.
class Follow {
 public:
  explicit Follow(std::unique_ptr<platform::FileFollower> follower) : follower_(std::move(follower)) {
    ++running_followers;
  }
  ~Follow() { Stop(); }
  Follow(const Follow&) = delete;
  Follow& operator=(const Follow&) = delete;

  // Stopping waits for the follower's thread, which may be inside a read of the file: that wait
  // happens on a thread of its own, never on a network thread.
  void Stop() {
    std::unique_ptr<platform::FileFollower> follower;
    {
      std::lock_guard lock(mutex_);
      follower = std::move(follower_);
    }
    if (!follower) return;
    const std::shared_ptr<platform::FileFollower> stopping(std::move(follower));
    const auto stop = [stopping] {
      stopping->Stop();
      --running_followers;
    };
    try {
      std::thread(stop).detach();
    } catch (const std::system_error&) {
      stop();
    }
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<platform::FileFollower> follower_;
};

void serveLog(const LogStreamOptions& options, const std::string& service, const std::shared_ptr<Connection>& client) {
  const std::string file = options.file ? options.file(service) : console::LiveLogFile(service);

  auto lines = tools::Tailn(file, console::kLiveLogLines);
  if (!lines.ok()) {
    logging::Global().Error("读取日志文件" + file + "最后50行发生异常", {{"error", lines.error().message()}});
    client->Close();
    return;
  }
  for (std::string& line : lines.value()) client->WriteMessage(std::move(line));

  // The follower holds the client weakly: the client's read loop holds the follower.
  auto follower = platform::FileFollower::Start(
      file,
      [weak = std::weak_ptr<Connection>(client)](std::string line) {
        if (const auto target = weak.lock()) target->WriteMessage(std::move(line));
      },
      options.poll_interval);
  if (!follower.ok()) {
    logging::Global().Error("日志文件监听读取发生异常", {{"error", follower.error().message()}});
    client->Close();
    return;
  }
  auto follow = std::make_shared<Follow>(std::move(follower).value());

  // Started after the follower, so that every way out stops it.
  Connection::ReadEvents events;
  events.on_close_frame = [follow](std::uint16_t) {
    logging::Global().Info("日志读取websocket连接已断开");
    follow->Stop();
  };
  events.on_end = [follow](const Error&) { follow->Stop(); };
  client->StartWriter();
  client->StartReading(std::move(events));
}

}  // namespace

web::ConnectionHandler LogStream(LogStreamOptions options) {
  auto shared = std::make_shared<const LogStreamOptions>(std::move(options));
  return [shared](web::Context& ctx, http::Connection& connection) {
    Upgrade(ctx, connection, shared->connection,
            [shared, service = ctx.request.Param("service")](std::shared_ptr<Connection> client) {
              // Reading the file's last lines and starting its follower touch the disk: not on a
              // network thread.
              auto serve = [shared, service, client] { serveLog(*shared, service, client); };
              try {
                std::thread(serve).detach();
              } catch (const std::system_error&) {
                serve();
              }
            });
  };
}

std::size_t RunningLogFollowers() { return running_followers.load(); }

}  // namespace mm::streams
