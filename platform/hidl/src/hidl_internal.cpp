/*
 * Process-wide helpers for the HIDL classes: trace sections, an instrumentation counter, and facts
 * about the build and process. A ScopedTrace writes its begin mark when constructed and its end
 * mark once, at end() or destruction, whichever comes first.
 */
#include <hidl/HidlInternal.h>

#include <cutils/properties.h>
#include <cutils/trace.h>
#include <string.h>
#include <unistd.h>
#include <utils/misc.h>

namespace android {
namespace hardware {
namespace details {

namespace {
// The trace tags follow the property again whenever the process hears that
// system properties changed.
struct TraceTagsFollowProperties {
  TraceTagsFollowProperties() { android::add_sysprop_change_callback(atrace_update_tags, 0); }
} g_follow_properties;
}  // namespace

HidlInstrumentor::HidlInstrumentor(const std::string& package, const std::string& interface)
    : mPackage(package), mInterfaceName(interface) {}

HidlInstrumentor::~HidlInstrumentor() = default;

// The argument is ignored; calls are only counted.
void HidlInstrumentor::configureInstrumentation(bool) { ++mConfigured; }

ScopedTrace::ScopedTrace(const char* interface, const char* method, const char* side) {
  if (!atrace_is_ready) atrace_setup();
  if (!(atrace_enabled_tags & ATRACE_TAG_HAL)) return;
  std::string text = std::string("HIDL::") + interface + "::" + method + "::" + side;
  atrace_begin_body(text.c_str());
  // Set only after a begin was written, so end() writes no unmatched mark if the HAL tag is
  // switched on in between.
  mOpen = true;
}

ScopedTrace::~ScopedTrace() { end(); }

void ScopedTrace::end() {
  if (!mOpen) return;
  mOpen = false;
  atrace_end_body();
}

int32_t currentArchitecture() {
  static_assert(sizeof(void*) == 8 || sizeof(void*) == 4, "a 32-bit or a 64-bit build");
  return sizeof(void*) == 8 ? 1 : 2;
}

}  // namespace details

int32_t getPidIfSharable() { return static_cast<int32_t>(getpid()); }

bool debuggable() {
  char value[PROPERTY_VALUE_MAX];
  // A missing property reads as "0", hence not debuggable.
  property_get("ro.debuggable", value, "0");
  return strcmp(value, "1") == 0;
}

}  // namespace hardware
}  // namespace android
