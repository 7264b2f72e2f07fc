// Runtime pieces shared by proxies, stubs and wrappers: instrumentation
// names, trace sections, and the values of getDebugInfo.
#pragma once

#include <stdint.h>

#include <atomic>
#include <string>

namespace android {
namespace hardware {
namespace details {

// Holds the package string and the interface name. No instrumentation
// library is loaded and no instrumentation callback is ever invoked;
// configureInstrumentation only records that it was asked for.
class HidlInstrumentor {
 public:
  HidlInstrumentor(const std::string& package, const std::string& interface);
  virtual ~HidlInstrumentor();
  void configureInstrumentation(bool log = true);
  int configureCount() const { return mConfigured.load(); }
  const std::string& package() const { return mPackage; }
  const std::string& interfaceName() const { return mInterfaceName; }

 private:
  std::string mPackage;
  std::string mInterfaceName;
  std::atomic<int> mConfigured{0};
};

// One method of an interface as its stub dispatches it: its transaction
// code, its name, whether it is sent oneway, and the interface token its
// requests carry (that of the interface that declares it). Generated
// interfaces list theirs along the chain in code order (kMethods).
struct MethodCode {
  uint32_t code;
  const char* name;
  bool oneway;
  const char* token;
};

// A HAL trace section ("HIDL::<interface>::<method>::<side>") for as long as
// the object lives, when bit 11 of the trace tags is on at its start.
class ScopedTrace {
 public:
  ScopedTrace(const char* interface, const char* method, const char* side);
  ~ScopedTrace();
  void end();
  ScopedTrace(const ScopedTrace&) = delete;
  ScopedTrace& operator=(const ScopedTrace&) = delete;

 private:
  bool mOpen = false;
};

// Architecture of getDebugInfo: 1 for a 64-bit build, 2 for a 32-bit one.
int32_t currentArchitecture();

}  // namespace details

// The process id, which a stub may give out.
int32_t getPidIfSharable();
// True only when the property "ro.debuggable" is "1".
bool debuggable();

}  // namespace hardware
}  // namespace android
