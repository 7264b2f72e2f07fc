/*
 * Carries calls between objects in one process through the same flattened bytes and parse step a
 * real transport would need. transact flattens the request and hands it to deliver, which finds
 * the target and has a binder thread parse the bytes, run the object and flatten the reply. The
 * handle tables, the death links and the dead flag are shared under mLock. Once kill has run,
 * transact, linkToDeath and unlinkToDeath return DEAD_OBJECT.
 */
#include <hidl/LoopbackEndpoint.h>

#include <future>
#include <memory>

#include <hwbinder/ProcessState.h>

#include "platform/hidl/src/dispatch.h"
#include "platform/hidl/src/oneway_queues.h"

namespace android {
namespace hardware {

namespace {
// Wire values of binders on the endpoint: even for an object behind it
// (arrives as a remote), odd for a remote of the endpoint crossing back
// (arrives as its local object).
constexpr uint64_t kBackToLocal = 1;
}  // namespace

LoopbackEndpoint::LoopbackEndpoint() : mOneway(std::make_shared<details::OnewayQueues>()) {}

uint64_t LoopbackEndpoint::handleForLocked(const sp<IBinder>& local) {
  auto it = mHandleOf.find(local.get());
  if (it != mHandleOf.end()) return it->second;
  uint64_t h = mNextHandle++;
  // The strong reference keeps the object alive, so its address, the key in mHandleOf, cannot pass
  // to another object while the entry stands.
  mLocals[h] = local;
  mHandleOf[local.get()] = h;
  return h;
}

sp<IBinder> LoopbackEndpoint::remoteForHandleLocked(uint64_t handle) {
  // A handle seen for the first time gets an empty weak entry here, so promote gives null and a
  // proxy is made. While that proxy lives, later calls return the same one, which keeps binder
  // identity stable.
  sp<IBinder> remote = mRemotes[handle].promote();
  if (!remote) {
    remote = new BpHwBinder(this, handle);
    mRemotes[handle] = remote;
  }
  return remote;
}

sp<IBinder> LoopbackEndpoint::remoteFor(const sp<IBinder>& local) {
  if (!local) return nullptr;
  std::lock_guard<std::mutex> l(mLock);
  return remoteForHandleLocked(handleForLocked(local));
}

bool LoopbackEndpoint::isDead() const {
  std::lock_guard<std::mutex> l(mLock);
  return mDead;
}

void LoopbackEndpoint::kill() {
  std::vector<Link> links;
  {
    std::lock_guard<std::mutex> l(mLock);
    if (mDead) return;
    mDead = true;
    // Taking the links out under the lock means a second kill finds nothing to post, and mLock is
    // free again before the notices are posted.
    links.swap(mLinks);
  }
  for (Link& link : links) {
    ProcessState::self()->post([link] { link.recipient->binderDied(link.who); });
  }
}

Parcel::BinderFlattener LoopbackEndpoint::flattener() {
  return [this](const sp<IBinder>& b) -> uint64_t {
    BpHwBinder* remote = b->remoteBinder();
    std::lock_guard<std::mutex> l(mLock);
    // For handle 5, a proxy of this endpoint is written as 5 << 1 | 1 = 11 and a local object as
    // 10. The resolver shifts either back to 5, and the low bit picks the object itself or a proxy
    // for it.
    if (remote && remote->transport() == this) return remote->handle() << 1 | kBackToLocal;
    return handleForLocked(b) << 1;
  };
}

Parcel::BinderResolver LoopbackEndpoint::resolver() {
  return [this](uint64_t value, sp<IBinder>* out) -> status_t {
    std::lock_guard<std::mutex> l(mLock);
    uint64_t handle = value >> 1;
    // The check comes before the lookups by operator[], which would otherwise add an empty entry
    // for a handle that was not issued.
    if (!mLocals.count(handle)) return BAD_VALUE;
    *out = (value & kBackToLocal) ? mLocals[handle] : remoteForHandleLocked(handle);
    return OK;
  };
}

status_t LoopbackEndpoint::transact(uint64_t handle, uint32_t code, const Parcel& data,
                                    Parcel* reply, uint32_t flags) {
  if (isDead()) return DEAD_OBJECT;
  std::vector<uint8_t> request;
  status_t rc = data.flatten(&request, flattener());
  if (rc != OK) return rc;
  std::vector<uint8_t> replyBytes;
  rc = deliver(handle, code, std::move(request), &replyBytes, flags);
  // A oneway call has no reply to parse, so reply is left untouched.
  if (rc != OK || (flags & IBinder::FLAG_ONEWAY)) return rc;
  return reply->unflatten(replyBytes.data(), replyBytes.size(), resolver());
}

status_t LoopbackEndpoint::deliver(uint64_t handle, uint32_t code, std::vector<uint8_t> request,
                                   std::vector<uint8_t>* replyBytes, uint32_t flags) {
  sp<IBinder> target;
  {
    std::lock_guard<std::mutex> l(mLock);
    auto it = mLocals.find(handle);
    if (it == mLocals.end()) return DEAD_OBJECT;
    target = it->second;
  }
  // The lambda holds strong references to the endpoint and the target, since a oneway call may run
  // after transact has returned.
  sp<LoopbackEndpoint> self = this;
  // The receiving side: validate and parse, then run the object.
  auto receive = [self, target, code, flags](const std::vector<uint8_t>& bytes,
                                             std::vector<uint8_t>* out) -> status_t {
    Parcel in;
    status_t rc = in.unflatten(bytes.data(), bytes.size(), self->resolver());
    if (rc != OK) return rc;
    return details::dispatchParsed(target, code, in, flags, self->flattener(), out);
  };
  if (flags & IBinder::FLAG_ONEWAY) {
    mOneway->push(handle, [receive, request] {
      std::vector<uint8_t> ignored;
      receive(request, &ignored);
    });
    return OK;
  }
  // A promise can be moved but not copied; sharing it lets the posted lambda be copied.
  auto done = std::make_shared<std::promise<std::pair<status_t, std::vector<uint8_t>>>>();
  auto result = done->get_future();
  ProcessState::self()->post([receive, request, done] {
    std::vector<uint8_t> out;
    status_t rc = receive(request, &out);
    done->set_value({rc, std::move(out)});
  });
  // Blocks the caller until the binder thread has set the result.
  auto [rc, bytes] = result.get();
  *replyBytes = std::move(bytes);
  return rc;
}

status_t LoopbackEndpoint::linkToDeath(uint64_t handle,
                                       const sp<IBinder::DeathRecipient>& recipient, void* cookie,
                                       const wp<IBinder>& who) {
  std::lock_guard<std::mutex> l(mLock);
  if (mDead) return DEAD_OBJECT;
  mLinks.push_back({handle, recipient, cookie, who});
  return OK;
}

status_t LoopbackEndpoint::unlinkToDeath(uint64_t handle,
                                         const wp<IBinder::DeathRecipient>& recipient,
                                         void* cookie, wp<IBinder::DeathRecipient>* outRecipient) {
  std::lock_guard<std::mutex> l(mLock);
  if (mDead) return DEAD_OBJECT;
  for (auto it = mLinks.begin(); it != mLinks.end(); ++it) {
    // Handle, recipient and cookie must match together. One link is removed per call, so a
    // recipient linked twice must be unlinked twice.
    if (it->handle == handle && it->recipient == recipient.unsafe_get() && it->cookie == cookie) {
      if (outRecipient) *outRecipient = it->recipient;
      mLinks.erase(it);
      return OK;
    }
  }
  return NAME_NOT_FOUND;
}

}  // namespace hardware
}  // namespace android
