/*
 * Formats a failure report as one Android log entry and returns nothing, so callers still return
 * the code themselves.
 */
#include "libfacealign/src/error.h"

#include <android/log.h>

namespace FA_NS {

const char kInnerFailed[] = "Inner function failed.";

void faError(int code, const char* function, const char* message, const char* file, int line) {
  // Null strings are replaced, since %s must not get a null pointer.
  __android_log_print(ANDROID_LOG_ERROR, "libfacealign", "ERROR: code=%d (%s)\n\tin function %s, %s(%d)\n", code,
                      message != nullptr ? message : "no description", function != nullptr ? function : "<unknown>",
                      file != nullptr ? file : "", line);
}

}  // namespace FA_NS
