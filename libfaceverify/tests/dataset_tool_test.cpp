// fv_dataset: the record layout, the same bytes for any thread count, and
// the held-out identities it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/testing/test_support.h"

namespace {

using testing_support::run;

constexpr size_t kRecord = 8 + 96 * 96 * 3;

int32_t word(const std::string& bytes, size_t at) {
  int32_t v = 0;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

TEST(DatasetTool, WritesOneRecordPerRenderWhateverTheThreads) {
  std::string one, two;
  ASSERT_EQ(0, run({FV_DATASET, "--identities", "5..6", "--renders", "2..3", "--seed", "4", "--out", "-"}, {}, &one));
  ASSERT_EQ(0, run({FV_DATASET, "--identities", "5..6", "--renders", "2..3", "--seed", "4", "--out", "-",
                    "--threads", "3"},
                   {}, &two));
  ASSERT_EQ(4 * kRecord, one.size());
  EXPECT_TRUE(one == two);
  const int32_t expected[4][2] = {{5, 2}, {5, 3}, {6, 2}, {6, 3}};
  for (size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(expected[r][0], word(one, r * kRecord));
    EXPECT_EQ(expected[r][1], word(one, r * kRecord + 4));
    // Q6 crop values: (x - 128) >> 1 lies in -64..63.
    for (size_t i = 8; i < kRecord; ++i) {
      const int8_t v = static_cast<int8_t>(one[r * kRecord + i]);
      ASSERT_TRUE(v >= -64 && v <= 63) << int(v);
    }
  }
  std::string other_seed;
  ASSERT_EQ(0, run({FV_DATASET, "--identities", "5..6", "--renders", "2..3", "--seed", "5", "--out", "-"}, {},
                   &other_seed));
  EXPECT_FALSE(one == other_seed);
}

TEST(DatasetTool, RefusesHeldOutIdentitiesAndBadArguments) {
  const std::vector<std::vector<std::string>> refused = {
      {FV_DATASET, "--identities", "999999..1000000", "--renders", "0..1", "--seed", "1", "--out", "-"},
      {FV_DATASET, "--identities", "7..3", "--renders", "0..1", "--seed", "1", "--out", "-"},
      {FV_DATASET, "--identities", "1..3", "--renders", "0..1", "--out", "-"},
      {FV_DATASET, "--identities", "1..3", "--renders", "x", "--seed", "1", "--out", "-"},
  };
  for (const auto& argv : refused) {
    std::string out;
    EXPECT_EQ(2, run(argv, {}, &out));
    EXPECT_EQ("", out);
  }
}

}  // namespace
