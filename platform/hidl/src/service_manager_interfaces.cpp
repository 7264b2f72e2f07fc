// Proxies and stubs of the service manager's interface and of the
// notification it calls back, written like every interface of the runtime.
#include <android/hidl/manager/1.0/IServiceManager.h>
#include <android/hidl/manager/1.0/IServiceNotification.h>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/Static.h>
#include <hwbinder/ProcessState.h>

#include "platform/hidl/src/base_marshal.h"

namespace android {
namespace hidl {
namespace manager {
namespace V1_0 {

using ::android::hardware::hidl_array;
using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hardware::Status;
using ::android::hardware::details::ScopedTrace;
using ::android::hidl::base::V1_0::BnHwBase;
using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::base::V1_0::standInDigest;
using namespace ::android::hidl::base::V1_0::marshal;

// The proxies write these names into their requests and the stubs check them before reading
// arguments, so both processes must agree on the exact text. They also key the stub factories at
// the end of the file. The initialisers are constants, so the strings are in place before
// g_register runs.
const char* IServiceManager::descriptor = "android.hidl.manager@1.0::IServiceManager";
const char* IServiceNotification::descriptor = "android.hidl.manager@1.0::IServiceNotification";

namespace {

// Status for a caller that passed an empty function. Its users return it before doing anything
// else, since calling an empty std::function would throw.
Status nullCallback() {
  return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "Null synchronous callback passed.");
}

// Hands over the names from the most derived interface to the base. The vector is a temporary that
// is gone once the callback returns, so a callback that needs the names later has to copy them.
Return<void> chainOf(const char* descriptor, IBase::interfaceChain_cb cb) {
  if (!cb) return nullCallback();
  cb(hidl_vec<hidl_string>{descriptor, IBase::descriptor});
  return Return<void>();
}

// Digests come in the same order as the names of chainOf: entry 0 belongs to the interface itself,
// entry 1 to IBase. The two lists have to change together.
Return<void> hashesOf(const char* descriptor, IBase::getHashChain_cb cb) {
  if (!cb) return nullCallback();
  cb(hidl_vec<hidl_array<uint8_t, 32>>{standInDigest(descriptor), standInDigest(IBase::descriptor)});
  return Return<void>();
}

// Sends an object as the binder behind it. A null object goes out as a null binder, which the
// readers on the other side accept. A non-null object for which no binder can be made is an error,
// so it cannot be mistaken for a null one.
status_t writeInterface(Parcel* p, IBase* object) {
  sp<IBinder> binder;
  if (object != nullptr) {
    binder = ::android::hardware::getOrCreateCachedBinder(object);
    if (binder == nullptr) return UNKNOWN_ERROR;
  }
  status_t rc = p->writeStrongBinder(binder);
  // Whoever holds our object may call it: threads must be there to answer.
  ::android::hardware::ProcessState::self()->startThreadPool();
  return rc;
}

// Request, transaction and reply status of one call of a proxy.
status_t call(IInterface* self, const char* descriptor, uint32_t code, uint32_t flags,
              const std::function<status_t(Parcel*)>& write, Parcel* reply, Status* status) {
  // Each step runs only while the ones before it succeeded. The token comes first because the stub
  // checks it before it reads arguments; an empty write, as list passes, means there are none. The
  // returned value tells whether the exchange worked, while *status holds what the service itself
  // answered. A oneway call has no reply, so *status keeps its initial value.
  Parcel data;
  status_t rc = data.writeInterfaceToken(descriptor);
  if (rc == OK && write) rc = write(&data);
  if (rc == OK) rc = IInterface::asBinder(self)->transact(code, data, reply, flags);
  if (rc == OK && !(flags & IBinder::FLAG_ONEWAY)) rc = status->readFromParcel(*reply);
  return rc;
}

// Unpacks a call in three layers: a failed exchange, then an error the service reported, then the
// value. The bool is read last, since a reply that carries an error need not carry a value.
Return<bool> boolResult(status_t rc, const Status& status, const Parcel& reply) {
  if (rc != OK) return Status::fromStatusT(rc);
  if (!status.isOk()) return status;
  bool value = false;
  rc = reply.readBool(&value);
  return rc == OK ? Return<bool>(value) : Return<bool>(Status::fromStatusT(rc));
}

// The interface name goes first, the instance name second; readNames takes them back in that
// order, so neither can be changed alone.
status_t writeNames(Parcel* d, const hidl_string& fqName, const hidl_string& name) {
  status_t rc = writeString(d, fqName);
  return rc == OK ? writeString(d, name) : rc;
}

status_t readNames(const Parcel& data, const hidl_string** fqName, const hidl_string** name) {
  status_t rc = readString(data, fqName);
  return rc == OK ? readString(data, name) : rc;
}

sp<IServiceNotification> notificationFrom(const sp<IBinder>& binder) {
  return ::android::hardware::fromBinder<IServiceNotification, BpHwServiceNotification,
                                         BnHwServiceNotification>(binder);
}

sp<IBase> baseFrom(const sp<IBinder>& binder) {
  return ::android::hardware::fromBinder<IBase, BpHwBase, BnHwBase>(binder);
}

// Writes the status before the value, the order in which call and boolResult read them. The reply
// is handed on only when it is complete; a failed write is returned instead.
status_t replyBool(Parcel* reply, const IBinder::TransactCallback& handOn, bool value) {
  status_t rc = Status::ok().writeToParcel(reply);
  if (rc == OK) rc = reply->writeBool(value);
  if (rc == OK) handOn(*reply);
  return rc;
}

}  // namespace

// --- IServiceNotification ---

Return<void> IServiceNotification::interfaceChain(interfaceChain_cb _hidl_cb) {
  return chainOf(descriptor, _hidl_cb);
}
Return<void> IServiceNotification::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  _hidl_cb(descriptor);
  return Return<void>();
}
Return<void> IServiceNotification::getHashChain(getHashChain_cb _hidl_cb) {
  return hashesOf(descriptor, _hidl_cb);
}

BpHwServiceNotification::BpHwServiceNotification(const sp<IBinder>& remote)
    : BpInterface<IServiceNotification>(remote),
      HidlInstrumentor("android.hidl.manager@1.0", "IServiceNotification") {}

Return<void> BpHwServiceNotification::onRegistration(const hidl_string& fqName,
                                                     const hidl_string& name, bool preexisting) {
  ScopedTrace trace("IServiceNotification", "onRegistration", "client");
  Parcel reply;
  Status status;
  // The call is oneway: OK means that the notification was sent, not that the receiver has run it.
  // Reply and status are here only because call takes them, and are not read afterwards.
  status_t rc = call(this, descriptor, kOnRegistrationCode, IBinder::FLAG_ONEWAY, [&](Parcel* d) {
    status_t r = writeNames(d, fqName, name);
    return r == OK ? d->writeBool(preexisting) : r;
  }, &reply, &status);
  return rc == OK ? Return<void>() : Return<void>(Status::fromStatusT(rc));
}

// Asks the object at the other end, which may implement an interface derived from this one; the
// inherited method would answer with this process's own fixed list.
Return<void> BpHwServiceNotification::interfaceChain(interfaceChain_cb _hidl_cb) {
  return BpHwBase::_hidl_interfaceChain(this, this, _hidl_cb);
}
Return<void> BpHwServiceNotification::ping() { return BpHwBase::_hidl_ping(this, this); }

BnHwServiceNotification::BnHwServiceNotification(const sp<IServiceNotification>& impl)
    : BnHwBase(impl, "android.hidl.manager@1.0", "IServiceNotification"), mImpl(impl) {}

status_t BnHwServiceNotification::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                             uint32_t flags, TransactCallback _hidl_cb) {
  if (code != IServiceNotification::kOnRegistrationCode) {
    return BnHwBase::onTransact(code, data, reply, flags, _hidl_cb);
  }
  // onRegistration exists only as a oneway call, so a two-way one is refused before anything is
  // read. The token is checked next, as it lies ahead of the arguments in the parcel.
  if (!(flags & IBinder::FLAG_ONEWAY)) return UNKNOWN_ERROR;
  if (!data.enforceInterface(IServiceNotification::descriptor)) return BAD_TYPE;
  const hidl_string* fqName = nullptr;
  const hidl_string* name = nullptr;
  bool preexisting = false;
  status_t rc = readNames(data, &fqName, &name);
  if (rc == OK) rc = data.readBool(&preexisting);
  if (rc != OK) return rc;
  {
    ScopedTrace trace("IServiceNotification", "onRegistration", "server");
    mImpl->onRegistration(*fqName, *name, preexisting).assertOk();
  }
  return Status::ok().writeToParcel(reply);
}

// --- IServiceManager ---

Return<void> IServiceManager::interfaceChain(interfaceChain_cb _hidl_cb) {
  return chainOf(descriptor, _hidl_cb);
}
Return<void> IServiceManager::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  _hidl_cb(descriptor);
  return Return<void>();
}
Return<void> IServiceManager::getHashChain(getHashChain_cb _hidl_cb) {
  return hashesOf(descriptor, _hidl_cb);
}

BpHwServiceManager::BpHwServiceManager(const sp<IBinder>& remote)
    : BpInterface<IServiceManager>(remote),
      HidlInstrumentor("android.hidl.manager@1.0", "IServiceManager") {}

Return<bool> BpHwServiceManager::add(const hidl_string& name, const sp<IBase>& service,
                                     const hidl_vec<hidl_string>& chain) {
  ScopedTrace trace("IServiceManager", "add", "client");
  Parcel reply;
  Status status;
  // Name, service, chain: the kAddCode case of the stub reads them in exactly this order.
  status_t rc = call(this, descriptor, kAddCode, 0, [&](Parcel* d) {
    status_t r = writeString(d, name);
    if (r == OK) r = writeInterface(d, service.get());
    return r == OK ? writeStrings(d, chain) : r;
  }, &reply, &status);
  return boolResult(rc, status, reply);
}

Return<sp<IBase>> BpHwServiceManager::get(const hidl_string& fqName, const hidl_string& name) {
  ScopedTrace trace("IServiceManager", "get", "client");
  Parcel reply;
  Status status;
  status_t rc = call(this, descriptor, kGetCode, 0,
                     [&](Parcel* d) { return writeNames(d, fqName, name); }, &reply, &status);
  if (rc != OK) return Status::fromStatusT(rc);
  if (!status.isOk()) return status;
  sp<IBinder> binder;
  // A null binder is a regular answer here, so the nullable read is needed: get then succeeds with
  // a null service. Errors come back as a failed Return, which lets a caller such as
  // getRemoteService recognise a timeout.
  rc = reply.readNullableStrongBinder(&binder);
  if (rc != OK) return Status::fromStatusT(rc);
  return baseFrom(binder);
}

Return<void> BpHwServiceManager::list(list_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  ScopedTrace trace("IServiceManager", "list", "client");
  Parcel reply;
  Status status;
  status_t rc = call(this, descriptor, kListCode, 0, nullptr, &reply, &status);
  if (rc != OK) return Status::fromStatusT(rc);
  if (!status.isOk()) return status;
  const hidl_vec<hidl_string>* names = nullptr;
  rc = readStrings(reply, &names);
  if (rc != OK) return Status::fromStatusT(rc);
  // The names are read out of reply, a local of this method, so the callback has to copy what it
  // wants to keep.
  _hidl_cb(*names);
  return Return<void>();
}

Return<bool> BpHwServiceManager::registerForNotifications(const hidl_string& fqName,
                                                          const hidl_string& name,
                                                          const sp<IServiceNotification>& callback) {
  ScopedTrace trace("IServiceManager", "registerForNotifications", "client");
  Parcel reply;
  Status status;
  // Writing the callback also makes it reachable: writeInterface finds or creates its binder and
  // starts the thread pool, so onRegistration can arrive while the caller blocks in Waiter::wait.
  status_t rc = call(this, descriptor, kRegisterForNotificationsCode, 0, [&](Parcel* d) {
    status_t r = writeNames(d, fqName, name);
    return r == OK ? writeInterface(d, callback.get()) : r;
  }, &reply, &status);
  return boolResult(rc, status, reply);
}

Return<bool> BpHwServiceManager::unregisterForNotifications(
    const hidl_string& fqName, const hidl_string& name, const sp<IServiceNotification>& callback) {
  ScopedTrace trace("IServiceManager", "unregisterForNotifications", "client");
  Parcel reply;
  Status status;
  status_t rc = call(this, descriptor, kUnregisterForNotificationsCode, 0, [&](Parcel* d) {
    status_t r = writeNames(d, fqName, name);
    return r == OK ? writeInterface(d, callback.get()) : r;
  }, &reply, &status);
  return boolResult(rc, status, reply);
}

Return<void> BpHwServiceManager::interfaceChain(interfaceChain_cb _hidl_cb) {
  return BpHwBase::_hidl_interfaceChain(this, this, _hidl_cb);
}
Return<void> BpHwServiceManager::ping() { return BpHwBase::_hidl_ping(this, this); }

BnHwServiceManager::BnHwServiceManager(const sp<IServiceManager>& impl)
    : BnHwBase(impl, "android.hidl.manager@1.0", "IServiceManager"), mImpl(impl) {}

status_t BnHwServiceManager::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                        uint32_t flags, TransactCallback _hidl_cb) {
  // The check counts on the codes from kAddCode to kUnregisterForNotificationsCode being
  // consecutive. A new method in this range needs its own case below, or it would be run as
  // unregisterForNotifications.
  if (code < IServiceManager::kAddCode || code > IServiceManager::kUnregisterForNotificationsCode) {
    return BnHwBase::onTransact(code, data, reply, flags, _hidl_cb);
  }
  if (flags & IBinder::FLAG_ONEWAY) return UNKNOWN_ERROR;
  if (!data.enforceInterface(IServiceManager::descriptor)) return BAD_TYPE;
  switch (code) {
    case IServiceManager::kAddCode: {
      const hidl_string* name = nullptr;
      const hidl_vec<hidl_string>* chain = nullptr;
      sp<IBinder> binder;
      status_t rc = readString(data, &name);
      if (rc == OK) rc = data.readNullableStrongBinder(&binder);
      if (rc == OK) rc = readStrings(data, &chain);
      if (rc != OK) return rc;
      ScopedTrace trace("IServiceManager", "add", "server");
      bool added = mImpl->add(*name, baseFrom(binder), *chain);
      return replyBool(reply, _hidl_cb, added);
    }
    case IServiceManager::kGetCode: {
      const hidl_string* fqName = nullptr;
      const hidl_string* name = nullptr;
      status_t rc = readNames(data, &fqName, &name);
      if (rc != OK) return rc;
      ScopedTrace trace("IServiceManager", "get", "server");
      sp<IBase> service = mImpl->get(*fqName, *name);
      rc = Status::ok().writeToParcel(reply);
      if (rc == OK) rc = writeInterface(reply, service.get());
      if (rc == OK) _hidl_cb(*reply);
      return rc;
    }
    case IServiceManager::kListCode: {
      ScopedTrace trace("IServiceManager", "list", "server");
      // Set inside the callback and returned after it, which works because list calls back before
      // it returns. The reply is written there too, as the names are promised only for the length
      // of the callback.
      status_t rc = OK;
      mImpl->list([&](const hidl_vec<hidl_string>& names) {
             rc = Status::ok().writeToParcel(reply);
             if (rc == OK) rc = writeStrings(reply, names);
             if (rc == OK) _hidl_cb(*reply);
           }).assertOk();
      return rc;
    }
    // Only registering and unregistering are left here, as the range check above has turned other
    // codes away; both carry the same arguments and answer with a bool.
    default: {
      const hidl_string* fqName = nullptr;
      const hidl_string* name = nullptr;
      sp<IBinder> binder;
      status_t rc = readNames(data, &fqName, &name);
      if (rc == OK) rc = data.readNullableStrongBinder(&binder);
      if (rc != OK) return rc;
      sp<IServiceNotification> callback = notificationFrom(binder);
      bool done = code == IServiceManager::kRegisterForNotificationsCode
                      ? mImpl->registerForNotifications(*fqName, *name, callback)
                      : mImpl->unregisterForNotifications(*fqName, *name, callback);
      return replyBool(reply, _hidl_cb, done);
    }
  }
}

namespace {
// The stub factories, so local implementations can be sent.
struct Register {
  // Runs during static initialisation, so that a stub for a local implementation can later be
  // found by its descriptor. The pointer given to a factory must have been made from exactly that
  // interface type, because a cast from void* adjusts nothing.
  Register() {
    namespace d = ::android::hardware::details;
    d::getBnConstructorMap().set(IServiceManager::descriptor, [](void* impl) -> sp<IBinder> {
      return new BnHwServiceManager(static_cast<IServiceManager*>(impl));
    });
    d::getBnConstructorMap().set(IServiceNotification::descriptor, [](void* impl) -> sp<IBinder> {
      return new BnHwServiceNotification(static_cast<IServiceNotification*>(impl));
    });
  }
} g_register;
}  // namespace

}  // namespace V1_0
}  // namespace manager
}  // namespace hidl
}  // namespace android
