// halsim serve with its standard error on a terminal that nobody reads (a
// `script` that was stopped): its log of one line per call fills the
// terminal, and serve still answers every call; the lines the terminal
// could not take are dropped, and that is said once.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <vendor/tulk/hardware/power/4.0/IPower.h>

#include <string>
#include <vector>

#include "platform/hidl/testing/hidl_processes.h"
#include "platform/testing/test_support.h"
#include "platform/testing/unread_terminal.h"

namespace {

using testing_support::Process;

class HalsimOnATerminal : public hidl_testing::HidlProcesses {
 protected:
  // halsim run to its end: its exit status, standard output and error.
  int halsim(const std::vector<std::string>& args, std::string* out, std::string* err) {
    std::vector<std::string> argv = {HALSIM};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string out_path = dir_ / ("halsim." + std::to_string(++runs_) + ".out");
    const std::string err_path = out_path + ".err";
    Process run;
    if (!run.start(argv, {}, out_path, err_path)) return -1;
    const int status = run.wait();
    *out = testing_support::read_file(out_path);
    *err = testing_support::read_file(err_path);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  int runs_ = 0;
};

TEST_F(HalsimOnATerminal, ServeAnswersABurstOfHintsWhileItsTerminalIsNotRead) {
  testing_support::UnreadTerminal terminal;
  if (!terminal.ok()) GTEST_SKIP() << "this host gives no pseudo-terminal";
  Process serve;
  // No --log: the calls are logged on standard error, the terminal.
  ASSERT_TRUE(serve.start({HALSIM, "serve"}, {}, "", terminal.path()));
  ASSERT_TRUE(testing_support::wait_until(
      [] { return vendor::tulk::hardware::power::V4_0::IPower::tryGetService() != nullptr; }));

  constexpr int kHints = 20000;
  std::vector<std::string> burst = {"power", "control"};
  for (int i = 1; i <= kHints; ++i) burst.push_back(std::to_string(i));
  std::string out;
  std::string err;
  EXPECT_EQ(halsim(burst, &out, &err), 0) << err;
  EXPECT_EQ(err, "");
  // A two-way call is answered too.
  EXPECT_EQ(halsim({"power", "scene-id", "7"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "value 7\n");

  // Read at last, the terminal gets the next call's line, after the one
  // that says the loss.
  std::string heard = terminal.drain();
  EXPECT_EQ(halsim({"power", "scene-id", "8"}, &out, &err), 0) << err;
  EXPECT_TRUE(terminal.hear("IPower.getSceneIdByName \"8\"\n", &heard)) << heard.size() << " bytes heard";
  const std::string loss = "halsim: standard error: its reader does not keep up; lines it cannot take are dropped\n";
  EXPECT_EQ(testing_support::occurrences(heard, loss), 1u);
  EXPECT_LT(testing_support::occurrences(heard, "IPower.controlPowerHint "), static_cast<size_t>(kHints))
      << "the terminal never filled";
  EXPECT_TRUE(serve.running());
}

}  // namespace
