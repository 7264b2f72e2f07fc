/*
 * Default answers of the base interface, for an object that overrides none of them, and the static
 * lookups by service name. Methods with a callback refuse an empty one with an illegal-argument
 * status; otherwise they call it once, before returning. The same descriptor string feeds the
 * interface chain, the digest and the service lookups.
 */
#include <android/hidl/base/1.0/IBase.h>

#include <openssl/sha.h>
#include <utils/misc.h>

#include <string>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <hidl/HidlInternal.h>
#include <hidl/HidlTransportSupport.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::Status;

const char* IBase::descriptor = "android.hidl.base@1.0::IBase";

namespace {
Status nullCallback() {
  return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "Null synchronous callback passed.");
}
}  // namespace

// Takes SHA-256 over a text built from the descriptor, so equal descriptors give equal digests.
// The hash fills the 32-byte array exactly.
hidl_array<uint8_t, 32> standInDigest(const char* descriptor) {
  // Stand-in: the published digest of the definition is not available here.
  std::string text = std::string("stand-in:") + descriptor;
  hidl_array<uint8_t, 32> out;
  SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), out.data());
  return out;
}

Return<void> IBase::interfaceChain(interfaceChain_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  // The list is a temporary that ends with this statement, so a callback must copy whatever it
  // keeps.
  _hidl_cb(hidl_vec<hidl_string>{IBase::descriptor});
  return Return<void>();
}

Return<void> IBase::debug(const hidl_handle&, const hidl_vec<hidl_string>&) { return Return<void>(); }

Return<void> IBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  _hidl_cb(IBase::descriptor);
  return Return<void>();
}

Return<void> IBase::getHashChain(getHashChain_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  // One digest, matching the single entry that interfaceChain reports.
  _hidl_cb(hidl_vec<hidl_array<uint8_t, 32>>{standInDigest(IBase::descriptor)});
  return Return<void>();
}

Return<void> IBase::setHALInstrumentation() { return Return<void>(); }

Return<bool> IBase::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t) {
  // Nothing is registered here; the answer only tells whether a recipient was given.
  return recipient != nullptr;
}

Return<void> IBase::ping() { return Return<void>(); }

Return<void> IBase::getDebugInfo(getDebugInfo_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  // Only the architecture is worked out: 1 in a 64-bit build, 2 in a 32-bit one.
  DebugInfo info{-1, 0,
                 static_cast<DebugInfo::Architecture>(::android::hardware::details::currentArchitecture())};
  _hidl_cb(info);
  return Return<void>();
}

// Runs the callbacks registered in this process for property changes, among them the one that
// refreshes the trace tags.
Return<void> IBase::notifySyspropsChanged() {
  ::android::report_sysprop_change();
  return Return<void>();
}

Return<bool> IBase::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
  return recipient != nullptr;
}

// Needs no check, as the parent already has the wanted type; null comes back as null.
Return<sp<IBase>> IBase::castFrom(const sp<IBase>& parent, bool) { return parent; }

// Differs from getService only in the third argument, false here and true there.
sp<IBase> IBase::tryGetService(const std::string& serviceName, bool getStub) {
  return ::android::hardware::details::getRawServiceInternal(descriptor, serviceName, false, getStub);
}

sp<IBase> IBase::getService(const std::string& serviceName, bool getStub) {
  return ::android::hardware::details::getRawServiceInternal(descriptor, serviceName, true, getStub);
}

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
