// Bad inputs of the encoder's, the smart amplifier's and the camera's tools.
#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

const BadInput kMediaRows[] = {
    {"Mp4encMissingInput",
     {TOOL_MP4ENC, "--codec", "mpeg4", "--size", "176x144", "{dir}/none.yuv", "{dir}/out.m4v"},
     kBadInput,
     "{dir}/none.yuv",
     {"{dir}/out.m4v"}},
};

INSTANTIATE_TEST_SUITE_P(Media, ToolInputTest, ::testing::ValuesIn(kMediaRows), row_name);

}  // namespace
}  // namespace tool_testing
