#include "platform/hidl/src/dispatch.h"

namespace android {
namespace hardware {
namespace details {

status_t dispatchParsed(const sp<IBinder>& target, uint32_t code, const Parcel& request,
                        uint32_t flags, const Parcel::BinderFlattener& flattener,
                        std::vector<uint8_t>* replyBytes) {
  Parcel reply;
  bool handed = false;
  status_t replyRc = OK;
  status_t rc = target->transact(code, request, &reply, flags, [&](Parcel& r) {
    if (handed) return;  // a reply is handed on at most once
    handed = true;
    replyRc = r.flatten(replyBytes, flattener);
  });
  if (handed) return replyRc;
  if (rc != OK) return rc;
  return reply.flatten(replyBytes, flattener);
}

}  // namespace details
}  // namespace hardware
}  // namespace android
