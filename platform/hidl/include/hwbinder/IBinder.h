// A binder object: the local one (BHwBinder) answers transactions itself, a
// remote one (BpHwBinder) carries them to an endpoint.
#pragma once

#include <stdint.h>

#include <functional>
#include <map>
#include <mutex>

#include <hidl/ref_counting.h>

namespace android {
namespace hardware {

class BHwBinder;
class BpHwBinder;
class Parcel;

class IBinder : public virtual RefBase {
 public:
  enum : uint32_t {
    FIRST_CALL_TRANSACTION = 0x00000001,
    LAST_CALL_TRANSACTION = 0x00ffffff,
    FLAG_ONEWAY = 0x00000001,
  };

  // Receives the reply of a two-way transaction; called at most once.
  using TransactCallback = std::function<void(Parcel& reply)>;

  class DeathRecipient : public virtual RefBase {
   public:
    virtual void binderDied(const wp<IBinder>& who) = 0;
  };

  // Returns OK when the transaction was delivered and, for a two-way one,
  // answered (the reply is in *reply, or went to the callback); otherwise a
  // status_t: DEAD_OBJECT, UNKNOWN_TRANSACTION, a refusal of the bytes, or
  // the receiver's own non-zero answer.
  virtual status_t transact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags = 0,
                            TransactCallback callback = nullptr) = 0;
  // OK once the recipient is registered; a local binder never dies and
  // answers INVALID_OPERATION.
  virtual status_t linkToDeath(const sp<DeathRecipient>& recipient, void* cookie = nullptr,
                               uint32_t flags = 0) = 0;
  // OK when a matching registration was removed, NAME_NOT_FOUND otherwise.
  virtual status_t unlinkToDeath(const wp<DeathRecipient>& recipient, void* cookie = nullptr,
                                 uint32_t flags = 0, wp<DeathRecipient>* outRecipient = nullptr) = 0;
  virtual bool checkSubclass(const void* subclassID) const;

  typedef void (*object_cleanup_func)(const void* id, void* obj, void* cleanupCookie);
  virtual void attachObject(const void* objectID, void* object, void* cleanupCookie,
                            object_cleanup_func func);
  virtual void* findObject(const void* objectID) const;
  virtual void detachObject(const void* objectID);

  virtual BHwBinder* localBinder();
  virtual BpHwBinder* remoteBinder();

 protected:
  IBinder() = default;
  virtual ~IBinder();

 private:
  struct Attached {
    void* object;
    void* cookie;
    object_cleanup_func func;
  };
  mutable std::mutex mObjectsLock;
  std::map<const void*, Attached> mObjects;  // guarded by mObjectsLock
};

}  // namespace hardware
}  // namespace android
