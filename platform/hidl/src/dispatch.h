// The receiving half of a transaction, the same whatever carried it: run
// the parsed request on the target object and flatten the reply it hands on.
#pragma once

#include <stdint.h>

#include <vector>

#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

namespace android {
namespace hardware {
namespace details {

// Runs the transaction on the target. Returns the status the caller gets:
// OK with *replyBytes filled from the reply the object handed on (or left in
// its reply parcel), or the object's own non-zero answer when it handed on
// no reply, or the failure to flatten the reply.
status_t dispatchParsed(const sp<IBinder>& target, uint32_t code, const Parcel& request,
                        uint32_t flags, const Parcel::BinderFlattener& flattener,
                        std::vector<uint8_t>* replyBytes);

}  // namespace details
}  // namespace hardware
}  // namespace android
