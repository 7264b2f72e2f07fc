// Types of the base package android.hidl.base@1.0.
#pragma once

#include <stdint.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

struct DebugInfo {
  enum class Architecture : int32_t { UNKNOWN = 0, IS_64BIT = 1, IS_32BIT = 2 };
  int32_t pid;
  uint64_t ptr;
  Architecture arch;
};
static_assert(sizeof(DebugInfo) == 24, "DebugInfo travels as a 24-byte buffer");

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
