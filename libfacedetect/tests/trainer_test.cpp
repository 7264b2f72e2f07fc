// A toy training of one view: a few learners on a few hundred renders and
// background windows, enough to show that the trainer's output depends on
// its seed alone and that what it learns holds on windows it never saw.
#include <gtest/gtest.h>
#include <sys/wait.h>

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

// The toy training's command line, then extra.
std::vector<std::string> toy(const std::vector<std::string>& extra) {
  std::vector<std::string> argv = {FD_TRAIN};
  std::istringstream words(kToy);
  std::string w;
  while (words >> w) argv.push_back(w);
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// The three trainings run side by side (each a few seconds, longer under
// the sanitizers).
void trainAll(const TempDir& dir, const std::vector<Run>& runs) {
  std::vector<std::unique_ptr<testing_support::Process>> procs;
  for (const Run& r : runs) {
    const std::vector<std::string> argv = toy({"--seed", std::to_string(r.seed), "--threads", std::to_string(r.threads),
                                               "--out", dir / (r.name + ".bin"), "--log", dir / (r.name + ".log")});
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

  // The log file is written at the end; its lines reached standard error
  // as the training made them.
  const std::string err = testing_support::read_file(dir / "one.err");
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) EXPECT_NE(err.find(line), std::string::npos) << line;
}

// A folder the model cannot be written into ends the run at once, before
// the renders and the training, and nothing is left in it.
TEST(FdTrain, RefusesAReadOnlyFolderBeforeTraining) {
  TempDir dir;
  ASSERT_TRUE(testing_support::make_dirs(dir / "ro"));
  const std::vector<std::string> argv = testing_support::with_read_only_folder(
      toy({"--seed", "3", "--out", dir / "ro/m.bin", "--log", dir / "ro/m.log"}), dir / "ro");
  if (argv.empty()) GTEST_SKIP() << "this host gives no mount namespace";
  testing_support::Process p;
  ASSERT_TRUE(p.start(argv, {}, dir / "out", dir / "err"));
  const int status = p.wait(std::chrono::minutes(3));
  const std::string err = testing_support::read_file(dir / "err");
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  // The one line and no other: the renders and the training say what they
  // do on standard error, so none of them ran.
  EXPECT_EQ(err, "fd_train: cannot write " + (dir / "ro/m.bin") + ": Read-only file system\n");
  EXPECT_TRUE(testing_support::list_dir(dir / "ro").empty());
}

}  // namespace
