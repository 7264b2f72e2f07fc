// The training road's outputs when a run is cut short: fv_dataset and
// fv_quantise interrupted once their temporaries exist leave none behind and
// their old outputs whole; the trainer's file layer (platform/python/run_files.py)
// does the same on an interrupt and on a failed write, and gives a new file
// the modes the umask gives; retrain.sh's last step replaces the committed
// files all or none.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace {

using testing_support::list_dir;
using testing_support::Process;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

bool holds_temporary(const std::string& dir) {
  for (const std::string& name : list_dir(dir)) {
    if (name.find(".tmp.") != std::string::npos) return true;
  }
  return false;
}

// The outputs' old contents, by name under dir.
std::map<std::string, std::string> old_outputs(const TempDir& dir, const std::vector<std::string>& names) {
  std::map<std::string, std::string> old;
  for (const std::string& name : names) {
    old[name] = "old " + name + "\n";
    EXPECT_TRUE(write_file(dir / name, old[name]));
  }
  return old;
}

void expect_as_before(const TempDir& dir, const std::map<std::string, std::string>& old) {
  for (const auto& [name, content] : old) EXPECT_EQ(read_file(dir / name), content) << name;
  EXPECT_FALSE(holds_temporary(dir.path())) << "a temporary was left behind";
}

// Started, then SIGINT once a temporary is there: the run ends by the
// signal with nothing said on standard error (no traceback either).
void interrupt_once_writing(const std::vector<std::string>& argv, const TempDir& dir) {
  Process run;
  ASSERT_TRUE(run.start(argv, {}, dir / "out.log", dir / "err.log"));
  ASSERT_TRUE(testing_support::wait_until([&] { return holds_temporary(dir.path()); }))
      << read_file(dir / "err.log");
  const int status = run.stop(SIGINT);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
  EXPECT_EQ(read_file(dir / "err.log"), "");
  ::unlink((dir / "out.log").c_str());
  ::unlink((dir / "err.log").c_str());
}

struct Interrupted {
  const char* name;
  std::vector<std::string> argv;  // {dir} spelt as such
  std::vector<std::string> outputs;
};

// Runs of many seconds (or hours), their outputs in {dir}.
const std::vector<Interrupted> kLongRuns = {
    {"fv_dataset",
     {FV_DATASET, "--identities", "0..99", "--renders", "0..9", "--seed", "1", "--out", "{dir}/d.bin"},
     {"d.bin"}},
    // Its temporaries are made before the float weights are read, and the
    // calibration would take hours.
    {"fv_quantise",
     {FV_QUANTISE, "--float", FV_FLOAT_WEIGHTS, "--out", "{dir}/q.bin", "--report", "{dir}/r.txt", "--calibration",
      "100000"},
     {"q.bin", "r.txt"}},
};

std::vector<std::string> in_dir(std::vector<std::string> argv, const TempDir& dir) {
  for (std::string& a : argv) {
    if (a.rfind("{dir}", 0) == 0) a = dir.path() + a.substr(5);
  }
  return argv;
}

TEST(TrainingToolsInterrupted, LeaveNoTemporaryAndTheirOldOutputs) {
  for (const Interrupted& r : kLongRuns) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const auto old = old_outputs(dir, r.outputs);
    interrupt_once_writing(in_dir(r.argv, dir), dir);
    expect_as_before(dir, old);
  }
}

// Their outputs' room is claimed before the work: on a disk that fills
// before it is there, the run fails at once, its old outputs whole.
TEST(TrainingToolsOnAFullDisk, FailAtOnceLeavingTheirOldOutputs) {
  for (const Interrupted& r : kLongRuns) {
    SCOPED_TRACE(r.name);
    TempDir dir;
    const auto old = old_outputs(dir, r.outputs);
    std::string out;
    EXPECT_EQ(1, testing_support::run(testing_support::with_file_size_limit(in_dir(r.argv, dir), 1 << 20), {}, &out,
                                      std::chrono::seconds(10)));
    expect_as_before(dir, old);
  }
}

// A writer of two outputs through the trainer's file layer: the weights,
// then (after "written" on standard output when asked to wait) a report of
// the size given.
const char kTwoOutputs[] = R"(
import sys, time
sys.dont_write_bytecode = True
sys.path.insert(0, sys.argv[1])
import run_files
run_files.handle_interrupts()
run = run_files.RunFiles()
run.input(sys.argv[2], "parameter stream")
weights = run.output(sys.argv[3], "float weights")
report = run.output(sys.argv[4], "training report")
refused = run.check()
if refused:
    print("writer: " + refused[1], file=sys.stderr)
    sys.exit(refused[0])
try:
    run.write(weights, lambda f: f.write(b"new weights"))
    if sys.argv[5] == "wait":
        print("written", flush=True)
        time.sleep(60)
    run.write(report, lambda f: f.write(b"r" * int(sys.argv[5])))
    run.finish()
except run_files.WriteFailed as failed:
    print("writer: %s" % failed, file=sys.stderr)
    sys.exit(1)
)";

class TrainerFiles : public ::testing::Test {
 protected:
  std::vector<std::string> writer(const std::string& weights, const std::string& report, const std::string& then) {
    return {PYTHON3, "-c", kTwoOutputs, PYTHON_RUN_FILES_DIR, dir_ / "p.bin", weights, report, then};
  }
  void SetUp() override { ASSERT_TRUE(write_file(dir_ / "p.bin", "params")); }
  TempDir dir_;
};

TEST_F(TrainerFiles, AnInterruptLeavesTheOldOutputsAndNoTemporary) {
  const auto old = old_outputs(dir_, {"w.bin", "r.txt"});
  interrupt_once_writing(writer(dir_ / "w.bin", dir_ / "r.txt", "wait"), dir_);
  expect_as_before(dir_, old);
}

// The report cannot be written whole (as on a disk that fills): the weights,
// already written into their temporary, are not put in place either.
TEST_F(TrainerFiles, AFailedWriteLeavesEveryOutputAsItWas) {
  const auto old = old_outputs(dir_, {"w.bin", "r.txt"});
  std::string out;
  EXPECT_EQ(1, testing_support::run(
                   testing_support::with_file_size_limit(writer(dir_ / "w.bin", dir_ / "r.txt", "100000"), 50000),
                   {}, &out));
  expect_as_before(dir_, old);
  EXPECT_EQ(0, testing_support::run(writer(dir_ / "w.bin", dir_ / "r.txt", "10"), {}, &out));
  EXPECT_EQ(read_file(dir_ / "w.bin"), "new weights");
  EXPECT_EQ(read_file(dir_ / "r.txt"), "rrrrrrrrrr");
}

TEST_F(TrainerFiles, NewFilesTakeTheModesOfTheUmask) {
  const std::vector<std::string> argv = writer(dir_ / "w.bin", dir_ / "r.txt", "1");
  std::vector<std::string> with_umask = {"/bin/sh", "-c", "umask 027 && exec \"$@\"", "sh"};
  with_umask.insert(with_umask.end(), argv.begin(), argv.end());
  ASSERT_EQ(0, testing_support::run(with_umask));
  for (const char* name : {"w.bin", "r.txt"}) {
    struct stat st;
    ASSERT_EQ(0, ::stat((dir_ / name).c_str(), &st));
    EXPECT_EQ(st.st_mode & 07777, 0640u) << name;
  }
}

// Two outputs that are one file, or an output over an input of another
// kind, by name or through a link: refused, nothing written.
TEST_F(TrainerFiles, OutputsThatAreOneFileOrAnInputAreRefused) {
  ASSERT_EQ(0, ::symlink((dir_ / "w.bin").c_str(), (dir_ / "link").c_str()));
  const auto old = old_outputs(dir_, {"w.bin"});
  const struct {
    std::string weights, report, says;
  } cases[] = {
      {dir_ / "w.bin", dir_ / "w.bin", "one file cannot be both the float weights and the training report"},
      {dir_ / "w.bin", dir_ / "link", "the same file as " + dir_ / "w.bin"},
      {dir_ / "new.bin", dir_ / "p.bin", "the parameter stream read cannot also be the training report written"},
  };
  for (const auto& c : cases) {
    Process run;
    ASSERT_TRUE(run.start(writer(c.weights, c.report, "1"), {}, "", dir_ / "err.log"));
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << c.says;
    EXPECT_NE(read_file(dir_ / "err.log").find(c.says), std::string::npos) << read_file(dir_ / "err.log");
    ::unlink((dir_ / "err.log").c_str());
  }
  expect_as_before(dir_, old);
  EXPECT_EQ(read_file(dir_ / "p.bin"), "params");
  EXPECT_FALSE(testing_support::file_exists(dir_ / "new.bin"));
}

// retrain.sh's last step, on small files: the committed files (in two
// folders, as the models and the baselines are) are all replaced, or all
// left as they were with no temporary beside them.
class ReplaceCommitted : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::make_dirs(dir_ / "baseline"));
    for (const char* name : {"w.bin", "w.bin.sha256", "baseline/small.txt"}) {
      ASSERT_TRUE(write_file(dir_ / name, std::string("old ") + name));
      ASSERT_TRUE(write_file(new_ / name, std::string("new ") + name));
    }
  }
  std::vector<std::string> replace() const {
    std::vector<std::string> argv = {PYTHON3, FV_REPLACE_COMMITTED};
    for (const char* name : {"w.bin", "w.bin.sha256", "baseline/small.txt"}) {
      argv.push_back(new_ / name);
      argv.push_back(dir_ / name);
    }
    return argv;
  }
  void expect(const char* which) const {
    for (const char* name : {"w.bin", "w.bin.sha256", "baseline/small.txt"}) {
      EXPECT_EQ(read_file(dir_ / name), std::string(which) + " " + name);
    }
    EXPECT_EQ(list_dir(dir_.path()), (std::vector<std::string>{"baseline", "w.bin", "w.bin.sha256"}));
    EXPECT_EQ(list_dir(dir_ / "baseline"), std::vector<std::string>{"small.txt"});
  }
  TempDir dir_, new_;
};

TEST_F(ReplaceCommitted, ReplacesEveryFile) {
  ASSERT_EQ(0, testing_support::run(replace()));
  expect("new");
}

// A new file that is not there, or one that the disk has no room for (the
// last of them): not one of the committed files is replaced.
TEST_F(ReplaceCommitted, AFailureLeavesEveryCommittedFileAsItWas) {
  const struct {
    const char* name;
    std::function<std::vector<std::string>(std::vector<std::string>)> run;
    std::string says;
  } cases[] = {
      {"a new file that is not there",
       [&](std::vector<std::string> argv) {
         ::unlink((new_ / "baseline/small.txt").c_str());
         return argv;
       },
       "cannot read " + new_ / "baseline/small.txt" + ": No such file or directory"},
      {"a disk that fills",
       [&](std::vector<std::string> argv) {
         EXPECT_TRUE(write_file(new_ / "baseline/small.txt", std::string(100000, 'n')));
         return testing_support::with_file_size_limit(argv, 50000);
       },
       "cannot write " + dir_ / "baseline/small.txt" + ": File too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process run;
    ASSERT_TRUE(run.start(c.run(replace()), {}, "", new_ / "err.log"));
    const int status = run.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "wait status " << status;
    EXPECT_EQ(read_file(new_ / "err.log"), "replace_committed.py: " + c.says + "\n");
    ::unlink((new_ / "err.log").c_str());
    expect("old");
  }
}

// The last new file a FIFO that no one writes: the run waits, the other
// files written into their temporaries, until it is interrupted.
TEST_F(ReplaceCommitted, AnInterruptLeavesEveryCommittedFileAsItWas) {
  ASSERT_EQ(0, ::unlink((new_ / "baseline/small.txt").c_str()));
  ASSERT_EQ(0, ::mkfifo((new_ / "baseline/small.txt").c_str(), 0600));
  interrupt_once_writing(replace(), dir_);
  expect("old");
}

}  // namespace
