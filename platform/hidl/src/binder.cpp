/*
 * Implements the behaviour shared by binders, then the local kind, which dispatches a call within
 * the process, and the remote kind, which passes it to a transport with its handle. A call on a
 * remote binder is first offered to a process-wide observer, which may answer in the transport's
 * place. Objects attached to a binder sit in a table under its own mutex and are cleaned up when
 * the binder is destroyed. Only remote binders support death links.
 */
#include <hwbinder/Binder.h>
#include <hwbinder/BpHwBinder.h>
#include <hwbinder/IBinder.h>

#include <atomic>

namespace android {
namespace hardware {

IBinder::~IBinder() {
  // No lock is needed here, since nobody else may use an object under destruction.
  for (auto& [id, a] : mObjects) {
    if (a.func) a.func(id, a.object, a.cookie);
  }
}

bool IBinder::checkSubclass(const void*) const { return false; }

void IBinder::attachObject(const void* objectID, void* object, void* cleanupCookie,
                           object_cleanup_func func) {
  std::lock_guard<std::mutex> lock(mObjectsLock);
  // An earlier entry under the same id is replaced without its cleanup function being run.
  mObjects[objectID] = {object, cleanupCookie, func};
}

void* IBinder::findObject(const void* objectID) const {
  std::lock_guard<std::mutex> lock(mObjectsLock);
  auto it = mObjects.find(objectID);
  return it == mObjects.end() ? nullptr : it->second.object;
}

void IBinder::detachObject(const void* objectID) {
  std::lock_guard<std::mutex> lock(mObjectsLock);
  // The entry goes without cleanup, so the object is again the caller's to release.
  mObjects.erase(objectID);
}

BHwBinder* IBinder::localBinder() { return nullptr; }
BpHwBinder* IBinder::remoteBinder() { return nullptr; }

status_t BHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                             TransactCallback callback) {
  if (!callback) callback = [](Parcel&) {};
  return onTransact(code, data, reply, flags, callback);
}

status_t BHwBinder::onTransact(uint32_t, const Parcel&, Parcel*, uint32_t, TransactCallback) {
  return UNKNOWN_TRANSACTION;
}

status_t BHwBinder::linkToDeath(const sp<DeathRecipient>&, void*, uint32_t) {
  // A local object shares this process's life, so there is no death to report; callers test
  // remoteBinder() first, as the service manager does.
  return INVALID_OPERATION;
}

status_t BHwBinder::unlinkToDeath(const wp<DeathRecipient>&, void*, uint32_t,
                                  wp<DeathRecipient>*) {
  return INVALID_OPERATION;
}

sp<IBinder> IInterface::asBinder(const IInterface* iface) {
  return iface ? const_cast<IInterface*>(iface)->onAsBinder() : nullptr;
}

namespace {
std::atomic<TransactionObserver*> g_observer{nullptr};
}  // namespace

namespace details {
TransactionObserver* setTransactionObserver(TransactionObserver* observer) {
  // The previous observer is returned, so a caller can put it back later.
  return g_observer.exchange(observer);
}
}  // namespace details

status_t BpHwBinder::transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                              TransactCallback callback) {
  // Callers may pass no reply parcel, yet the observer, the transport and the callback each need
  // one.
  Parcel local;
  Parcel* out = reply ? reply : &local;
  status_t status = OK;
  TransactionObserver* observer = g_observer.load();
  bool answered = false;
  if (observer) {
    RecordedTransaction t{code, flags, data.interfaceToken(), data.buffers(), data.objects()};
    answered = observer->onTransaction(t, data, out, &status);
  }
  // When the observer has answered, nothing is sent, and the status is the one it set, or OK if it
  // set none.
  if (!answered) status = mTransport->transact(mHandle, code, data, out, flags);
  // A oneway call has no reply to show, and after a failure the parcel may be incomplete, so
  // neither reaches the callback.
  if (status == OK && callback && !(flags & FLAG_ONEWAY)) callback(*out);
  return status;
}

BpHwBinder::~BpHwBinder() { mTransport->proxyGone(mHandle, this); }

status_t BpHwBinder::linkToDeath(const sp<DeathRecipient>& recipient, void* cookie, uint32_t) {
  if (!recipient) return BAD_VALUE;
  // The transport is handed only a weak pointer to this proxy, for use as the "who" of the notice.
  return mTransport->linkToDeath(mHandle, recipient, cookie, wp<IBinder>(this));
}

status_t BpHwBinder::unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie, uint32_t,
                                   wp<DeathRecipient>* outRecipient) {
  return mTransport->unlinkToDeath(mHandle, recipient, cookie, outRecipient);
}

}  // namespace hardware
}  // namespace android
