// Authenticator id and the service's own authentication tokens.
#include <gtest/gtest.h>
#include <string.h>
#include <tee/reset.h>
#include <tee/time.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "fingerprint/service/fp_auth.h"
#include "fingerprint/tests/random_words.h"
#include "fingerprint/client/fp_token.h"
#include "fingerprint/tests/tee_console_fixture.h"
#include "platform/tee/testing/tee_testing.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

using testing_support::ScopedEnv;
using testing_support::TempDir;

namespace {

// Checks how the authenticator id is drawn, stored and reloaded, how the service fills and signs
// its own token, and how an enrolment token is matched against the last challenge. Tests queue the
// random words that the next draw will take, point DEVICE_ROOT at a temporary directory and
// DEVICE_KEYMASTER_KEY at a key file, then compare ids, file bytes and token fields. Words must be
// queued before the call that draws them, in the order of use.
constexpr char kIdFile[] = "soterrandomauthenticatorid";

// Least significant byte first, as in the id file: 0x0102030405060708 becomes 08 07 06 and so on
// down to 01.
std::string le64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

class AuthTest : public TeeConsoleTest {
 protected:
  std::string id_file() const { return root_ / "/data/vendor/tee_storage/td/" + kIdFile; }

  // Must stay above root_env_: members are built in order of declaration, and the variable takes
  // its value from this directory's path.
  TempDir root_;
  ScopedEnv root_env_{"DEVICE_ROOT", root_.path()};
};

TEST_F(AuthTest, RenewalDrawsTwoWordsAndAvoidsTheCurrentIdAndZero) {
  struct Case {
    const char* name;
    uint64_t current;
    uint32_t a, b;
    uint64_t expected;
  };
  // The second word is added as a signed number, not just placed in the low half: a = 1 and b = -1
  // give 0x100000000 - 1 = 4294967295. A result that equals the current id, or zero, is raised by
  // one.
  const Case cases[] = {
      {"a = 1, b = -1", 0, 1, 0xFFFFFFFFu, 4294967295ull},
      {"plain", 0, 0x12345678, 0x0ABCDEF0, 0x123456780ABCDEF0ull},
      {"the current id drawn again", 0x123456780ABCDEF0ull, 0x12345678, 0x0ABCDEF0, 0x123456780ABCDEF1ull},
      {"zero", 5, 0, 0, 1},
      {"b = -1 under a = 0 wraps", 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFFFFFFFFFull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    queue_word(c.a);
    queue_word(c.b);
    uint64_t id = c.current;
    EXPECT_EQ(authenticator_id_renew(&id), 0);
    EXPECT_EQ(id, c.expected);
    EXPECT_EQ(testing_support::read_file(id_file()), le64(c.expected));
  }
}

TEST_F(AuthTest, LoadReadsTheFileAndRenewsAMissingId) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    uint64_t expected;
  };
  // A short file fills the low bytes, so 44 33 22 11 reads as 0x11223344. A missing, empty or zero
  // id is renewed from the queued words 7 and 9.
  const Case cases[] = {
      {"eight bytes", le64(0x0102030405060708ull), 0x0102030405060708ull},
      {"four bytes: the low half", std::string("\x44\x33\x22\x11", 4), 0x11223344ull},
      {"missing", std::nullopt, 0x0000000700000009ull},
      {"empty", std::string(), 0x0000000700000009ull},
      {"zero", le64(0), 0x0000000700000009ull},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A renewal in the case before leaves a file behind, so each case starts without one.
    unlink(id_file().c_str());
    if (c.file) {
      ASSERT_TRUE(testing_support::write_file(id_file(), *c.file));
    }
    // Queued even where the file is good, so that a needless renewal would show as
    // 0x0000000700000009.
    queue_word(7);
    queue_word(9);
    uint64_t id = 0;
    authenticator_id_load(&id);
    EXPECT_EQ(id, c.expected);
    teeos::reset_all();  // drops the unused random words
  }
  EXPECT_EQ(testing_support::read_file(id_file()), le64(0x0000000700000009ull));
}

TEST_F(AuthTest, FailedIdWriteIsLoggedAndTheIdStaysInUse) {
  // A directory standing in the file's place makes the write fail.
  ASSERT_TRUE(testing_support::make_dirs(id_file()));
  queue_word(3);
  queue_word(4);
  uint64_t id = 0;
  EXPECT_LT(authenticator_id_renew(&id), 0);
  EXPECT_EQ(id, 0x0000000300000004ull);
  EXPECT_TRUE(console_->contains("authenticator id write fail"));
}

TEST_F(AuthTest, FingerprintTokenCarriesItsFieldsAndAMacUnderTheKey) {
  ASSERT_TRUE(testing_support::write_file(root_ / "key", "a token key of the keymaster"));
  ScopedEnv key_env("DEVICE_KEYMASTER_KEY", root_ / "key");
  // The stamp is the service's boot clock, held still: a stamp from any
  // other clock, or in other units, differs from it whenever the host booted.
  teeos::use_virtual_clock(1234567000000LL);
  uint8_t token[AUTH_TOKEN_SIZE];
  ASSERT_EQ(auth_make_token(token, 0x1122334455667788ull, 42, 0xA0B0C0D0E0F00010ull), 0);
  fp_token::Fields f = fp_token::decode(token);
  EXPECT_EQ(f.version, 0);
  EXPECT_EQ(f.challenge, 0x1122334455667788ull);
  EXPECT_EQ(f.user_id, 42u);
  EXPECT_EQ(f.authenticator_id, 0xA0B0C0D0E0F00010ull);
  // This field is stored most significant byte first, so the value 2 ends up in the last of its
  // four bytes.
  EXPECT_EQ(std::vector<uint8_t>(token + 25, token + 29), (std::vector<uint8_t>{0, 0, 0, 2}));
  EXPECT_GE(f.timestamp, 1000000u);
  EXPECT_LT(f.timestamp, 1000000u + 600000u);
  // The clock counts nanoseconds and the token milliseconds: 1234567000000 / 1000000 = 1234567.
  EXPECT_EQ(f.timestamp, 1234567u);
  std::string key;
  ASSERT_TRUE(fp_token::read_key(&key));
  EXPECT_TRUE(fp_token::verify(key, token));
}

TEST_F(AuthTest, NoKeyNoToken) {
  ScopedEnv key_env("DEVICE_KEYMASTER_KEY", nullptr);
  uint8_t token[AUTH_TOKEN_SIZE];
  memset(token, 0, sizeof(token));
  EXPECT_LT(auth_make_token(token, 1, 2, 3), 0);
  EXPECT_EQ(std::vector<uint8_t>(token, token + AUTH_TOKEN_SIZE), std::vector<uint8_t>(AUTH_TOKEN_SIZE, 0));
}

TEST_F(AuthTest, ChallengeIsARandomWordAndEachReplacesTheLast) {
  ASSERT_TRUE(testing_support::write_file(root_ / "key", "k"));
  ScopedEnv key_env("DEVICE_KEYMASTER_KEY", root_ / "key");
  std::string key = "k";
  fp_token::Fields f;
  f.challenge = 0xDEADBEEF;
  f.user_id = 77;
  // One signed token is checked three times: before any challenge, under its own, and after the
  // next one. Only the issued challenge changes in between, so it alone decides the result.
  std::vector<uint8_t> token = fp_token::encode(f);
  fp_token::sign(key, token.data());
  uint64_t user = 0;
  EXPECT_EQ(auth_check_enroll_token(token.data(), &user), -1) << "no challenge issued yet";
  queue_word(0xDEADBEEF);
  EXPECT_EQ(auth_new_challenge(), 0xDEADBEEFull);
  EXPECT_EQ(auth_check_enroll_token(token.data(), &user), 0);
  EXPECT_EQ(user, 77u);
  queue_word(5);
  EXPECT_EQ(auth_new_challenge(), 5u);
  EXPECT_EQ(auth_check_enroll_token(token.data(), &user), -1);
}

}  // namespace
