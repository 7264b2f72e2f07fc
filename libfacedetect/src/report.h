// Reports of the detector's modules: the face error report with the module's
// path, so that each call site names only its function, text and line.
#pragma once

#include "face_common/face_kit.h"

namespace fd {

constexpr const char* kInnerFailed = "Inner function failed.";

inline int report(int code, const char* function, const char* message, const char* module, int line) {
  fdError(code, function, message, module, line);
  return code;
}

}  // namespace fd
