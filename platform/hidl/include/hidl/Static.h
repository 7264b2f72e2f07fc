// The runtime's process-wide maps. They live in the one shared runtime
// library, so every library and program of a process sees the same ones.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include <android/hidl/base/1.0/IBase.h>
#include <hidl/ConcurrentMap.h>
#include <hwbinder/IBinder.h>

namespace android {
namespace hardware {
namespace details {

// Implementations are keyed by their address; the address is taken from a
// weak reference, so an entry never keeps the object alive.
using ImplKey = const ::android::hidl::base::V1_0::IBase*;
inline ImplKey implKey(const wp<::android::hidl::base::V1_0::IBase>& w) { return w.unsafe_get(); }

// Scheduling policy and priority of a stub.
struct SchedPrio {
  int sched_policy;
  int prio;
};

using BnConstructorMap =
    ConcurrentMap<std::string, std::function<sp<IBinder>(void* impl)>>;
using BsConstructorMap =
    ConcurrentMap<std::string, std::function<sp<::android::hidl::base::V1_0::IBase>(void* impl)>>;

// Stub factories and passthrough-wrapper factories, keyed by descriptor.
BnConstructorMap& getBnConstructorMap();
BsConstructorMap& getBsConstructorMap();

// The one stub of each local implementation (weak, so the stub may go).
// These maps are never destroyed: a stub may still go on a binder thread
// while the process exits.
extern ConcurrentMap<ImplKey, wp<IBinder>>& gBnMap;
extern ConcurrentMap<ImplKey, SchedPrio>& gServicePrioMap;
extern ConcurrentMap<ImplKey, bool>& gServiceSidMap;

// Setters for servers and tests.
void setMinSchedulerPolicy(const sp<::android::hidl::base::V1_0::IBase>& service, int policy,
                           int priority);
void setRequestingSid(const sp<::android::hidl::base::V1_0::IBase>& service, bool requesting);

}  // namespace details
}  // namespace hardware
}  // namespace android
