// The root interface of every HIDL interface, "android.hidl.base@1.0::IBase".
// Its virtual operations come in the slot order that every derived interface
// and its stub and wrapper rely on: isRemote, the ten base operations, the
// destructor.
#pragma once

#include <stdint.h>

#include <array>
#include <functional>
#include <string>

#include <android/hidl/base/1.0/types.h>
#include <hidl/HidlInternal.h>
#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hidl/ref_counting.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::sp;
using ::android::wp;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_death_recipient;
using ::android::hardware::hidl_handle;
using ::android::hardware::hidl_string;
using ::android::hardware::hidl_vec;
using ::android::hardware::Return;

struct IBase : virtual public ::android::RefBase {
  static const char* descriptor;

  using interfaceChain_cb = std::function<void(const hidl_vec<hidl_string>& descriptors)>;
  using interfaceDescriptor_cb = std::function<void(const hidl_string& descriptor)>;
  using getHashChain_cb = std::function<void(const hidl_vec<hidl_array<uint8_t, 32>>& hashchain)>;
  using getDebugInfo_cb = std::function<void(const DebugInfo& info)>;

  virtual bool isRemote() const { return false; }
  // The default bodies test the callback: an empty one gives exception -3
  // "Null synchronous callback passed." and is not called.
  virtual Return<void> interfaceChain(interfaceChain_cb _hidl_cb);
  // Does nothing; a handle that holds descriptors cannot travel on this host.
  virtual Return<void> debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options);
  virtual Return<void> interfaceDescriptor(interfaceDescriptor_cb _hidl_cb);
  virtual Return<void> getHashChain(getHashChain_cb _hidl_cb);
  virtual Return<void> setHALInstrumentation();
  // True when the recipient is not null; nothing is registered.
  virtual Return<bool> linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie);
  virtual Return<void> ping();
  // (-1, 0, the build's architecture).
  virtual Return<void> getDebugInfo(getDebugInfo_cb _hidl_cb);
  // Calls report_sysprop_change.
  virtual Return<void> notifySyspropsChanged();
  virtual Return<bool> unlinkToDeath(const sp<hidl_death_recipient>& recipient);
  virtual ~IBase() {}

  static Return<sp<IBase>> castFrom(const sp<IBase>& parent, bool emitError = false);
  static sp<IBase> tryGetService(const std::string& serviceName = "default", bool getStub = false);
  static sp<IBase> getService(const std::string& serviceName = "default", bool getStub = false);
};

// Transaction codes of the base operations that travel: a reserved range
// above the codes of interface methods (1 to 0x00ffffff).
enum : uint32_t {
  kInterfaceChainCode = 0x0f000000,
  kDebugCode,
  kInterfaceDescriptorCode,
  kGetHashChainCode,
  kSetHALInstrumentationCode,
  kPingCode,
  kGetDebugInfoCode,
  kNotifySyspropsChangedCode,
};

// The base operations that travel, as every stub answers them: two-way but
// for the two notifications, each request carrying the base's token.
inline constexpr std::array<::android::hardware::details::MethodCode, 8> kBaseMethods = {{
    {kInterfaceChainCode, "interfaceChain", false, "android.hidl.base@1.0::IBase"},
    {kDebugCode, "debug", false, "android.hidl.base@1.0::IBase"},
    {kInterfaceDescriptorCode, "interfaceDescriptor", false, "android.hidl.base@1.0::IBase"},
    {kGetHashChainCode, "getHashChain", false, "android.hidl.base@1.0::IBase"},
    {kSetHALInstrumentationCode, "setHALInstrumentation", true, "android.hidl.base@1.0::IBase"},
    {kPingCode, "ping", false, "android.hidl.base@1.0::IBase"},
    {kGetDebugInfoCode, "getDebugInfo", false, "android.hidl.base@1.0::IBase"},
    {kNotifySyspropsChangedCode, "notifySyspropsChanged", true, "android.hidl.base@1.0::IBase"},
}};

// The 32-byte digest that stands in for a published interface's definition
// digest, which this host does not have: SHA-256 of "stand-in:" followed by
// the descriptor. Marked as a stand-in wherever it is used.
hidl_array<uint8_t, 32> standInDigest(const char* descriptor);

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
