// The signing key file. A new key is written to a uniquely named temporary file (created
// exclusively, 0600) and only then published under its final name, so that no start ever reads a
// half-written key; when two starts race, the first published key wins and both use it.
#include "auth/signing_key.hpp"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <botan/hex.h>
#include <botan/system_rng.h>

#include "platform/files.hpp"

namespace mm::auth {
namespace {

namespace fs = std::filesystem;

// Larger files are not keys; reading stops here.
constexpr std::size_t kMaxKeyFileBytes = 64;

Result<std::string> randomHex(std::size_t bytes) {
  try {
    return Botan::hex_encode(Botan::system_rng().random_vec(bytes), false);
  } catch (const std::exception& e) {
    return Error(std::string("random source: ") + e.what());
  }
}

std::string withoutLineEnding(std::string text) {
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return text;
}

Result<std::string> readKeyFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error("open " + path.string() + ": cannot read the file");
  std::string text(kMaxKeyFileBytes + 1, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (in.bad()) return Error("read " + path.string() + ": read error");
  text.resize(static_cast<std::size_t>(in.gcount()));
  std::string key = withoutLineEnding(std::move(text));
  if (!IsSigningKey(key)) {
    return Error(path.string() + " does not hold a key of 32 hexadecimal characters");
  }
  return key;
}

// Writes a fresh key under `path` unless another start did so first.
Error createKeyFile(const fs::path& path) {
  auto key = randomHex(kSigningKeyLength / 2);
  if (!key.ok()) return key.error();
  auto suffix = randomHex(8);
  if (!suffix.ok()) return suffix.error();
  const fs::path temp = path.parent_path() / (path.filename().string() + "." + suffix.value() + ".tmp");
  if (Error err = platform::WriteNewFile(temp.string(), key.value(), 0600); err) return err;

  // A hard link publishes the file without replacing a key that another start published in the
  // meantime; where links are not supported, a rename does (last writer wins, still never half).
  std::error_code ec;
  fs::create_hard_link(temp, path, ec);
  if (ec && !fs::exists(path)) {
    ec.clear();
    fs::rename(temp, path, ec);
    if (ec) {
      fs::remove(temp, ec);
      return Error("rename " + temp.string() + " to " + path.string() + ": " + ec.message());
    }
    return {};
  }
  fs::remove(temp, ec);
  return {};
}

}  // namespace

bool IsSigningKey(std::string_view text) {
  if (text.size() != kSigningKeyLength) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<std::string> LoadOrCreateSigningKey(const std::string& root_dir) {
  const fs::path path = fs::path(root_dir) / kSigningKeyFile;
  std::error_code ec;
  const bool present = fs::exists(path, ec);
  if (ec) return Error("stat " + path.string() + ": " + ec.message());
  if (!present) {
    if (Error err = createKeyFile(path); err) return err;
  }
  return readKeyFile(path);
}

}  // namespace mm::auth
