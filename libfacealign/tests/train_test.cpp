// A toy training run: a few dozen renders and one stage lower the training
// error below the mean start's, and another run with another thread count
// writes the same bytes.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/testing/test_support.h"

namespace {

using testing_support::TempDir;

TEST(AlignTrainer, ToyRunLearnsAndRepeatsItsBytes) {
  TempDir one, two;
  const std::string args = " --faces 12 --half 8 --free 4 --stages 1 --size 96 --seed 3";
  std::string out1, out2;
  ASSERT_EQ(testing_support::run({"/bin/sh", "-c", std::string(FA_TRAIN) + " --out " + one.path() + args +
                                                       " --threads 1 2>&1"},
                                 {}, &out1, std::chrono::minutes(5)),
            0)
      << out1;
  ASSERT_EQ(testing_support::run({"/bin/sh", "-c", std::string(FA_TRAIN) + " --out " + two.path() + args +
                                                       " --threads 2 2>&1"},
                                 {}, &out2, std::chrono::minutes(5)),
            0)
      << out2;
  const std::regex detect("frontal detect cascade \\([0-9]+ faces\\): mean start error ([0-9.]+)\n  stage 0: error ([0-9.]+)");
  std::smatch m;
  ASSERT_TRUE(std::regex_search(out1, m, detect)) << out1;
  EXPECT_LT(std::stod(m[2]), std::stod(m[1]) / 2);
  EXPECT_NE(out1.find("no wrap"), std::string::npos);
  for (const char* name : {"/face_align28.fam", "/face_align7.fam"}) {
    const std::string a = testing_support::read_file(one.path() + name);
    ASSERT_FALSE(a.empty()) << name;
    EXPECT_TRUE(a == testing_support::read_file(two.path() + name)) << name;
  }
}

}  // namespace
