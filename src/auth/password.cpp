// bcrypt through Botan. Botan silently truncates passwords past 72 bytes and throws on hashes it
// cannot parse, so lengths and the hash shape are checked here first and every throw is caught.
#include "auth/password.hpp"

#include <algorithm>
#include <exception>
#include <semaphore>
#include <thread>

#include <botan/bcrypt.h>
#include <botan/system_rng.h>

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

// bcrypt at cost 10 keeps a processor busy for tens of milliseconds. At most one fewer than the
// host's processors run it at once, so that a burst of logins always leaves a processor to the
// network threads and every other answer stays quick; further logins wait their turn.
class BcryptSlots {
 public:
  BcryptSlots() : slots_(static_cast<std::ptrdiff_t>(limit())) {}
  void acquire() { slots_.acquire(); }
  void release() { slots_.release(); }

 private:
  static unsigned limit() { return std::max(1u, std::thread::hardware_concurrency() - 1); }
  std::counting_semaphore<1024> slots_;
};

BcryptSlots& bcryptSlots() {
  static BcryptSlots slots;
  return slots;
}

template <class Work>
auto withBcryptSlot(Work work) {
  bcryptSlots().acquire();
  struct Release {
    ~Release() { bcryptSlots().release(); }
  } release;
  return work();
}

}  // namespace

Result<std::string> EncryptPassword(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return Error("bcrypt: password length exceeds 72 bytes");
  }
  try {
    return withBcryptSlot(
        [&] { return Botan::generate_bcrypt(std::string(password), Botan::system_rng(), kCost, 'a'); });
  } catch (const std::exception& e) {
    return Error(std::string("bcrypt: ") + e.what());
  }
}

bool EqualsPassword(std::string_view hash, std::string_view password) {
  if (password.size() > kMaxPasswordBytes || !hasBcryptShape(hash)) return false;
  try {
    return withBcryptSlot([&] { return Botan::check_bcrypt(std::string(password), std::string(hash)); });
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace mm::auth
