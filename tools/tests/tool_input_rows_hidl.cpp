// Bad inputs of the HIDL runtime's and the vendor interfaces' tools.
#include "tools/tests/tool_input_test.h"

namespace tool_testing {
namespace {

const std::map<std::string, std::string> kSockets = {{"DEVICE_SOCKET_PREFIX", "{prefix}"}};

const BadInput kHidlRows[] = {
    {"HidlctlWithoutServiceManager",
     {TOOL_HIDLCTL, "chain", "vendor.tulk.hardware.power@4.0::IPower"},
     kBadInput,
     "no service manager",
     {},
     kSockets},
};

INSTANTIATE_TEST_SUITE_P(Hidl, ToolInputTest, ::testing::ValuesIn(kHidlRows), row_name);

}  // namespace
}  // namespace tool_testing
