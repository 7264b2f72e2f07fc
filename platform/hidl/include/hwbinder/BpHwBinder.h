// A remote binder: an object in another process (or behind the loopback
// endpoint), reached through a transport by a handle. Every outgoing
// transaction first passes the process's transaction observer, the seam
// where tests see and script transactions whatever the transport.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

namespace android {
namespace hardware {

// What carries transactions to the objects named by handles.
class BinderTransport : public virtual RefBase {
 public:
  virtual status_t transact(uint64_t handle, uint32_t code, const Parcel& data, Parcel* reply,
                            uint32_t flags) = 0;
  virtual status_t linkToDeath(uint64_t handle, const sp<IBinder::DeathRecipient>& recipient,
                               void* cookie, const wp<IBinder>& who) = 0;
  virtual status_t unlinkToDeath(uint64_t handle, const wp<IBinder::DeathRecipient>& recipient,
                                 void* cookie, wp<IBinder::DeathRecipient>* outRecipient) = 0;
  // The remote binder for the handle is going away: the transport may give
  // up what it holds for it.
  virtual void proxyGone(uint64_t /*handle*/, const BpHwBinder* /*proxy*/) {}

 protected:
  ~BinderTransport() override = default;
};

class BpHwBinder : public IBinder {
 public:
  BpHwBinder(const sp<BinderTransport>& transport, uint64_t handle)
      : mTransport(transport), mHandle(handle) {}
  ~BpHwBinder() override;

  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                    TransactCallback callback = nullptr) override;
  status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                       uint32_t flags = 0) override;
  status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) override;
  BpHwBinder* remoteBinder() override { return this; }

  BinderTransport* transport() const { return mTransport.get(); }
  uint64_t handle() const { return mHandle; }

 private:
  sp<BinderTransport> mTransport;
  uint64_t mHandle;
};

// One outgoing transaction, as the observer sees it.
struct RecordedTransaction {
  uint32_t code;
  uint32_t flags;
  std::string token;
  std::vector<Parcel::BufferInfo> buffers;
  std::vector<Parcel::ObjectInfo> objects;
};

class TransactionObserver {
 public:
  virtual ~TransactionObserver() = default;
  // Sees the transaction before the transport does. Returns true when it
  // answered it itself: *status is the caller's result and, when OK, *reply
  // holds the answer.
  virtual bool onTransaction(const RecordedTransaction& t, const Parcel& data, Parcel* reply,
                             status_t* status) = 0;
};

namespace details {
// One observer per process (null for none); returns the one it replaces.
TransactionObserver* setTransactionObserver(TransactionObserver* observer);
}  // namespace details

}  // namespace hardware
}  // namespace android
