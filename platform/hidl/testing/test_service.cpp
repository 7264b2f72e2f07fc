/*
 * Carries ITestService calls between a caller and an implementation, across processes or within
 * one. Across processes, BpHwTestService packs the arguments into a Parcel and BnHwTestService
 * finds the call's code in kMethods, unpacks them, runs the implementation and writes the reply.
 * Within a process, BsTestService forwards calls directly, except that notify goes through a queue
 * to keep its oneway behaviour. TestService is the implementation at the end of either path and
 * records what it receives. The static g_register supplies the factories for the stub and the
 * wrapper, so it must exist before either is asked for by descriptor.
 */
#include "platform/hidl/testing/test_service.h"

#include <android/log.h>

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/ServiceManagement.h>
#include <hidl/Static.h>
#include <hwbinder/ProcessState.h>

namespace platform {
namespace hidl {
namespace test {
namespace V1_0 {

using ::android::BAD_TYPE;
using ::android::OK;
using ::android::UNKNOWN_ERROR;
using ::android::hardware::hidl_array;
using ::android::hardware::hidl_vec;
using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hardware::Status;
using ::android::hardware::details::ScopedTrace;
using ::android::hidl::base::V1_0::BpHwBase;
using ::android::hidl::base::V1_0::standInDigest;

// One string serves as the token that call() writes and onTransact checks, the name for lookup and
// registration, and the key of the factories in Register. Both processes must agree on it.
const char* ITestService::descriptor = "platform.hidl.test@1.0::ITestService";

namespace {

// Returned before an empty callback could be invoked, so the caller gets a failed Return and no
// call is made.
Status nullCallback() {
  return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "Null synchronous callback passed.");
}

// Writes the string in two steps: the hidl_string object as a buffer, then its characters as a
// child of that buffer. The 0 is the offset of the string in its parent, which here is the string
// itself. readString must mirror both steps.
status_t writeString(Parcel* p, const hidl_string& s) {
  size_t h;
  status_t rc = p->writeBuffer(&s, sizeof(s), &h);
  return rc == OK ? writeEmbeddedToParcel(s, p, h, 0) : rc;
}

// Makes no copy: *out points to the memory that readBuffer hands out, so it may be used only while
// the parcel lives. It is set before the characters are checked, so callers must look at the
// result first.
status_t readString(const Parcel& p, const hidl_string** out) {
  size_t h;
  const void* raw;
  status_t rc = p.readBuffer(sizeof(hidl_string), &h, &raw);
  if (rc != OK) return rc;
  *out = static_cast<const hidl_string*>(raw);
  return readEmbeddedFromParcel(**out, p, h, 0);
}

// Request, transaction and reply status of one call of the proxy.
status_t call(IInterface* self, uint32_t code, uint32_t flags,
              const std::function<status_t(Parcel*)>& write, Parcel* reply, Status* status) {
  // The token goes first because onTransact checks it before the arguments are read. A step runs
  // only while rc is OK, so the first error is the one returned. Transport errors come back in rc
  // and the server's exceptions in *status, which is why the two-way callers test both.
  Parcel data;
  status_t rc = data.writeInterfaceToken(ITestService::descriptor);
  if (rc == OK && write) rc = write(&data);
  if (rc == OK) rc = IInterface::asBinder(self)->transact(code, data, reply, flags);
  // A oneway call has no reply to read, so *status keeps the value the caller gave it.
  if (rc == OK && !(flags & IBinder::FLAG_ONEWAY)) rc = status->readFromParcel(*reply);
  return rc;
}

}  // namespace

Return<void> ITestService::interfaceChain(interfaceChain_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  // The most derived interface comes first and IBase last; getHashChain lists its digests in the
  // same order, so the two lists can be matched by index.
  _hidl_cb(hidl_vec<hidl_string>{descriptor, IBase::descriptor});
  return Return<void>();
}

Return<void> ITestService::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  _hidl_cb(descriptor);
  return Return<void>();
}

Return<void> ITestService::getHashChain(getHashChain_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  _hidl_cb(hidl_vec<hidl_array<uint8_t, 32>>{standInDigest(descriptor), standInDigest(IBase::descriptor)});
  return Return<void>();
}

Return<sp<ITestService>> ITestService::castFrom(const sp<IBase>& parent, bool emitError) {
  return ::android::hardware::details::castInterface<ITestService, IBase, BpHwTestService>(
      parent, descriptor, emitError);
}

namespace {
// Shared by getService (retry true) and tryGetService (retry false). A remote service gets a new
// proxy around its binder; a local object goes through castFrom instead, and with emitError false.
sp<ITestService> getServiceInternal(const std::string& name, bool retry, bool getStub) {
  sp<IBase> base = ::android::hardware::details::getRawServiceInternal(ITestService::descriptor,
                                                                       name, retry, getStub);
  if (base == nullptr) return nullptr;
  if (base->isRemote()) {
    return new BpHwTestService(::android::hardware::getOrCreateCachedBinder(base.get()));
  }
  return ITestService::castFrom(base, false);
}
}  // namespace

sp<ITestService> ITestService::getService(const std::string& name, bool getStub) {
  return getServiceInternal(name, true, getStub);
}

sp<ITestService> ITestService::tryGetService(const std::string& name, bool getStub) {
  return getServiceInternal(name, false, getStub);
}

status_t ITestService::registerAsService(const std::string& name) {
  return ::android::hardware::details::registerAsServiceInternal(this, name);
}

bool ITestService::registerForNotifications(
    const std::string& name,
    const sp<::android::hidl::manager::V1_0::IServiceNotification>& notification) {
  auto manager = ::android::hardware::defaultServiceManager();
  if (manager == nullptr) return false;
  // A failed call to the manager counts as false, the same answer as when there is no manager.
  return manager->registerForNotifications(descriptor, name, notification).withDefault(false);
}

// Proxy.

BpHwTestService::BpHwTestService(const sp<IBinder>& remote)
    : BpInterface<ITestService>(remote), HidlInstrumentor("platform.hidl.test@1.0", "ITestService") {}

Return<void> BpHwTestService::echo(const hidl_string& text, echo_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  ScopedTrace trace("ITestService", "echo", "client");
  Parcel reply;
  Status status;
  status_t rc = call(this, kEchoCode, 0, [&](Parcel* d) { return writeString(d, text); }, &reply, &status);
  if (rc != OK) return Status::fromStatusT(rc);
  if (!status.isOk()) return status;
  const hidl_string* out = nullptr;
  uint32_t length = 0;
  rc = readString(reply, &out);
  if (rc == OK) rc = reply.readUint32(&length);
  if (rc != OK) return Status::fromStatusT(rc);
  // out points into reply, which is destroyed when this method returns, so a callback that needs
  // the text later must copy it.
  _hidl_cb(*out, length);
  return Return<void>();
}

Return<uint32_t> BpHwTestService::add(uint32_t a, uint32_t b) {
  ScopedTrace trace("ITestService", "add", "client");
  Parcel reply;
  Status status;
  status_t rc = call(this, kAddCode, 0, [&](Parcel* d) {
    // The order is part of the protocol: a, then b, as the stub reads them. For add(20, 22) the
    // parcel holds the token, 20 and 22.
    status_t r = d->writeUint32(a);
    return r == OK ? d->writeUint32(b) : r;
  }, &reply, &status);
  if (rc != OK) return Status::fromStatusT(rc);
  if (!status.isOk()) return status;
  uint32_t sum = 0;
  rc = reply.readUint32(&sum);
  return rc == OK ? Return<uint32_t>(sum) : Return<uint32_t>(Status::fromStatusT(rc));
}

Return<void> BpHwTestService::notify(uint32_t value) {
  ScopedTrace trace("ITestService", "notify", "client");
  Parcel reply;
  Status status;
  status_t rc = call(this, kNotifyCode, IBinder::FLAG_ONEWAY,
                     [&](Parcel* d) { return d->writeUint32(value); }, &reply, &status);
  // OK means that the transaction was sent, not that the server has run the call; a failure over
  // there is not seen here.
  return rc == OK ? Return<void>() : Return<void>(Status::fromStatusT(rc));
}

Return<uint32_t> BpHwTestService::callPeer(const sp<ITestService>& peer) {
  ScopedTrace trace("ITestService", "callPeer", "client");
  Parcel reply;
  Status status;
  status_t rc = call(this, kCallPeerCode, 0, [&](Parcel* d) -> status_t {
    // Stays null for a null peer, which is a valid argument: the stub reads it back with
    // readNullableStrongBinder.
    sp<IBinder> binder;
    if (peer != nullptr) {
      binder = ::android::hardware::getOrCreateCachedBinder(peer.get());
      if (binder == nullptr) return UNKNOWN_ERROR;
    }
    // The thread pool is started while the request is still being written, before transact. The
    // server may call the peer back before it answers, as TestService::callPeer does, and this
    // thread is then blocked waiting for the reply, so another one has to serve that call.
    status_t r = d->writeStrongBinder(binder);
    ::android::hardware::ProcessState::self()->startThreadPool();
    return r;
  }, &reply, &status);
  if (rc != OK) return Status::fromStatusT(rc);
  if (!status.isOk()) return status;
  uint32_t value = 0;
  rc = reply.readUint32(&value);
  return rc == OK ? Return<uint32_t>(value) : Return<uint32_t>(Status::fromStatusT(rc));
}

// The IBase methods reuse BpHwBase's static helpers. this is passed twice because it plays two
// parts: the interface whose binder is called and the instrumentor of the call.
Return<void> BpHwTestService::interfaceChain(interfaceChain_cb _hidl_cb) {
  return BpHwBase::_hidl_interfaceChain(this, this, _hidl_cb);
}
Return<void> BpHwTestService::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
  return BpHwBase::_hidl_interfaceDescriptor(this, this, _hidl_cb);
}
Return<void> BpHwTestService::getHashChain(getHashChain_cb _hidl_cb) {
  return BpHwBase::_hidl_getHashChain(this, this, _hidl_cb);
}
Return<void> BpHwTestService::ping() { return BpHwBase::_hidl_ping(this, this); }
Return<void> BpHwTestService::getDebugInfo(getDebugInfo_cb _hidl_cb) {
  return BpHwBase::_hidl_getDebugInfo(this, this, _hidl_cb);
}

Return<bool> BpHwTestService::linkToDeath(
    const sp<::android::hardware::hidl_death_recipient>& recipient, uint64_t cookie) {
  ::android::hardware::ProcessState::self()->startThreadPool();
  // The binder keeps only a weak reference to a death recipient, so the list mDeathRecipients is
  // what keeps this wrapper alive until it is unlinked.
  sp<::android::hardware::hidl_binder_death_recipient> binderRecipient =
      new ::android::hardware::hidl_binder_death_recipient(recipient, cookie, this);
  // Held over both the link and the push_back, so that unlinkToDeath on another thread cannot run
  // between them and miss the new entry.
  std::lock_guard<std::mutex> lock(mDeathLock);
  if (remote()->linkToDeath(binderRecipient, nullptr, 0) != OK) return false;
  mDeathRecipients.push_back(binderRecipient);
  return true;
}

Return<bool> BpHwTestService::unlinkToDeath(
    const sp<::android::hardware::hidl_death_recipient>& recipient) {
  std::lock_guard<std::mutex> lock(mDeathLock);
  // Searches from the newest entry, so a recipient linked twice loses its latest link first and
  // needs a second call for the other.
  for (auto it = mDeathRecipients.rbegin(); it != mDeathRecipients.rend(); ++it) {
    if ((*it)->getRecipient() == recipient) {
      status_t rc = remote()->unlinkToDeath(*it);
      // erase needs a forward iterator, and base() of a reverse one points one element further on.
      // With three entries and a match on the last, it.base() is end() while std::next(it).base()
      // is index 2, the match itself. The entry goes even when the binder reports an error.
      mDeathRecipients.erase(std::next(it).base());
      return rc == OK;
    }
  }
  return false;
}

// Stub.

BnHwTestService::BnHwTestService(const sp<ITestService>& impl)
    : BnHwBase(impl, "platform.hidl.test@1.0", "ITestService"), mImpl(impl) {}

namespace {

// One row of the stub's dispatch table. oneway must equal the flag the proxy sends for that code,
// and serve reads the arguments in the order the proxy wrote them.
struct Method {
  uint32_t code;
  bool oneway;
  status_t (*serve)(ITestService* impl, const Parcel& data, Parcel* reply,
                    const IBinder::TransactCallback& handOn);
};

const Method kMethods[] = {
    {ITestService::kEchoCode, false,
     [](ITestService* impl, const Parcel& data, Parcel* reply, const IBinder::TransactCallback& handOn) -> status_t {
       const hidl_string* text = nullptr;
       status_t rc = readString(data, &text);
       if (rc != OK) return rc;
       ScopedTrace trace("ITestService", "echo", "server");
       // The implementation must call back exactly once: a second call would write a second answer
       // into the same reply, and none would leave the client without one. Both cases end the
       // process.
       bool called = false;
       status_t err = OK;
       impl->echo(*text, [&](const hidl_string& out, uint32_t length) {
             if (called) {
               __android_log_assert("_hidl_callbackCalled", "platform.hidl.test@1.0::TestService",
                                    "echo: _hidl_cb called a second time, but must be called once.");
             }
             called = true;
             // The status precedes the results because call() reads it from the reply before the
             // proxy reads anything else.
             Status::ok().writeToParcel(reply);
             err = writeString(reply, out);
             err = reply->writeUint32(length);
             trace.end();
             // Hands the reply on from inside the callback, so the client need not wait for the
             // rest of the implementation's echo. The trace ends first and so leaves this step
             // out.
             handOn(*reply);
           }).assertOk();
       if (!called) {
         __android_log_assert("_hidl_callbackCalled", "platform.hidl.test@1.0::TestService",
                              "echo: _hidl_cb not called, but must be called once.");
       }
       return err;
     }},
    {ITestService::kAddCode, false,
     [](ITestService* impl, const Parcel& data, Parcel* reply, const IBinder::TransactCallback& handOn) -> status_t {
       uint32_t a, b;
       status_t rc = data.readUint32(&a);
       if (rc == OK) rc = data.readUint32(&b);
       if (rc != OK) return rc;
       ScopedTrace trace("ITestService", "add", "server");
       uint32_t sum = impl->add(a, b);
       Status::ok().writeToParcel(reply);
       rc = reply->writeUint32(sum);
       trace.end();
       handOn(*reply);
       return rc;
     }},
    {ITestService::kNotifyCode, true,
     [](ITestService* impl, const Parcel& data, Parcel* reply, const IBinder::TransactCallback&) -> status_t {
       uint32_t value;
       status_t rc = data.readUint32(&value);
       if (rc != OK) return rc;
       {
         ScopedTrace trace("ITestService", "notify", "server");
         impl->notify(value).assertOk();
       }
       // handOn is left unnamed and unused in this row, since a oneway caller does not wait for a
       // reply.
       Status::ok().writeToParcel(reply);
       return OK;
     }},
    {ITestService::kCallPeerCode, false,
     [](ITestService* impl, const Parcel& data, Parcel* reply, const IBinder::TransactCallback& handOn) -> status_t {
       sp<IBinder> binder;
       status_t rc = data.readNullableStrongBinder(&binder);
       if (rc != OK) return rc;
       // A null binder gives a null peer, a binder of this process gives the object behind its
       // stub, and a foreign one gives a new proxy. TestService::callPeer records that difference
       // in peerWasRemote.
       sp<ITestService> peer =
           ::android::hardware::fromBinder<ITestService, BpHwTestService, BnHwTestService>(binder);
       ScopedTrace trace("ITestService", "callPeer", "server");
       uint32_t value = impl->callPeer(peer);
       Status::ok().writeToParcel(reply);
       rc = reply->writeUint32(value);
       trace.end();
       handOn(*reply);
       return rc;
     }},
};

}  // namespace

status_t BnHwTestService::onTransact(uint32_t code, const Parcel& data, Parcel* reply,
                                     uint32_t flags, TransactCallback _hidl_cb) {
  for (const Method& m : kMethods) {
    if (m.code != code) continue;
    // Refuses a mismatch before reading anything, for example echo sent as oneway, whose answer
    // would have nowhere to go, or notify sent as a two-way call.
    if (bool(flags & IBinder::FLAG_ONEWAY) != m.oneway) return UNKNOWN_ERROR;
    if (!data.enforceInterface(ITestService::descriptor)) return BAD_TYPE;
    status_t rc = m.serve(mImpl.get(), data, reply, _hidl_cb);
    // A null where none is allowed becomes an exception inside the reply, so the client finds it
    // in its Status and not as a failed transaction.
    if (rc == ::android::UNEXPECTED_NULL) {
      return Status::fromExceptionCode(Status::EX_NULL_POINTER).writeToParcel(reply);
    }
    return rc;
  }
  // Codes outside the table belong to the methods inherited from IBase, such as ping and
  // interfaceChain.
  return BnHwBase::onTransact(code, data, reply, flags, _hidl_cb);
}

// Passthrough wrapper.

BsTestService::BsTestService(const sp<ITestService>& impl)
    : HidlInstrumentor("platform.hidl.test@1.0", "ITestService"), mImpl(impl) {
  // The number is the queue's limit; notify reports a failed transaction when a push is refused.
  mOnewayQueue.start(3000);
}

Return<void> BsTestService::echo(const hidl_string& text, echo_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  ScopedTrace trace("ITestService", "echo", "passthrough");
  return mImpl->echo(text, [&](const hidl_string& out, uint32_t length) {
    // Ends the trace before the caller's callback, so that time spent there is not counted as part
    // of echo.
    trace.end();
    _hidl_cb(out, length);
  });
}

Return<uint32_t> BsTestService::add(uint32_t a, uint32_t b) {
  ScopedTrace trace("ITestService", "add", "passthrough");
  return mImpl->add(a, b);
}

Return<void> BsTestService::notify(uint32_t value) {
  // Shared because the queued task may run after this method has returned; a trace on the stack
  // would be gone by then.
  auto trace = std::make_shared<ScopedTrace>("ITestService", "notify", "passthrough");
  // The task captures this strong reference and not the wrapper, so the implementation stays alive
  // until the task has run.
  sp<ITestService> impl = mImpl;
  if (!mOnewayQueue.push([impl, value, trace] {
        impl->notify(value);
        trace->end();
      })) {
    return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED,
                                     "Passthrough oneway function queue exceeds maximum size.");
  }
  return Return<void>();
}

Return<uint32_t> BsTestService::callPeer(const sp<ITestService>& peer) {
  ScopedTrace trace("ITestService", "callPeer", "passthrough");
  sp<ITestService> passed = peer;
  // A local peer is wrapped so that calls back to it also take the passthrough path, with notify
  // queued. A null or remote peer is passed on unchanged.
  if (peer != nullptr && !peer->isRemote()) {
    sp<IBase> wrapped = ::android::hardware::details::wrapPassthroughInternal(peer);
    if (wrapped == nullptr) {
      return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED, "Cannot wrap passthrough interface.");
    }
    // The downcast relies on the factory in Register, which builds a BsTestService for this
    // descriptor.
    passed = static_cast<ITestService*>(wrapped.get());
  }
  return mImpl->callPeer(passed);
}

Return<void> BsTestService::ping() {
  ScopedTrace trace("ITestService", "ping", "passthrough");
  return mImpl->ping();
}

// The recording implementation.

Return<void> TestService::echo(const hidl_string& text, echo_cb _hidl_cb) {
  // The second value is the length in bytes: "abc" is answered with "abc" and 3.
  _hidl_cb(text, static_cast<uint32_t>(text.size()));
  return Return<void>();
}

Return<void> TestService::notify(uint32_t value) {
  // Calls may arrive on several pool threads while a test reads the list, so notified() takes the
  // same lock and returns a copy.
  std::lock_guard<std::mutex> l(mLock);
  mNotified.push_back(value);
  return Return<void>();
}

Return<uint32_t> TestService::callPeer(const sp<ITestService>& peer) {
  // Both flags describe the latest peer only and are set before the peer is called.
  peerWasNull = peer == nullptr;
  peerWasRemote = peer != nullptr && peer->isRemote();
  // A working peer gives 20 + 22 = 42, so 0 tells a null peer from an answer.
  return peer == nullptr ? 0u : static_cast<uint32_t>(peer->add(20, 22));
}

std::vector<uint32_t> TestService::notified() const {
  std::lock_guard<std::mutex> l(mLock);
  return mNotified;
}

namespace {
// The factories of the interface, as a package library registers them.
struct Register {
  // Runs during static initialisation, so the factories are in place before main starts.
  Register() {
    namespace d = ::android::hardware::details;
    // The void pointer is cast without a check of its type, so the descriptor used as the key is
    // what vouches for the object being an ITestService.
    d::getBnConstructorMap().set(ITestService::descriptor, [](void* impl) -> sp<IBinder> {
      return new BnHwTestService(static_cast<ITestService*>(impl));
    });
    d::getBsConstructorMap().set(ITestService::descriptor, [](void* impl) -> sp<IBase> {
      return new BsTestService(static_cast<ITestService*>(impl));
    });
  }
  // Takes the factories out again at exit or when the library is unloaded, so that the maps do not
  // keep functions whose code is gone.
  ~Register() {
    namespace d = ::android::hardware::details;
    d::getBnConstructorMap().erase(ITestService::descriptor);
    d::getBsConstructorMap().erase(ITestService::descriptor);
  }
} g_register;
}  // namespace

}  // namespace V1_0
}  // namespace test
}  // namespace hidl
}  // namespace platform
