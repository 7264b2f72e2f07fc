// A toy training of one view: a few learners on a few hundred renders and
// background windows, enough to show that the trainer's output depends on
// its seed alone and that what it learns holds on windows it never saw.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace {

using testing_support::TempDir;

const char kToy[] =
    "--views 1 --stage1 4 --stage2 20 --positives 150 --negatives 400 --candidates 100 --pictures 8"
    " --pictures-with-faces 3 --no-photos --held-out-positives 80 --held-out-negatives 800 --held-out-levels 20"
    " --mine-levels 4000";

struct Run {
  std::string name;
  int seed, threads;
};

// The three trainings run side by side (each a few seconds, longer under
// the sanitizers).
void trainAll(const TempDir& dir, const std::vector<Run>& runs) {
  std::vector<std::unique_ptr<testing_support::Process>> procs;
  for (const Run& r : runs) {
    std::vector<std::string> argv = {FD_TRAIN};
    std::istringstream words(kToy);
    std::string w;
    while (words >> w) argv.push_back(w);
    for (const std::string& extra : {std::string("--seed"), std::to_string(r.seed), std::string("--threads"),
                                     std::to_string(r.threads), std::string("--out"), dir / (r.name + ".bin"),
                                     std::string("--log"), dir / (r.name + ".log")}) {
      argv.push_back(extra);
    }
    procs.push_back(std::make_unique<testing_support::Process>());
    ASSERT_TRUE(procs.back()->start(argv, {}, dir / (r.name + ".out"), dir / (r.name + ".err")));
  }
  for (size_t i = 0; i < procs.size(); ++i) {
    EXPECT_EQ(procs[i]->wait(std::chrono::minutes(3)), 0) << testing_support::read_file(dir / (runs[i].name + ".err"));
  }
}

TEST(FdTrain, ToyModelDependsOnTheSeedAloneAndHoldsOnUnseenWindows) {
  TempDir dir;
  trainAll(dir, {{"one", 3, 1}, {"four", 3, 4}, {"other", 4, 2}});
  const std::string one = testing_support::read_file(dir / "one.bin");
  const std::string four = testing_support::read_file(dir / "four.bin");
  const std::string other = testing_support::read_file(dir / "other.bin");
  ASSERT_EQ(one.size(), 147068u);
  EXPECT_TRUE(one == four) << "the thread count changed the model";
  EXPECT_FALSE(one == other) << "another seed gave the same model";

  const std::string log = testing_support::read_file(dir / "one.log");
  const size_t at = log.find("view 1 held out: recall ");
  ASSERT_NE(at, std::string::npos) << log;
  double recall = 0, falseAccept = 1;
  ASSERT_EQ(std::sscanf(log.c_str() + at, "view 1 held out: recall %lf false-accept %lf", &recall, &falseAccept), 2);
  // Twenty-four learners on 150 renders, their bounds set on the faces they
  // fitted, keep about six unseen faces in ten and pass a few background
  // windows in a thousand (0.601 and 0.0025 for seed 3); a trainer
  // that learns the wrong sign or nothing falls far outside.
  EXPECT_GE(recall, 0.3) << log.substr(at, 300);
  EXPECT_LE(falseAccept, 0.05) << log.substr(at, 300);
}

}  // namespace
