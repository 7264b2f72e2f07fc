// What every program's start and end hold, on a program of the project in
// small (program_start_probe): a standard descriptor it was started without
// fails a write as closed and names no input, a reader that left fails the
// write, and a program that ends with its standard output lost says so and
// ends with status 1, every stream it left open flushed first.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include "platform/testing/test_support.h"

namespace {

using testing_support::read_file;
using testing_support::TempDir;

struct Case {
  const char* name;
  const char* shell;  // how the shell starts the probe; none: into a pipe whose reader left
  std::vector<std::string> input;
  int status;
  std::string says;  // on standard error, after "program_start_probe: "
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"StandardOutputClosed", "exec \"$@\" >&-", {}, 1, "cannot write the standard output: it is closed"},
    {"StandardOutputsReaderLeft", nullptr, {}, 1, "cannot write the standard output: the reader closed the pipe"},
    {"StandardInputClosedNamedAsAnInput", "exec \"$@\" <&- >/dev/null", {"/dev/stdin"}, 2,
     "/dev/stdin: cannot read: it is closed"},
    {"StandardInputClosedNamedAsItsDescriptor", "exec \"$@\" <&- >/dev/null", {"/dev/fd/0"}, 2,
     "/dev/fd/0: cannot read: it is closed"},
    // The null device the caller gives is an empty input, no closed one.
    {"StandardInputTheNullDevice", "exec \"$@\" </dev/null >/dev/null", {"/dev/stdin"}, 0, ""},
};

class ProgramStartTest : public ::testing::TestWithParam<Case> {};

TEST_P(ProgramStartTest, SaysWhatIsClosedOrGoneAndLosesNoStreamsTail) {
  const Case& c = GetParam();
  TempDir dir;
  std::vector<std::string> argv = {PROGRAM_START_PROBE, dir / "out"};
  argv.insert(argv.end(), c.input.begin(), c.input.end());
  int status = -1;
  if (c.shell) {
    argv.insert(argv.begin(), {"/bin/sh", "-c", c.shell, "sh"});
    testing_support::Process probe;
    ASSERT_TRUE(probe.start(argv, {}, "", dir / "err"));
    const int wait_status = probe.wait();
    ASSERT_TRUE(WIFEXITED(wait_status)) << "wait status " << wait_status;
    status = WEXITSTATUS(wait_status);
  } else {
    status = testing_support::run_into_left_pipe(argv, {}, dir / "err");
  }
  EXPECT_EQ(status, c.status);
  EXPECT_EQ(read_file(dir / "err"), c.says.empty() ? "" : "program_start_probe: " + c.says + "\n");
  EXPECT_EQ(read_file(dir / "out"), "the stream's tail, which only exit() flushes\n");
}

INSTANTIATE_TEST_SUITE_P(Ends, ProgramStartTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
