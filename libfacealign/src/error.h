// The alignment library's error report: one Android log line per failure,
// from the operation that finds it and from each caller on the way up.
#pragma once

#include "libfacealign/src/build.h"

namespace FA_NS {

constexpr int kOk = 0;
constexpr int kErrFailed = -1;
constexpr int kErrNoMemory = -2;
constexpr int kErrNullInputs = -3;
constexpr int kErrNullHandle = -4;
constexpr int kErrBadImage = -5;

extern const char kInnerFailed[];  // "Inner function failed."

// Logs "ERROR: code=%d (%s)\n\tin function %s, %s(%d)\n" at error priority
// under the tag "libfacealign".
void faError(int code, const char* function, const char* message, const char* file, int line);

}  // namespace FA_NS

// The report with this source line.
#define FA_REPORT(code, function, message, file) \
  ::FA_NS::faError((code), (function), (message), "libfacealign/src/" file, __LINE__)
