// A toy training run: a few dozen renders and one stage lower the training
// error below the mean start's, and another run with another thread count
// writes the same bytes. The two model files are one pair: a run that cannot
// write them, is interrupted, or loses a line it prints leaves the old pair
// whole.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "libfacealign/tests/trainer_runs.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;

TEST(AlignTrainer, ToyRunLearnsAndRepeatsItsBytes) {
  TempDir one, two;
  // --stages in hex, as every integer option takes it.
  const std::string args = " --faces 12 --half 8 --free 4 --stages 0x1 --size 96 --seed 3";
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
    const std::string a = read_file(one.path() + name);
    ASSERT_FALSE(a.empty()) << name;
    EXPECT_TRUE(a == read_file(two.path() + name)) << name;
  }
}

// A folder holding a valid pair of models (fa_model's placeholders), and
// the trainer's run into it with the smallest settings it takes.
class OldPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(testing_support::run({FA_MODEL_TOOL, "placeholder", "--out", m28}), 0);
    ASSERT_EQ(testing_support::run({FA_MODEL_TOOL, "placeholder", "--out", m7, "--points", "7"}), 0);
    old28 = read_file(m28);
    old7 = read_file(m7);
  }

  std::vector<std::string> train() const {
    return {FA_TRAIN, "--out", dir.path(), "--faces", "2", "--half", "2", "--free", "0",
            "--stages", "1", "--size", "64", "--threads", "1"};
  }

  // Both files as they were, each still a valid model, and no temporary
  // beside them.
  void expectOldPairWhole() const {
    EXPECT_TRUE(read_file(m28) == old28) << "face_align28.fam changed";
    EXPECT_TRUE(read_file(m7) == old7) << "face_align7.fam changed";
    EXPECT_EQ(testing_support::run({FA_MODEL_TOOL, "check", m28}), 0);
    EXPECT_EQ(testing_support::run({FA_MODEL_TOOL, "check", m7, "--points", "7"}), 0);
    EXPECT_EQ(testing_support::list_dir(dir.path()),
              (std::vector<std::string>{"face_align28.fam", "face_align7.fam"}));
  }

  TempDir dir, logs;
  const std::string m28 = dir / "face_align28.fam", m7 = dir / "face_align7.fam";
  std::string old28, old7;
};

class AlignTrainerUnwritable : public OldPair, public ::testing::WithParamInterface<trainer_runs::Unwritable> {};

// The files are claimed before the renders and the training: the run fails
// at once, having done no work, and replaces neither file.
TEST_P(AlignTrainerUnwritable, FailsBeforeTrainingAndKeepsTheOldPair) {
  // Room for the 7-landmark file, not for the 28-landmark one.
  const std::vector<std::string> argv = GetParam().wrap(train(), dir.path(), (old28.size() + old7.size()) / 2);
  if (argv.empty()) GTEST_SKIP() << "this host gives no mount namespace";
  // A folder that takes no file refuses the set's lock first.
  const bool read_only = std::string(GetParam().name) == "ReadOnlyFolder";
  const std::string first = read_only ? dir / ".written-by-fa_train.lock" : m28;
  trainer_runs::expect_fails_at_once(argv, logs, "fa_train: cannot write " + first + ": " + GetParam().says);
  expectOldPairWhole();
}

INSTANTIATE_TEST_SUITE_P(Trainer, AlignTrainerUnwritable, ::testing::ValuesIn(trainer_runs::kUnwritable),
                         trainer_runs::unwritable_name);

using AlignTrainerInterrupted = OldPair;

// SIGINT while the pair's temporaries exist: the trainer ends by the
// signal, the temporaries go and neither file is replaced.
TEST_F(AlignTrainerInterrupted, KeepsTheOldPairAndNoTemporary) {
  testing_support::Process trainer;
  ASSERT_TRUE(trainer.start(train(), {}, logs / "stdout", logs / "stderr"));
  const bool temporaries = testing_support::wait_until(
      [&] {
        int n = 0;
        for (const std::string& name : testing_support::list_dir(dir.path())) {
          n += name.find(".tmp") != std::string::npos;
        }
        return n == 2 || !trainer.running();  // the pair's (the record's is made at the end)
      },
      std::chrono::seconds(60));
  ASSERT_TRUE(temporaries && trainer.running()) << read_file(logs / "stderr");
  const int status = trainer.stop(SIGINT, std::chrono::seconds(60));
  ASSERT_TRUE(WIFSIGNALED(status)) << "wait status " << status << ": " << read_file(logs / "stderr");
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  expectOldPairWhole();
}

using AlignTrainerReaderLeft = OldPair;

// `fa_train ... | head -1`: the reader gone, the trainer's next line is lost
// and the run ends there, after its renders, instead of training both models
// to the end and then putting neither in place. What it cost tells where it
// ended: a whole run of the same settings costs several times as much.
TEST_F(AlignTrainerReaderLeft, EndsAtItsFirstLostLineAndKeepsTheOldPair) {
  // More renders than train() takes, and larger: the training outweighs
  // the renders and the start.
  auto toy = [](const std::string& out) {
    return std::vector<std::string>{FA_TRAIN, "--out",  out, "--faces", "12", "--half",    "8", "--free",
                                    "4",      "--size", "96", "--stages", "1", "--threads", "1"};
  };
  TempDir other;
  std::string lines;
  int whole_status = -1;
  const auto whole = testing_support::cpu_of_children(
      [&] { whole_status = testing_support::run(toy(other.path()), {}, &lines, std::chrono::minutes(5)); });
  ASSERT_EQ(whole_status, 0) << lines;
  int status = -1;
  const auto stopped = testing_support::cpu_of_children([&] {
    status = testing_support::run_into_left_pipe(toy(dir.path()), {}, logs / "stderr", std::chrono::minutes(5));
  });
  EXPECT_EQ(status, 1);
  EXPECT_EQ(read_file(logs / "stderr"), "fa_train: cannot write the standard output: the reader closed the pipe\n");
  EXPECT_LT(stopped.count() * 2, whole.count())
      << "microseconds of processor time: the run worked on after its first line was lost";
  expectOldPairWhole();
}

}  // namespace
