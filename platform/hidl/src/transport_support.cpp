/*
 * Finds or builds the objects through which a HIDL interface is reached, within the process or
 * over hwbinder. Constructor maps keyed by interface descriptor supply stubs and passthrough
 * wrappers, so a package's factories must be registered before its interfaces are looked up here.
 * Service lookup tries the local passthrough table first and then the remote path, while
 * getOrCreateCachedBinder turns an interface into a binder and shares one live stub per object.
 */
#include <hidl/HidlTransportSupport.h>

#include <android/log.h>

#include <map>
#include <mutex>
#include <utility>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <hwbinder/Binder.h>
#include "platform/hidl/src/bs_base.h"

namespace android {
namespace hardware {

using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::BsBase;

namespace details {

// Built on first use, so static initialisers in other files can register whatever order they run
// in; never deleted, so it still works during process exit.
BnConstructorMap& getBnConstructorMap() {
  static BnConstructorMap* map = new BnConstructorMap();
  return *map;
}

BsConstructorMap& getBsConstructorMap() {
  static BsConstructorMap* map = new BsConstructorMap();
  return *map;
}

// Weak values let a stub die once its users drop it; the cache alone does not keep it alive.
ConcurrentMap<ImplKey, wp<IBinder>>& gBnMap = *new ConcurrentMap<ImplKey, wp<IBinder>>();
ConcurrentMap<ImplKey, SchedPrio>& gServicePrioMap = *new ConcurrentMap<ImplKey, SchedPrio>();
ConcurrentMap<ImplKey, bool>& gServiceSidMap = *new ConcurrentMap<ImplKey, bool>();

void setMinSchedulerPolicy(const sp<IBase>& service, int policy, int priority) {
  gServicePrioMap.set(service.get(), {policy, priority});
}

void setRequestingSid(const sp<IBase>& service, bool requesting) {
  gServiceSidMap.set(service.get(), requesting);
}

namespace {
// The base package's own factories: its stub and the wrapper of a plain IBase.
struct RegisterBase {
  RegisterBase() {
    getBnConstructorMap().set(IBase::descriptor, [](void* impl) -> sp<IBinder> {
      return new BnHwBase(static_cast<IBase*>(impl));
    });
    getBsConstructorMap().set(IBase::descriptor, [](void* impl) -> sp<IBase> {
      return new BsBase(static_cast<IBase*>(impl));
    });
  }
} g_register_base;
}  // namespace

Return<bool> canCastInterface(IBase* interface, const char* castTo, bool emitError) {
  if (interface == nullptr) return false;
  if (strcmp(castTo, IBase::descriptor) == 0) return true;
  bool canCast = false;
  // The chain lists an interface with its ancestors, so for a chain of C, B, IBase, a castTo of B
  // gives true and D gives false.
  Return<void> ret = interface->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
    for (const hidl_string& d : chain) canCast = canCast || d == castTo;
  });
  if (!ret.isOk()) {
    if (emitError) {
      __android_log_print(ANDROID_LOG_ERROR, "HidlSupport", "cannot query the interface chain: %s",
                          ret.description().c_str());
    }
    // A failed call is passed on as an error status, so callers can tell it from a plain "no".
    return ret.getStatus();
  }
  return canCast;
}

namespace {
std::string descriptorOf(IBase* iface) {
  std::string d;
  iface->interfaceDescriptor([&](const hidl_string& s) { d = s; });
  return d;
}
}  // namespace

// Null and remote interfaces come back unchanged; a local one is wrapped by the factory for its
// own descriptor, or gives null if none is registered.
sp<IBase> wrapPassthroughInternal(sp<IBase> iface) {
  if (iface == nullptr || iface->isRemote()) return iface;
  auto factory = getBsConstructorMap().get(descriptorOf(iface.get()));
  return factory ? factory(static_cast<void*>(iface.get())) : nullptr;
}

namespace {
std::mutex g_services_lock;
std::map<std::pair<std::string, std::string>, PassthroughFactory>& services() {
  static auto* map = new std::map<std::pair<std::string, std::string>, PassthroughFactory>();
  return *map;  // guarded by g_services_lock
}
}  // namespace

void registerPassthroughService(const std::string& descriptor, const std::string& instance,
                                PassthroughFactory factory) {
  std::lock_guard<std::mutex> l(g_services_lock);
  services()[{descriptor, instance}] = std::move(factory);
}

void unregisterPassthroughService(const std::string& descriptor, const std::string& instance) {
  std::lock_guard<std::mutex> l(g_services_lock);
  services().erase({descriptor, instance});
}

sp<IBase> getRawServiceInternal(const std::string& descriptor, const std::string& instance,
                                bool retry, bool getStub) {
  PassthroughFactory factory;
  {
    std::lock_guard<std::mutex> l(g_services_lock);
    auto it = services().find({descriptor, instance});
    // Copied out so that the factory runs after the lock is released and may itself use the
    // service table without deadlock.
    if (it != services().end()) factory = it->second;
  }
  // Passthrough first; the service manager is asked only for an instance
  // this process does not carry itself.
  if (!factory) return getRemoteService(descriptor, instance, retry);
  sp<IBase> impl = factory();
  return getStub ? impl : wrapPassthroughInternal(impl);
}

}  // namespace details

sp<IBinder> getOrCreateCachedBinder(IBase* ifacePtr) {
  if (ifacePtr == nullptr) return nullptr;
  if (ifacePtr->isRemote()) {
    auto* holder = dynamic_cast<BpHwRefBase*>(ifacePtr);
    return holder ? sp<IBinder>(holder->remote()) : nullptr;
  }
  // Queried before gBnMap is locked, keeping this call into the implementation outside the
  // critical section.
  std::string descriptor = details::descriptorOf(ifacePtr);
  sp<IBinder> stub;
  {
    // One step, so two callers never make two stubs.
    auto lock = details::gBnMap.lock();
    auto& map = details::gBnMap.unlocked();
    auto it = map.find(ifacePtr);
    // promote gives null if the cached stub has already died, in which case a new one replaces the
    // entry below.
    if (it != map.end()) stub = it->second.promote();
    if (stub == nullptr) {
      auto factory = details::getBnConstructorMap().get(descriptor);
      // Nothing is cached on this path, so a later call can succeed once a factory is registered.
      if (!factory) return nullptr;
      stub = factory(static_cast<void*>(ifacePtr));
      if (stub != nullptr) map[ifacePtr] = stub;
    }
  }
  return stub;
}

}  // namespace hardware
}  // namespace android
