// fv_dataset: the record layout, the same bytes for any thread count, the
// sibling and cluttered renders, and the held-out identities it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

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

// Siblings are people of their own for the trainer: numbered apart from
// every training identity, and drawn from their own seed, so none of their
// crops repeats the identity's. Clutter changes frames (a render whose seed
// draws clutter anyway keeps its crop), not the records' numbering.
TEST(DatasetTool, SiblingsAndClutterAreOtherRenders) {
  std::string own, siblings, cluttered;
  const std::vector<std::string> base = {FV_DATASET, "--identities", "5..6", "--renders", "2..3", "--seed", "4",
                                         "--out", "-"};
  ASSERT_EQ(0, run(base, {}, &own));
  std::vector<std::string> argv = base;
  argv.push_back("--siblings");
  ASSERT_EQ(0, run(argv, {}, &siblings));
  argv = base;
  argv.push_back("--clutter");
  ASSERT_EQ(0, run(argv, {}, &cluttered));
  ASSERT_EQ(4 * kRecord, siblings.size());
  ASSERT_EQ(4 * kRecord, cluttered.size());
  for (size_t r = 0; r < 4; ++r) {
    EXPECT_EQ(500005 + int32_t(r / 2), word(siblings, r * kRecord));
    EXPECT_EQ(2 + int32_t(r % 2), word(siblings, r * kRecord + 4));
    EXPECT_EQ(word(own, r * kRecord), word(cluttered, r * kRecord));
    EXPECT_TRUE(own.compare(r * kRecord + 8, kRecord - 8, siblings, r * kRecord + 8, kRecord - 8) != 0) << r;
  }
  EXPECT_TRUE(own != cluttered);
}

TEST(DatasetTool, RefusesHeldOutIdentitiesAndBadArguments) {
  const std::vector<std::vector<std::string>> refused = {
      {FV_DATASET, "--identities", "999999..1000000", "--renders", "0..1", "--seed", "1", "--out", "-"},
      {FV_DATASET, "--identities", "7..3", "--renders", "0..1", "--seed", "1", "--out", "-"},
      {FV_DATASET, "--identities", "1..3", "--renders", "0..1", "--out", "-"},
      {FV_DATASET, "--identities", "1..3", "--renders", "x", "--seed", "1", "--out", "-"},
      // Their records would reach the held-out numbers.
      {FV_DATASET, "--identities", "499999..500000", "--renders", "0..1", "--seed", "1", "--out", "-", "--siblings"},
  };
  for (const auto& argv : refused) {
    std::string out;
    EXPECT_EQ(2, run(argv, {}, &out));
    EXPECT_EQ("", out);
  }
}

}  // namespace
