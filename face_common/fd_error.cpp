// The face error report: two lines on standard error per failure.
#include <cstdio>

#include "face_common/face_kit.h"

namespace {

// Callers may pass null for any of the three strings; each gets a substitute, because printing
// null through %s is undefined.
int report(int code, const char* function, const char* message, const char* file, int line) {
  // This text stops after "in function " and the next print finishes that line, so the two calls
  // must keep this order.
  std::fprintf(stderr, "ERROR: code=%d (%s)\n\tin function ", code,
               message != nullptr ? message : "no description");
  return std::fprintf(stderr, "%s, %s(%d)\n", function != nullptr ? function : "<unknown>",
                      file != nullptr ? file : "", line);
}

}  // namespace

#if defined(FACE_KIT_ATTR)
void _FAR_farError(int code, const char* function, const char* message, const char* file, int line) {
  report(code, function, message, file, line);
}
#else
int fdError(int code, const char* function, const char* message, const char* file, int line) {
  return report(code, function, message, file, line);
}
#endif
