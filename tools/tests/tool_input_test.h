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
  const char* name;  // the test's name
  std::vector<std::string> argv;
  int status;
  // Text the line on standard error holds ({dir} and the like expanded).
  std::string says;
  // Outputs the run was asked for: each must be as it was before the run.
  std::vector<std::string> outputs = {};
  std::map<std::string, std::string> env = {};
  Prepare prepare = nothing;
};

inline void PrintTo(const BadInput& row, std::ostream* os) { *os << row.name; }

class ToolInputTest : public ::testing::TestWithParam<BadInput> {};

// The test's name: the row's.
std::string row_name(const ::testing::TestParamInfo<BadInput>& info);

}  // namespace tool_testing
