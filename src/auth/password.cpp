// bcrypt through Botan. Botan silently truncates passwords past 72 bytes and throws on hashes it
// cannot parse, so lengths and the hash shape are checked here first and every throw is caught.
#include "auth/password.hpp"

#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <thread>

#include <botan/bcrypt.h>
#include <botan/system_rng.h>

#include "platform/threads.hpp"

namespace mm::auth {
namespace {

constexpr std::uint16_t kCost = 10;
constexpr std::size_t kHashLength = 60;  // "$2a$" + 2 cost digits + "$" + 22 salt + 31 digest

bool isBcryptBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '/';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "$2" version "$" cost "$" then 53 characters of bcrypt's base64 alphabet; cost 04 to 31.
bool hasBcryptShape(std::string_view hash) {
  if (hash.size() != kHashLength) return false;
  if (hash[0] != '$' || hash[1] != '2' || hash[3] != '$' || hash[6] != '$') return false;
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (!isDigit(hash[4]) || !isDigit(hash[5])) return false;
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  for (std::size_t i = 7; i < hash.size(); ++i) {
    if (!isBcryptBase64(hash[i])) return false;
  }
  return true;
}

// bcrypt at cost 10 keeps a processor busy for tens of milliseconds. It runs on threads of its own
// at a lower priority, at most one fewer than the host's processors, so that a burst of logins
// hardly delays another answer: the network threads take the processor first whenever they have
// work. Further logins wait their turn. The threads start with the first hash.
class BcryptThreads {
 public:
  template <class Work>
  auto Run(Work work) -> decltype(work()) {
    std::packaged_task<decltype(work())()> task(std::move(work));
    auto result = task.get_future();
    {
      std::lock_guard lock(mutex_);
      start();
      jobs_.emplace_back(std::move(task));
    }
    job_added_.notify_one();
    return result.get();  // rethrows what the work threw
  }

 private:
  // hardware_concurrency() is 0 when the count is unknown.
  static unsigned limit() {
    const unsigned processors = std::thread::hardware_concurrency();
    return processors > 1 ? processors - 1 : 1;
  }

  void start() {
    if (started_) return;
    started_ = true;
    for (unsigned i = 0; i < limit(); ++i) {
      std::thread([this] {
        platform::LowerCurrentThreadPriority();
        for (;;) {
          std::unique_lock lock(mutex_);
          job_added_.wait(lock, [this] { return !jobs_.empty(); });
          auto job = std::move(jobs_.front());
          jobs_.pop_front();
          lock.unlock();
          job();
        }
      }).detach();
    }
  }

  std::mutex mutex_;
  std::condition_variable job_added_;
  std::deque<std::packaged_task<void()>> jobs_;
  bool started_ = false;
};

// Never destroyed: its threads wait for work until the process ends.
BcryptThreads& bcryptThreads() {
  static auto* threads = new BcryptThreads;
  return *threads;
}

}  // namespace

Result<std::string> EncryptPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return Error("bcrypt: password length exceeds 72 bytes");
  }
  try {
    return bcryptThreads().Run(
        [&] { return Botan::generate_bcrypt(std::string(password), Botan::system_rng(), kCost, 'a'); });
  } catch (const std::exception& e) {
    return Error(std::string("bcrypt: ") + e.what());
  }
}

bool EqualsPassword(std::string_view hash, std::string_view password) {
  if (password.size() > kMaxPasswordBytes || !hasBcryptShape(hash)) return false;
  try {
    return bcryptThreads().Run([&] { return Botan::check_bcrypt(std::string(password), std::string(hash)); });
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace mm::auth
