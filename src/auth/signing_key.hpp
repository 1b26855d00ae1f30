// The installation's JWT signing key: 32 hexadecimal characters in "jwt.key" in the root
// directory, created owner-only at the first start and kept from then on, so that tokens survive
// restarts and self-upgrades.
#pragma once

#include <string>
#include <string_view>

#include "common/error.hpp"

namespace mm::auth {

inline constexpr char kSigningKeyFile[] = "jwt.key";
inline constexpr std::size_t kSigningKeyLength = 32;

// The key stored in `root_dir`/jwt.key; when the file is missing, a new random key is written
// there first (permissions 0600). The file holds the 32 characters, optionally followed by one
// line ending. Fails when the file cannot be read or created, or does not hold such a key; the
// caller then ends the process ("JWT Error:" and the message).
Result<std::string> LoadOrCreateSigningKey(const std::string& root_dir);

// True for exactly 32 characters 0-9, a-f, A-F.
bool IsSigningKey(std::string_view text);

}  // namespace mm::auth
