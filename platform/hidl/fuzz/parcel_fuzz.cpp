// Fuzz target: the bytes of one received message. They are validated and
// parsed as the transport parses them, then dispatched to a stub of the test
// interface under each of its codes and each base code.
#include <stddef.h>
#include <stdint.h>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlTransportSupport.h>
#include <hwbinder/Parcel.h>
#include "platform/hidl/testing/test_service.h"

using android::sp;
using android::hardware::IBinder;
using android::hardware::Parcel;
using platform::hidl::test::V1_0::ITestService;
using platform::hidl::test::V1_0::TestService;

namespace {

struct Target {
  sp<TestService> impl = new TestService();
  sp<IBinder> stub = android::hardware::getOrCreateCachedBinder(impl.get());
};

Target& target() {
  static Target* t = new Target();
  return *t;
}

// Binder value 2 names the stub; anything else is unknown.
android::status_t resolve(uint64_t value, sp<IBinder>* out) {
  if (value != 2) return android::BAD_VALUE;
  *out = target().stub;
  return android::OK;
}

const uint32_t kCodes[] = {
    ITestService::kEchoCode, ITestService::kAddCode, ITestService::kNotifyCode,
    ITestService::kCallPeerCode, 0x0f0000ff,
    android::hidl::base::V1_0::kInterfaceChainCode, android::hidl::base::V1_0::kDebugCode,
    android::hidl::base::V1_0::kInterfaceDescriptorCode,
    android::hidl::base::V1_0::kGetHashChainCode, android::hidl::base::V1_0::kPingCode,
    android::hidl::base::V1_0::kGetDebugInfoCode,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (uint32_t code : kCodes) {
    for (uint32_t flags : {0u, 1u}) {
      Parcel in;  // fresh each time: reads move through the parcel
      if (in.unflatten(data, size, resolve) != android::OK) return 0;
      Parcel reply;
      target().stub->transact(code, in, &reply, flags);
    }
  }
  return 0;
}
