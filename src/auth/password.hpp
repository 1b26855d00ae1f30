// Password hashing for the console user: bcrypt in its modular-crypt form ("$2a$10$...", 60
// characters), as stored under user.password in config.yaml.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace mm::auth {

// bcrypt reads at most this many bytes of a password; longer ones are refused, never cut.
inline constexpr std::size_t kMaxPasswordBytes = 72;

// The bcrypt hash of `password`: version "2a", cost 10, a fresh random 16-byte salt. Fails for a
// password longer than 72 bytes or when the random source fails. Takes tens of milliseconds: call
// it off the network threads.
Result<std::string> EncryptPassword(std::string_view password);

// True when `password` matches the stored bcrypt `hash` (cost and salt come from the hash).
// False for anything that is not a well-formed "$2a$"/"$2b$"/"$2y$" hash (a plain-text password
// among them), for costs that the library refuses (above 18), and for a password longer than
// 72 bytes. Costs time in proportion to 2^cost.
bool EqualsPassword(std::string_view hash, std::string_view password);

}  // namespace mm::auth
