// bcrypt helpers: format of new hashes, the 72-byte limit on both sides, and stored values that
// are not bcrypt hashes.
#include "auth/password.hpp"

#include <string>

#include <gtest/gtest.h>

namespace mm::auth {
namespace {

class PasswordTest : public ::testing::Test {
 protected:
  // The hash of "secret" is made once for the suite and shared by its tests.
  static void SetUpTestSuite() { hash_ = new std::string(EncryptPassword("secret").value()); }
  static void TearDownTestSuite() { delete hash_; }
  static const std::string& hash() { return *hash_; }

 private:
  static inline std::string* hash_ = nullptr;
};

TEST_F(PasswordTest, HashesAre2aCost10WithFreshSaltAndMatchOnlyTheirPassword) {
  EXPECT_EQ(hash().size(), 60u);
  // The prefix carries the version, the cost of 10 and the separator before the salt and hash, for
  // 60 characters in all.
  EXPECT_EQ(hash().substr(0, 7), "$2a$10$");
  EXPECT_TRUE(EqualsPassword(hash(), "secret"));
  EXPECT_FALSE(EqualsPassword(hash(), "Secret"));
  EXPECT_FALSE(EqualsPassword(hash(), ""));
  // A fresh salt makes a second hash of the same password differ from the first.
  EXPECT_NE(EncryptPassword("secret").value(), hash());
}

// bcrypt itself reads 72 bytes; a 73rd must neither be cut off when hashing nor ignored when
// comparing.
TEST_F(PasswordTest, SeventyTwoBytesIsTheLimit) {
  const std::string longest(72, 'p');
  const auto hashed = EncryptPassword(longest);
  ASSERT_TRUE(hashed.ok()) << hashed.error().message();
  EXPECT_TRUE(EqualsPassword(hashed.value(), longest));
  // The 73rd byte must take part in the comparison instead of being cut off.
  EXPECT_FALSE(EqualsPassword(hashed.value(), longest + "q"));

  const auto refused = EncryptPassword(longest + "q");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "bcrypt: password length exceeds 72 bytes");
}

TEST_F(PasswordTest, StoredValuesThatAreNotBcryptHashesNeverMatch) {
  // Copies the valid hash and overwrites text starting at pos. Index 1 holds the major version, 2
  // the minor version, 4 and 5 the cost, 6 the separator, and 20 falls inside the salt.
  auto with = [&](std::size_t pos, std::string_view text) {
    std::string changed = hash();
    changed.replace(pos, text.size(), text);
    return changed;
  };
  const struct {
    const char* what;
    std::string stored;
  } rows[] = {
      {"empty", ""},
      {"plain text equal to the password", "secret"},
      {"one character short", hash().substr(0, 59)},
      {"one character long", hash() + "."},
      {"unknown version", with(2, "x")},
      {"major version 3", with(1, "3")},
      {"cost not digits", with(4, "1x")},
      {"cost below 4", with(4, "03")},
      {"cost above the library's 18", with(4, "19")},
      {"cost above 31", with(4, "32")},
      {"character outside bcrypt's alphabet", with(20, "!")},
      {"separator missing", with(6, "x")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_FALSE(EqualsPassword(row.stored, "secret"));
  }
}

}  // namespace
}  // namespace mm::auth
