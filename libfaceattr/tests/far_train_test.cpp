// far_train models claims its file before the renders and the training: a
// folder it cannot write into or a disk without room for the file ends the
// run at once, having done no work, and the old file stays whole.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "libfacealign/tests/trainer_runs.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;

class AttrTrainerUnwritable : public ::testing::TestWithParam<trainer_runs::Unwritable> {};

TEST_P(AttrTrainerUnwritable, FailsBeforeTrainingAndKeepsTheOldFile) {
  TempDir dir, logs;
  const std::string models = dir / "m.farm";
  ASSERT_EQ(testing_support::run({FAR_MODEL_TOOL, "placeholder", "--out", models}), 0);
  const std::string old = read_file(models);
  const std::vector<std::string> argv =
      GetParam().wrap({FAR_TRAIN, "models", "--out", models, "--faces", "1", "--threads", "1"}, dir.path(),
                      old.size() / 2);
  if (argv.empty()) GTEST_SKIP() << "this host gives no mount namespace";
  trainer_runs::expect_fails_at_once(argv, logs, "far_train: cannot write " + models + ": " + GetParam().says);
  EXPECT_TRUE(read_file(models) == old) << "the old file changed";
  std::string checked;
  EXPECT_EQ(testing_support::run({FAR_MODEL_TOOL, "check", models}, {}, &checked), 0);
  EXPECT_EQ(testing_support::list_dir(dir.path()), std::vector<std::string>{"m.farm"});
}

INSTANTIATE_TEST_SUITE_P(Trainer, AttrTrainerUnwritable, ::testing::ValuesIn(trainer_runs::kUnwritable),
                         trainer_runs::unwritable_name);

}  // namespace
