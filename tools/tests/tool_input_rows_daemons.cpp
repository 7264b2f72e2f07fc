// Bad inputs of the daemons' and the fingerprint application's test tools.
#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

const BadInput kDaemonRows[] = {
    {"FpSynthFingerNotANumber",
     {TOOL_FP_SYNTH, "--finger", "x", "--impression", "0", "--model", "brine", "--out", "{dir}/t.pgm"},
     kBadInput,
     "bad finger number \"x\"",
     {"{dir}/t.pgm"},
     {{"FP_SYNTH_CACHE", "{dir}/cache"}}},
};

INSTANTIATE_TEST_SUITE_P(Daemons, ToolInputTest, ::testing::ValuesIn(kDaemonRows), row_name);

}  // namespace
}  // namespace tool_testing
