/*
 * Turns the base operations into transactions on the client side and adapts death notices to HIDL
 * recipients. Each member method forwards to a static counterpart that takes the proxy as an
 * argument, and this in turn calls send(), which writes the token and arguments, transacts, and
 * reads the status and then the results. Result callbacks run while the reply parcel still exists,
 * because what they receive points into it. Death links are kept in a list under a mutex, so that
 * an unlink can find the binder-level recipient made for a HIDL one.
 */
#include <android/hidl/base/1.0/BpHwBase.h>

#include <hwbinder/ProcessState.h>
#include "platform/hidl/src/base_marshal.h"

namespace android {
namespace hardware {

hidl_binder_death_recipient::hidl_binder_death_recipient(
    const sp<hidl_death_recipient>& recipient, uint64_t cookie,
    const sp<::android::hidl::base::V1_0::IBase>& base)
    : mRecipient(recipient), mCookie(cookie), mBase(base) {}

void hidl_binder_death_recipient::binderDied(const wp<IBinder>&) {
  // Only a weak reference to the recipient is kept, so a client that has dropped it gets no
  // notice.
  sp<hidl_death_recipient> recipient = mRecipient.promote();
  if (recipient != nullptr) recipient->serviceDied(mCookie, mBase);
}

}  // namespace hardware

namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::IBinder;
using ::android::hardware::IInterface;
using ::android::hardware::Parcel;
using ::android::hardware::Status;
using ::android::hardware::details::HidlInstrumentor;
using ::android::hardware::details::ScopedTrace;

namespace {

// Shared by the operations that return results through a callback; they refuse an empty one before
// anything is sent.
Status nullCallback() {
  return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "Null synchronous callback passed.");
}

// One base transaction: token and arguments, the call, the reply's status,
// then the results (read whole before the callback sees them). Any status_t
// on the way becomes the call's status; an exception reply comes back as it
// is.
Return<void> send(IInterface* self, const char* method, uint32_t code, uint32_t flags,
                  const std::function<status_t(Parcel*)>& writeArgs,
                  const std::function<status_t(const Parcel&)>& readResults) {
  ScopedTrace trace("IBase", method, "client");
  Parcel data, reply;
  // The token is that of IBase even when the proxy belongs to a derived interface, since the
  // server checks base operations against their own token.
  status_t rc = data.writeInterfaceToken(IBase::descriptor);
  // An empty writeArgs marks an operation without arguments, for which the token is the whole
  // request.
  if (rc == OK && writeArgs) rc = writeArgs(&data);
  if (rc == OK) rc = IInterface::asBinder(self)->transact(code, data, &reply, flags);
  if (rc != OK) return Status::fromStatusT(rc);
  // Nothing is read from the reply of a oneway call; success means only that the transaction was
  // accepted, not that the implementation has run.
  if (flags & IBinder::FLAG_ONEWAY) return Return<void>();
  Status status;
  rc = status.readFromParcel(reply);
  if (rc != OK) return Status::fromStatusT(rc);
  // With an exception no results follow the status, so reading on would fail and hide the real
  // cause.
  if (!status.isOk()) return status;
  if (readResults) rc = readResults(reply);
  // A reply with damaged results is reported as a failure even though the server said ok.
  return rc == OK ? Return<void>() : Return<void>(Status::fromStatusT(rc));
}

}  // namespace

BpHwBase::BpHwBase(const sp<IBinder>& _hidl_impl)
    : BpInterface<IBase>(_hidl_impl), HidlInstrumentor("android.hidl.base@1.0", "IBase") {}

Return<void> BpHwBase::_hidl_interfaceChain(IInterface* _hidl_this, HidlInstrumentor*,
                                            interfaceChain_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  return send(_hidl_this, "interfaceChain", kInterfaceChainCode, 0, nullptr,
              [&](const Parcel& reply) {
                const hidl_vec<hidl_string>* chain = nullptr;
                status_t rc = marshal::readStrings(reply, &chain);
                // chain points into the reply parcel inside send(), so a caller that needs the
                // strings later must copy them during the callback.
                if (rc == OK) _hidl_cb(*chain);
                return rc;
              });
}

Return<void> BpHwBase::_hidl_debug(IInterface* _hidl_this, HidlInstrumentor*, const hidl_handle& fd,
                                   const hidl_vec<hidl_string>& options) {
  // Descriptors cannot travel on this host: refused before anything is sent.
  if (fd.fdCount() != 0) return Status::fromStatusT(BAD_VALUE);
  return send(_hidl_this, "debug", kDebugCode, 0,
              [&](Parcel* data) {
                // The handle goes first, as the server's handler reads it. Past the check above it
                // can only be null or empty, so it travels as the count 0.
                status_t rc = marshal::writeHandle(data, fd);
                return rc == OK ? marshal::writeStrings(data, options) : rc;
              },
              nullptr);
}

Return<void> BpHwBase::_hidl_interfaceDescriptor(IInterface* _hidl_this, HidlInstrumentor*,
                                                 interfaceDescriptor_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  return send(_hidl_this, "interfaceDescriptor", kInterfaceDescriptorCode, 0, nullptr,
              [&](const Parcel& reply) {
                const hidl_string* d = nullptr;
                status_t rc = marshal::readString(reply, &d);
                // Reached only after the characters have been read too, so the callback does not
                // see a half-read string.
                if (rc == OK) _hidl_cb(*d);
                return rc;
              });
}

Return<void> BpHwBase::_hidl_getHashChain(IInterface* _hidl_this, HidlInstrumentor*,
                                          getHashChain_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  return send(_hidl_this, "getHashChain", kGetHashChainCode, 0, nullptr,
              [&](const Parcel& reply) {
                const hidl_vec<hidl_array<uint8_t, 32>>* chain = nullptr;
                status_t rc = marshal::readHashes(reply, &chain);
                if (rc == OK) _hidl_cb(*chain);
                return rc;
              });
}

Return<void> BpHwBase::_hidl_setHALInstrumentation(IInterface* _hidl_this, HidlInstrumentor*) {
  // Sent oneway, which the server's table requires for this operation; a two-way call would come
  // back as an error.
  return send(_hidl_this, "setHALInstrumentation", kSetHALInstrumentationCode,
              IBinder::FLAG_ONEWAY, nullptr, nullptr);
}

Return<void> BpHwBase::_hidl_ping(IInterface* _hidl_this, HidlInstrumentor*) {
  // No arguments and no results: the status alone tells whether the other side answers.
  return send(_hidl_this, "ping", kPingCode, 0, nullptr, nullptr);
}

Return<void> BpHwBase::_hidl_getDebugInfo(IInterface* _hidl_this, HidlInstrumentor*,
                                          getDebugInfo_cb _hidl_cb) {
  if (!_hidl_cb) return nullCallback();
  return send(_hidl_this, "getDebugInfo", kGetDebugInfoCode, 0, nullptr,
              [&](const Parcel& reply) {
                const void* raw = nullptr;
                size_t h;
                // readBuffer is given the expected size, so the cast below rests on a buffer of
                // exactly one DebugInfo.
                status_t rc = reply.readBuffer(sizeof(DebugInfo), &h, &raw);
                if (rc == OK) _hidl_cb(*static_cast<const DebugInfo*>(raw));
                return rc;
              });
}

Return<void> BpHwBase::_hidl_notifySyspropsChanged(IInterface* _hidl_this, HidlInstrumentor*) {
  return send(_hidl_this, "notifySyspropsChanged", kNotifySyspropsChangedCode,
              IBinder::FLAG_ONEWAY, nullptr, nullptr);
}

Return<void> BpHwBase::interfaceChain(interfaceChain_cb _hidl_cb) {
  // The proxy is passed twice, once as the interface to call through and once as the instrumentor,
  // because the static method has no object of its own.
  return _hidl_interfaceChain(this, this, _hidl_cb);
}
Return<void> BpHwBase::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
  return _hidl_debug(this, this, fd, options);
}
Return<void> BpHwBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
  return _hidl_interfaceDescriptor(this, this, _hidl_cb);
}
Return<void> BpHwBase::getHashChain(getHashChain_cb _hidl_cb) {
  return _hidl_getHashChain(this, this, _hidl_cb);
}
Return<void> BpHwBase::setHALInstrumentation() { return _hidl_setHALInstrumentation(this, this); }
Return<void> BpHwBase::ping() { return _hidl_ping(this, this); }
Return<void> BpHwBase::getDebugInfo(getDebugInfo_cb _hidl_cb) {
  return _hidl_getDebugInfo(this, this, _hidl_cb);
}
Return<void> BpHwBase::notifySyspropsChanged() { return _hidl_notifySyspropsChanged(this, this); }

// The thread pool is started first so that a process which only makes calls also has threads on
// which a death notice can arrive.
Return<bool> BpHwBase::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
  ::android::hardware::ProcessState::self()->startThreadPool();
  // The adapter carries the cookie itself, so the binder-level link is made with a null one.
  sp<::android::hardware::hidl_binder_death_recipient> binderRecipient =
      new ::android::hardware::hidl_binder_death_recipient(recipient, cookie, this);
  // Held over both linking and storing, so an unlink on another thread sees either no link or a
  // stored one.
  std::lock_guard<std::mutex> lock(_hidl_mMutex);
  // Joins the list only once linked, so a refused link leaves nothing behind.
  if (remote()->linkToDeath(binderRecipient, nullptr, 0) != OK) return false;
  _hidl_mDeathRecipients.push_back(binderRecipient);
  return true;
}

Return<bool> BpHwBase::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
  std::lock_guard<std::mutex> lock(_hidl_mMutex);
  // The search runs from the newest link back. A recipient linked with cookie 1 and then with
  // cookie 2 loses the link with 2 first, and needs a second call to lose the other.
  for (auto it = _hidl_mDeathRecipients.rbegin(); it != _hidl_mDeathRecipients.rend(); ++it) {
    if ((*it)->getRecipient() == recipient) {
      status_t rc = remote()->unlinkToDeath(*it);
      // A reverse iterator's base() lies one past its element, so one more step is needed to erase
      // the right one: in a list of three, the last element has base() 3, and std::next(it).base()
      // gives 2.
      _hidl_mDeathRecipients.erase(std::next(it).base());
      // The entry is gone from the list even when the remote side reports an error, for example
      // because the link no longer exists; the result only passes that on.
      return rc == OK;
    }
  }
  return false;
}

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
