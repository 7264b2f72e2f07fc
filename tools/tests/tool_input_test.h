// Every program the project adds beside the deliverables, given a bad input
// (a missing argument, a missing, empty or truncated file, an unwritable
// output, a bad option value), exits with the status the tools' convention
// gives it and says on one line of standard error, beginning with its own
// name, what is wrong; the outputs it was asked for are left as they were
// (absent, or the old file whole). The rows are kept per group of programs in
// the files tool_input_rows_*.cpp, each instantiating this test over its own
// table.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "tools/tests/support/tool_scratch.h"

namespace tool_testing {

// The exit statuses of the convention (tools/README.md).
constexpr int kRunFailed = 1;   // the work failed, an output could not be written
constexpr int kBadInput = 2;    // the command line, or an input file, is wrong

struct BadInput {
  std::string name;  // the test's name
  std::vector<std::string> argv;
  int status;
  // Text the line on standard error holds ({dir} and the like expanded).
  std::string says;
  // Outputs the run was asked for: each must be as it was before the run.
  std::vector<std::string> outputs = {};
  std::map<std::string, std::string> env = {};
  Prepare prepare = nothing;
  // When not 0, the most memory the run may hold at once (MiB): an address
  // space limit where the tools are built without sanitizers, and a check of
  // the run's peak resident size everywhere.
  size_t memory_mib = 0;
  // Started without a standard input (`<&-`).
  bool without_standard_input = false;
};

inline void PrintTo(const BadInput& row, std::ostream* os) { *os << row.name; }

// A folder where the program reads a file: argv spells it {folder}, which the
// test makes (an empty folder, {dir}/folder); the answer is kBadInput and
// "{folder}: is a folder".
BadInput folder_for_file(const std::string& name, std::vector<std::string> argv,
                         std::vector<std::string> outputs = {}, Prepare prepare = nothing,
                         std::map<std::string, std::string> env = {});

// An endless file where the program reads one: argv spells it {zero}
// (/dev/zero). The run must end with status and a line that says says (the
// bound of the format, or a header it cannot be), holding no more than
// kEndlessInputMiB of memory at once.
constexpr size_t kEndlessInputMiB = 512;
BadInput endless_input(const std::string& name, std::vector<std::string> argv, int status, const std::string& says,
                       std::vector<std::string> outputs = {}, Prepare prepare = nothing,
                       std::map<std::string, std::string> env = {});

// A number typed beyond its range: argv spells the value {value}, and each of
// below and above (just beyond either end, or far beyond) makes a row of its
// own, NameBelow and NameAbove, answered kBadInput and
// "WHAT: "VALUE" is not" (the range follows).
struct Range {
  std::string name;
  std::vector<std::string> argv;
  std::string what;  // the option, or the argument's role, as the line names it
  std::string below, above;
  std::vector<std::string> outputs = {};
  std::map<std::string, std::string> env = {};
  Prepare prepare = nothing;
};
std::vector<BadInput> beyond_range(const std::vector<Range>& ranges);

// The rows of several lists, in order, for one instantiation.
std::vector<BadInput> all_rows(std::initializer_list<std::vector<BadInput>> lists);

// The rows answered with status instead: a program with a table of statuses
// of its own (a usage error of 64), or a failure that is the run's.
std::vector<BadInput> with_status(int status, std::vector<BadInput> rows);

// An option or a command as a row's name spells it: "--log-every" and
// "log-every" give "LogEvery".
std::string camel_case(const std::string& words);

class ToolInputTest : public ::testing::TestWithParam<BadInput> {};

// The test's name: the row's.
std::string row_name(const ::testing::TestParamInfo<BadInput>& info);

}  // namespace tool_testing
