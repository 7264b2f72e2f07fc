// The local binder (BHwBinder), the holder of a remote one (BpHwRefBase) and
// the interface-to-binder joins (IInterface, BpInterface).
#pragma once

#include <stdint.h>

#include <atomic>

#include <hidl/ref_counting.h>
#include <hwbinder/IBinder.h>
#include <hwbinder/Parcel.h>

namespace android {
namespace hardware {

// Joins the two ends of a binder call. On the serving side, transact hands a call to the virtual
// onTransact, which a subclass overrides to answer its codes. On the calling side, a BpInterface
// proxy keeps the remote binder through its BpHwRefBase part and gives it back through onAsBinder.
// The scheduling and security-context wishes of a local binder are only stored here, for other
// code to read.
class BHwBinder : public IBinder {
 public:
  BHwBinder() = default;

  // Runs onTransact. Without a callback the reply stays in *reply.
  status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                    TransactCallback callback = nullptr) final;
  // A local object never dies: INVALID_OPERATION.
  status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                       uint32_t flags = 0) override;
  status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                         uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) override;
  BHwBinder* localBinder() override { return this; }

  void setRequestingSid(bool requestSid) { mRequestingSid = requestSid; }
  bool isRequestingSid() const { return mRequestingSid; }
  void setMinSchedulingPolicy(int policy, int priority) {
    mSchedPolicy = policy;
    mSchedPriority = priority;
  }
  int getMinSchedulingPolicy() const { return mSchedPolicy; }
  int getMinSchedulingPriority() const { return mSchedPriority; }

 protected:
  ~BHwBinder() override = default;
  // UNKNOWN_TRANSACTION unless a subclass answers the code.
  virtual status_t onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                              TransactCallback callback);

 private:
  // Atomic, so one thread may set these while another reads them without a lock.
  std::atomic<bool> mRequestingSid{false};
  std::atomic<int> mSchedPolicy{0};
  std::atomic<int> mSchedPriority{0};
};

class BpHwRefBase : public virtual RefBase {
 public:
  // Borrowed: the pointer stays valid only while this holder lives, since mRemote owns the
  // reference.
  IBinder* remote() const { return mRemote.get(); }

 protected:
  explicit BpHwRefBase(const sp<IBinder>& remote) : mRemote(remote) {}
  ~BpHwRefBase() override = default;

 private:
  sp<IBinder> mRemote;
};

class IInterface : public virtual RefBase {
 public:
  static sp<IBinder> asBinder(const IInterface* iface);
  static sp<IBinder> asBinder(const sp<IInterface>& iface) { return asBinder(iface.get()); }

 protected:
  ~IInterface() override = default;
  virtual IBinder* onAsBinder() = 0;
};

// IInterface and BpHwRefBase both derive virtually from RefBase, so a proxy has a single reference
// count however many bases it joins.
template <typename INTERFACE>
class BpInterface : public INTERFACE, public IInterface, public BpHwRefBase {
 public:
  explicit BpInterface(const sp<IBinder>& remote) : BpHwRefBase(remote) {}

 protected:
  // Hands out the binder given to the constructor, still owned by BpHwRefBase.
  IBinder* onAsBinder() override { return remote(); }
};

}  // namespace hardware
}  // namespace android
