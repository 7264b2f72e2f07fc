// Layer types of the tests, registered under type indices and names the
// stream formats do not use.
#pragma once

#include <cstdint>

namespace fvtest {

constexpr int32_t kDoubleType = 100;         // "TestDouble": one tensor, in place, doubles int16 values
constexpr int32_t kFailType = 101;           // "TestFail": one tensor, answers -7
constexpr int32_t kVectorInplaceType = 102;  // "TestVectorInplace": vectors, in place
constexpr int32_t kWeightsType = 103;        // "TestWeights": reads one weight record, outputs it

// Registers them once per process.
void register_test_layers();

}  // namespace fvtest
