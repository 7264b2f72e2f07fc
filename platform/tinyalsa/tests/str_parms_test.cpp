// Key-value strings as the audio HAL passes them.
#include <cutils/str_parms.h>
#include <gtest/gtest.h>

#include <string>

namespace {

// Checks lookups in semicolon-separated pairs: the later of two equal keys wins, a key without '='
// has an empty value, and a missing key gives -2 (-ENOENT).
TEST(StrParmsTest, FindsValuesAndReportsMissingKeys) {
  str_parms* p = str_parms_create_str("routing=2;battery_voltage=3800;flag;battery_voltage=3900");
  ASSERT_NE(p, nullptr);
  char value[8];
  EXPECT_EQ(str_parms_get_str(p, "battery_voltage", value, sizeof(value)), 4);
  EXPECT_STREQ(value, "3900");
  EXPECT_EQ(str_parms_get_str(p, "flag", value, sizeof(value)), 0);
  EXPECT_STREQ(value, "");
  EXPECT_EQ(str_parms_get_str(p, "volume", value, sizeof(value)), -2);
  str_parms_destroy(p);
}

TEST(StrParmsTest, LongValuesAreCutToTheBuffer) {
  str_parms* p = str_parms_create_str("k=123456789");
  char value[4];
  // Returns the full length, 9, though only three characters and the NUL fit, so a result of at
  // least the buffer size means the value was cut.
  EXPECT_EQ(str_parms_get_str(p, "k", value, sizeof(value)), 9);
  EXPECT_STREQ(value, "123");
  str_parms_destroy(p);
  EXPECT_EQ(str_parms_create_str(nullptr), nullptr);
}

}  // namespace
