// dravmodem as a process on a simulated phone.
#include <gtest/gtest.h>

#include "phone_fixture.h"

namespace {

TEST_F(PhoneTest, AnswersStorageChoice) {
  Reply r = request("GET_STORAGE_CHOICE");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OK INTERNAL\n");
}

}  // namespace
