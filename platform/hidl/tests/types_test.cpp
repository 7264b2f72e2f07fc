/*
 * Checks the HIDL value types and Status: the byte layout of hidl_string and hidl_vec, copies and
 * moves, the codes and text that Status constructors yield, and the numeric values of some
 * transport statuses. The last two tests run code that must end the process in EXPECT_DEATH's
 * child and match its standard error; the log test then reads the file the child left.
 */
#include <android/log.h>
#include <gtest/gtest.h>
#include <errno.h>
#include <stddef.h>

#include <limits>
#include <string>

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

using android::hardware::hidl_array;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::Return;
using android::hardware::Status;

namespace {

// Reads the 32-bit word at an offset of a value's bytes.
template <typename T>
uint32_t word_at(const T& value, size_t offset) {
  uint32_t w;
  // Copied rather than read through a cast pointer, which would break the aliasing rules; offset +
  // 4 must not pass sizeof(T).
  memcpy(&w, reinterpret_cast<const char*>(&value) + offset, 4);
  return w;
}

TEST(HidlTypes, StringAndVectorHeadersAre16BytesWithTheSizeAt8) {
  hidl_string s("abc");
  hidl_vec<uint8_t> v{1, 2, 3, 4, 5};
  EXPECT_EQ(sizeof(hidl_string), 16u);
  EXPECT_EQ(sizeof(hidl_vec<uint8_t>), 16u);
  // The size counts the characters without the closing NUL: 3 for "abc".
  EXPECT_EQ(word_at(s, 8), 3u);
  EXPECT_EQ(word_at(v, 8), 5u);
  const char* p;
  // The first 8 bytes are the data pointer itself, so this needs 64-bit pointers.
  memcpy(&p, &s, 8);
  EXPECT_EQ(p, s.c_str());
}

TEST(HidlTypes, CopiesOwnTheirDataAndMovesLeaveTheSourceEmpty) {
  std::string text = "hello";
  hidl_string a(text);
  hidl_string b = a;
  // Different addresses with equal text show that b has a copy of its own.
  EXPECT_NE(a.c_str(), b.c_str());
  EXPECT_EQ(b, "hello");
  hidl_string c = std::move(a);
  EXPECT_TRUE(a.empty());
  EXPECT_EQ(std::string(c), "hello");

  hidl_vec<hidl_array<uint8_t, 2>> v(2);
  v[1][0] = 7;
  hidl_vec<hidl_array<uint8_t, 2>> w = v;
  EXPECT_NE(v.data(), w.data());
  EXPECT_EQ(w[1][0], 7);
}

// One Status and what its accessors must return. Only rows with EX_TRANSACTION_FAILED have a
// transport other than OK; fromStatusT(OK) must come out as a plain success, not as a failed
// transaction.
struct StatusCase {
  const char* name;
  Status status;
  bool ok;
  int32_t exception;
  android::status_t transport;
  const char* message;
};

TEST(HidlStatus, ConstructorsGiveTheirCodesAndTexts) {
  const StatusCase cases[] = {
      {"ok", Status::ok(), true, Status::EX_NONE, android::OK, ""},
      {"illegal argument with text",
       Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "Null synchronous callback passed."), false,
       Status::EX_ILLEGAL_ARGUMENT, android::OK, "Null synchronous callback passed."},
      {"null pointer without text", Status::fromExceptionCode(Status::EX_NULL_POINTER), false,
       Status::EX_NULL_POINTER, android::OK, ""},
      {"unknown error", Status::fromStatusT(android::UNKNOWN_ERROR), false, Status::EX_TRANSACTION_FAILED,
       android::UNKNOWN_ERROR, ""},
      {"status OK", Status::fromStatusT(android::OK), true, Status::EX_NONE, android::OK, ""},
      {"dead object", Status::fromStatusT(android::DEAD_OBJECT), false, Status::EX_TRANSACTION_FAILED,
       android::DEAD_OBJECT, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.isOk(), c.ok);
    EXPECT_EQ(c.status.exceptionCode(), c.exception);
    EXPECT_EQ(c.status.transactionError(), c.transport);
    EXPECT_EQ(c.status.exceptionMessage(), c.message);
  }
  // The statuses' values on the wire: the lowest 32-bit value and the ones
  // just above it, and the code the kernel's binder gives an unknown code.
  const int32_t lowest = std::numeric_limits<int32_t>::min();
  EXPECT_EQ(android::UNKNOWN_ERROR, lowest);
  EXPECT_EQ(android::BAD_TYPE, lowest + 1);
  // With lowest at -2147483648, this one is -2147483640.
  EXPECT_EQ(android::UNEXPECTED_NULL, lowest + 8);
  EXPECT_EQ(android::UNKNOWN_TRANSACTION, -EBADMSG);
}

TEST(HidlStatus, SetFromStatusTReplacesAnEarlierException) {
  Status s = Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "x");
  s.setFromStatusT(android::OK);
  EXPECT_TRUE(s.isOk());
  EXPECT_EQ(s.exceptionMessage(), "");
}

TEST(HidlStatusDeathTest, AssertOkEndsTheProcessOnlyWhenTheStatusFailed) {
  Return<int> good(5);
  good.assertOk();
  EXPECT_EQ(static_cast<int>(good), 5);
  Return<void> bad(Status::fromStatusT(android::DEAD_OBJECT));
  // DEAD_OBJECT is -EPIPE, -32 on Linux, and the message must show that number.
  EXPECT_DEATH(bad.assertOk(), "-32");
}

TEST(LogAssertDeathTest, WritesTheTextToStandardErrorAndAFatalEntryToTheLog) {
  testing_support::TempDir dir;
  std::string log = dir / "log";
  testing_support::ScopedEnv env("DEVICE_LOG", log);
  EXPECT_DEATH(__android_log_assert("cond", "t", "x"), "t: x");
  // Compared whole, so the child must write exactly one line: F for fatal, the tag t and the text
  // x. The condition string does not appear in it.
  EXPECT_EQ(testing_support::read_file(log), "F t x\n");
}

}  // namespace
