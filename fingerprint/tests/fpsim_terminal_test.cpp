// fpsim with its log on standard error, a terminal that nobody reads (a
// `script` that was stopped): the line it logs for every command and every
// transfer of the sensor fills the terminal, and the roads through it all
// pass; the lines
// the terminal could not take are dropped, and that is said once.
#include <gtest/gtest.h>

#include <string>

#include "fingerprint/tests/e2e_fixture.h"
#include "platform/testing/unread_terminal.h"

namespace {

class FpsimOnATerminal : public e2e_test::E2eProgramFixture {
 protected:
  void start_fpsim() override {
    if (!terminal_.ok()) GTEST_SKIP() << "this host gives no pseudo-terminal";
    // No --log: its lines go to standard error, the terminal.
    ASSERT_TRUE(fpsim_.start({FPSIM_PROGRAM, "--model", model_}, env_, "", terminal_.path()));
    ASSERT_TRUE(e2e_test::wait_until([] { return fpsim::control("help"); }));
  }

  testing_support::UnreadTerminal terminal_;
};

TEST_F(FpsimOnATerminal, RoadsPassWhileItsTerminalIsNotRead) {
  start_ta();
  // Lines of 4 KiB first, more than the terminal takes: commands that fpsim
  // refuses, each logged whole as every command is.
  const std::string name = root_ / std::string(4000, 'x');
  for (int i = 0; i < 16; ++i) {
    std::string error;
    ASSERT_FALSE(fpsim::control("place " + name, nullptr, &error));
    ASSERT_EQ(error.find("no answer"), std::string::npos) << "command " << i + 1 << ": " << error;
  }
  for (int road = 1; road <= 3; ++road) {
    std::string out;
    EXPECT_EQ(run(FP_E2E_PROGRAM, {"--model", "brine", "--enroll", "3", "--touches", "12", "--verify", "3,4"}, &out), 0)
        << "road " << road << ":\n"
        << out;
  }
  // Read at last, the terminal gets the next command's line, after the one
  // that says the loss.
  std::string heard = terminal_.drain();
  EXPECT_TRUE(fpsim::control("noise 2"));
  EXPECT_TRUE(terminal_.hear("control noise 2\n", &heard)) << heard.size() << " bytes heard";
  EXPECT_EQ(testing_support::occurrences(
                heard, "fpsim: standard error: its reader does not keep up; lines it cannot take are dropped\n"),
            1u);
  EXPECT_TRUE(fpsim_.running());
}

}  // namespace
