// The fingerprint tools interrupted at work: each removes what it made for
// the run (the temporaries of its outputs, fp_road's device root with its
// programs) and leaves the files it was asked to write as they were.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/tee/testing/tee_testing.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::list_dir;
using testing_support::Process;
using testing_support::read_file;
using testing_support::TempDir;

struct InterruptCase {
  std::string name;
  std::vector<std::string> argv;  // {dir} is the test's folder
  // The folder the run makes its files in ({dir}/out, or the TMPDIR of the
  // run's own, {dir}/tmp), and a part of a name that shows there, or in a
  // folder of it ("FOLDER/NAME"), while it works.
  std::string folder;
  std::string working;
  // What the folder holds before the run and must hold after it.
  std::map<std::string, std::string> before;
};

void PrintTo(const InterruptCase& c, std::ostream* os) { *os << c.name; }

std::string expand_dir(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

class ToolInterruptTest : public ::testing::TestWithParam<InterruptCase> {};

TEST_P(ToolInterruptTest, RemovesWhatItMadeAndKeepsTheOutputs) {
  const InterruptCase& c = GetParam();
  TempDir dir;
  const std::string folder = expand_dir(c.folder, dir.path());
  ASSERT_TRUE(testing_support::make_dirs(folder) && testing_support::make_dirs(dir / "tmp"));
  for (const auto& [name, content] : c.before) ASSERT_TRUE(testing_support::write_file(folder + "/" + name, content));
  ASSERT_TRUE(testing_support::write_file(dir / "key", std::string(32, 'k')));
  // Nothing serves the sockets: the clients wait for their peers.
  const std::map<std::string, std::string> env = {
      {"DEVICE_SOCKET_PREFIX", tee_testing::unique_socket_prefix("fpint")},
      {"DEVICE_KEYMASTER_KEY", dir / "key"},
      {"FP_SYNTH_CACHE", dir / "cache"},
      {"TMPDIR", dir / "tmp"}};
  std::vector<std::string> argv;
  for (const std::string& a : c.argv) argv.push_back(expand_dir(a, dir.path()));
  Process tool;
  ASSERT_TRUE(tool.start(argv, env, dir / "stdout", dir / "stderr"));

  auto working = [&] {
    for (const std::string& name : list_dir(folder)) {
      if (name.find(c.working) != std::string::npos) return true;
      for (const std::string& inner : list_dir(folder + "/" + name)) {
        if ((name + "/" + inner).find(c.working) != std::string::npos) return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(testing_support::wait_until(working))
      << "the run never showed " << c.working << "; standard error: " << read_file(dir / "stderr");
  const int status = tool.stop(SIGINT);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;

  std::vector<std::string> names;
  for (const auto& [name, content] : c.before) {
    names.push_back(name);
    EXPECT_EQ(read_file(folder + "/" + name), content) << name;
  }
  EXPECT_EQ(list_dir(folder), names);
}

const InterruptCase kInterruptCases[] = {
    // Waiting up to 5 s for the port, with the output's temporary made.
    {"FpctlFetch", {FPCTL_PROGRAM, "fetch", "236", "--out", "{dir}/out/o.bin"}, "{dir}/out", ".tmp.",
     {{"o.bin", "old"}}},
    // Waiting up to 10 s for fpsim, with the replies' temporaries made.
    {"FpE2eReplies",
     {FP_E2E_PROGRAM, "--model", "brine", "--enroll", "3", "--touches", "1", "--verify", "3,4", "--replies",
      "{dir}/out"},
     "{dir}/out",
     ".tmp.",
     {{"213-finger-3.bin", "old"}}},
    // Its device root in TMPDIR, once the service has been started there
    // beside fpsim.
    {"FpRoad", {FP_ROAD_PROGRAM, "--ta", FP_TA_PROGRAM, "--fpsim", FPSIM_PROGRAM}, "{dir}/tmp", "/ta.stderr", {}},
};

INSTANTIATE_TEST_SUITE_P(Fingerprint, ToolInterruptTest, ::testing::ValuesIn(kInterruptCases),
                         [](const ::testing::TestParamInfo<InterruptCase>& info) { return info.param.name; });

}  // namespace
