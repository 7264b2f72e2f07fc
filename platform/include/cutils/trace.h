// Android trace sections over the host layer. The enabled categories come from
// the property "debug.atrace.tags.enableflags" (a number, hexadecimal with
// 0x). A section's markers go to the recording seam of
// platform/trace_capture.h when one is installed, and, when DEVICE_ROOT is set
// and the file /sys/kernel/tracing/trace_marker exists under it, are appended
// there one line each: the thread id, then "B|pid|name" or "E|pid". Nothing
// is ever written to the host's own tracing files.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
#include <atomic>
using std::atomic_bool;
using std::atomic_uint_least64_t;
#else
#include <stdatomic.h>
#endif

#define ATRACE_TAG_NEVER 0
#define ATRACE_TAG_CAMERA (1ULL << 10)
#define ATRACE_TAG_HAL (1ULL << 11)

#ifdef __cplusplus
extern "C" {
#endif

// True once atrace_setup() has read the categories.
extern atomic_bool atrace_is_ready;
// The categories read by the last atrace_setup() or atrace_update_tags().
extern atomic_uint_least64_t atrace_enabled_tags;

// Reads the categories once; later calls do nothing.
void atrace_setup(void);
// Reads the categories again (the phone does this on a property change).
void atrace_update_tags(void);
uint64_t atrace_get_enabled_tags(void);
void atrace_begin_body(const char* name);
void atrace_end_body(void);

static inline bool atrace_is_tag_enabled(uint64_t tag) {
  if (!atrace_is_ready) atrace_setup();
  return (atrace_enabled_tags & tag) != 0;
}
static inline void atrace_begin(uint64_t tag, const char* name) {
  if (atrace_is_tag_enabled(tag)) atrace_begin_body(name);
}
static inline void atrace_end(uint64_t tag) {
  if (atrace_is_tag_enabled(tag)) atrace_end_body();
}

#ifdef __cplusplus
}
#endif
