// The signing key file: created once, owner-only, kept; malformed files refused; racing first
// starts agree on one key.
#include "auth/signing_key.hpp"

#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_root.hpp"

namespace mm::auth {
namespace {

namespace fs = std::filesystem;

// The first call generates the key and writes it to jwt.key under the root, then returns it; the
// second call on the same root reads that file back rather than generating a new one, so both
// values are equal.
TEST(SigningKeyTest, CreatedOwnerOnlyAtFirstStartAndKeptAfterwards) {
  mm::test::TempRoot root;
  const auto first = LoadOrCreateSigningKey(root.str());
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_TRUE(IsSigningKey(first.value()));
  EXPECT_EQ(mm::test::ReadFile(root / "jwt.key"), first.value());
  const auto perms = fs::status(root / "jwt.key").permissions();
  // Masking with fs::perms::all keeps only the permission bits, so the comparison demands exactly
  // owner read and write (0600), with no group or other access.
  EXPECT_EQ(perms & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const auto again = LoadOrCreateSigningKey(root.str());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again.value(), first.value());
  // Nothing but the key is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 1);

  mm::test::TempRoot other;
  // A separate empty root gets its own new key, so equal values here would show that keys are not
  // freshly generated for each root.
  EXPECT_NE(LoadOrCreateSigningKey(other.str()).value(), first.value());
}

// Only the bare key, or the key followed by a single LF or CR LF, is accepted, and the returned
// key has that line ending removed; length, characters, leading blanks and extra line endings are
// all checked.
TEST(SigningKeyTest, FileMustHoldThirtyTwoHexCharacters) {
  const std::string key = "0123456789abcdefABCDEF0123456789";
  const struct {
    const char* what;
    std::string content;
    bool valid;
  } rows[] = {
      {"the key", key, true},
      {"the key and a line feed", key + "\n", true},
      {"the key and CR LF", key + "\r\n", true},
      {"empty", "", false},
      {"31 characters", key.substr(1), false},
      {"33 characters", key + "0", false},
      {"a non-hex character", "g" + key.substr(1), false},
      {"two line feeds", key + "\n\n", false},
      {"leading blank", " " + key, false},
      {"a long file", std::string(4096, 'a'), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    mm::test::TempRoot root;
    mm::test::WriteFile(root / "jwt.key", row.content);
    const auto loaded = LoadOrCreateSigningKey(root.str());
    // On a mismatch the message shows whichever exists: the loaded key, or the error text.
    ASSERT_EQ(loaded.ok(), row.valid) << (loaded.ok() ? loaded.value() : loaded.error().message());
    if (row.valid) {
      EXPECT_EQ(loaded.value(), key);
    }
    // A bad file is reported, never replaced.
    EXPECT_EQ(mm::test::ReadFile(root / "jwt.key"), row.content);
  }
}

TEST(SigningKeyTest, MissingRootDirectoryIsAnError) {
  mm::test::TempRoot root;
  // The root is not created on demand; an absent directory yields an error instead of a new key.
  EXPECT_FALSE(LoadOrCreateSigningKey((root / "absent").string()).ok());
}

// Four threads start on the same empty root at once, repeated over 20 fresh roots to raise the
// chance of overlap. All four results must be one string, and that string must be what is on disk,
// so no start may overwrite a key that another start has already returned.
TEST(SigningKeyTest, ConcurrentFirstStartsAgreeOnOneKey) {
  for (int round = 0; round < 20; ++round) {
    mm::test::TempRoot root;
    std::vector<std::string> keys(4);
    std::vector<std::thread> starts;
    for (auto& key : keys) {
      // The threads capture key by reference; keys is sized to four before any thread starts, so
      // those references stay valid.
      starts.emplace_back([&] {
        const auto loaded = LoadOrCreateSigningKey(root.str());
        // A failure is stored as a distinct string, so it makes the set larger than one instead of
        // being silently dropped.
        key = loaded.ok() ? loaded.value() : "error: " + loaded.error().message();
      });
    }
    for (auto& start : starts) start.join();
    EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), 1u) << keys[0] << " " << keys[1];
    EXPECT_EQ(mm::test::ReadFile(root / "jwt.key"), keys[0]);
  }
}

}  // namespace
}  // namespace mm::auth
