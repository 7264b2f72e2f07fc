// Turning interfaces into binders and back, casts along the interface
// chain, passthrough wrapping and the in-process service lookup.
#pragma once

#include <functional>
#include <string>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/Static.h>
#include <hidl/Status.h>
#include <hwbinder/IBinder.h>

namespace android {
namespace hardware {

using ::android::hidl::base::V1_0::IBase;

// Null for null; a proxy's remote binder; a local object's one stub, made
// once through the stub factory of its descriptor (null without one).
sp<IBinder> getOrCreateCachedBinder(IBase* ifacePtr);

namespace details {

// True when the object's interface chain holds the descriptor. For a remote
// object the chain is asked with a transaction; a failed query is the
// failure of the Return (logged when emitError is true).
Return<bool> canCastInterface(IBase* interface, const char* castTo, bool emitError = false);

// Null for null; a remote object unchanged; a local object wrapped through
// the passthrough factory of its descriptor (null without one).
sp<IBase> wrapPassthroughInternal(sp<IBase> iface);

template <typename IChild, typename IParent, typename BpChild>
Return<sp<IChild>> castInterface(sp<IParent> parent, const char* childIndicator, bool emitError) {
  if (parent == nullptr) return sp<IChild>(nullptr);
  Return<bool> canCast = canCastInterface(parent.get(), childIndicator, emitError);
  if (!canCast.isOk()) {
    if (emitError) return canCast.getStatus();
    return sp<IChild>(nullptr);
  }
  if (!static_cast<bool>(canCast)) return sp<IChild>(nullptr);
  if (parent->isRemote()) {
    return sp<IChild>(new BpChild(getOrCreateCachedBinder(parent.get())));
  }
  return sp<IChild>(static_cast<IChild*>(parent.get()));
}

// The in-process registry that stands in for loading implementation
// libraries: a factory per descriptor and instance name.
using PassthroughFactory = std::function<sp<IBase>()>;
void registerPassthroughService(const std::string& descriptor, const std::string& instance,
                                PassthroughFactory factory);
void unregisterPassthroughService(const std::string& descriptor, const std::string& instance);

// The lookup. An instance of the in-process registry is passthrough: the
// implementation itself with getStub, else its wrapper. Any other is asked
// of the service manager: with retry, waiting up to 5 s for it to be
// registered (on a notification); null when there is no such service or no
// manager, or at once when the manager left a call unanswered past the
// caller's CallDeadline (hidl/SocketEndpoint.h).
sp<IBase> getRawServiceInternal(const std::string& descriptor, const std::string& instance,
                                bool retry, bool getStub);
// The service manager's half of the lookup.
sp<IBase> getRemoteService(const std::string& descriptor, const std::string& instance, bool retry);

}  // namespace details

// Null for null; a new proxy for a remote binder; for a local stub, its
// implementation when that is of IType, else null.
template <typename IType, typename ProxyType, typename StubType>
sp<IType> fromBinder(const sp<IBinder>& binderIface) {
  if (binderIface == nullptr) return nullptr;
  if (binderIface->localBinder() == nullptr) return new ProxyType(binderIface);
  auto* stub = dynamic_cast<::android::hidl::base::V1_0::BnHwBase*>(binderIface->localBinder());
  if (!stub) return nullptr;
  sp<IBase> base = stub->getImpl();
  Return<bool> canCast = details::canCastInterface(base.get(), IType::descriptor);
  if (canCast.isOk() && static_cast<bool>(canCast)) return static_cast<IType*>(base.get());
  return nullptr;
}

}  // namespace hardware
}  // namespace android
