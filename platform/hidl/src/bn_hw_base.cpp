/*
 * Answers the base operations on the server side. A transaction is matched by code, checked for
 * its oneway flag and interface token, and passed to the handler at the same index of a local
 * table. The handler reads the arguments, calls the implementation, or the stub itself for ping
 * and debug info, and writes the status and results into the reply. For two-way calls the reply is
 * handed on from inside the implementation's callback, while the results it refers to still exist.
 * The constructor and destructor tie the stub to process-wide maps keyed by the implementation's
 * address.
 */
#include <android/hidl/base/1.0/BnHwBase.h>

#include <android/log.h>

#include <iterator>

#include <hidl/HidlInternal.h>
#include <hidl/Static.h>
#include "platform/hidl/src/base_marshal.h"

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::IBinder;
using ::android::hardware::Parcel;
using ::android::hardware::Status;
using ::android::hardware::details::ScopedTrace;
namespace details = ::android::hardware::details;

namespace {

constexpr const char* kFatalTag = "android.hidl.base@1.0::Base";
using WriteResults = std::function<status_t(Parcel*)>;
using Respond = std::function<void(const WriteResults&)>;

// Runs one call of the implementation inside the server section with a
// result closure that must be called exactly once: it writes the ok status
// and the results, ends the section and hands the reply on. Returns the
// status of the last result write.
status_t serve(const char* method, Parcel* reply, const IBinder::TransactCallback& handOn,
               const std::function<Return<void>(const Respond&)>& call) {
  ScopedTrace trace("IBase", method, "server");
  // Captured by reference along with err, so the closure must not be kept after this function
  // returns.
  bool called = false;
  status_t err = OK;
  Respond respond = [&](const WriteResults& write) {
    // A second reply would be appended to one already handed on, so the process is aborted
    // instead.
    if (called) {
      __android_log_assert("_hidl_callbackCalled", kFatalTag,
                           "%s: _hidl_cb called a second time, but must be called once.", method);
    }
    called = true;
    // The status comes first because the client's send() reads it before any result.
    Status::ok().writeToParcel(reply);
    // An empty writer means that the call has no results, as with serveVoid.
    err = write ? write(reply) : OK;
    // Ended by hand so that the traced section leaves out the time spent handing on the reply.
    trace.end();
    handOn(*reply);
  };
  // The closure runs inside this call. A failed Return aborts the process, so an implementation
  // must report its own errors through its results.
  call(respond).assertOk();
  // Without an answer the client would have no reply to read, so this too is treated as a fatal
  // mistake of the implementation.
  if (!called) {
    __android_log_assert("_hidl_callbackCalled", kFatalTag,
                         "%s: _hidl_cb not called, but must be called once.", method);
  }
  return err;
}

// A call whose only result is its status.
status_t serveVoid(const char* method, Parcel* reply, const IBinder::TransactCallback& handOn,
                   const std::function<Return<void>()>& call) {
  return serve(method, reply, handOn, [&](const Respond& respond) {
    Return<void> ret = call();
    // On failure nothing is answered; the status goes back to serve, whose assertOk aborts before
    // the check for a missing callback.
    if (ret.isOk()) respond(nullptr);
    return ret;
  });
}

// A oneway call: no reply goes back.
status_t serveOneway(const char* method, Parcel* reply, const std::function<Return<void>()>& call) {
  {
    // The inner scope closes the trace section before the status is written.
    ScopedTrace trace("IBase", method, "server");
    call().assertOk();
  }
  // The status only fills the local reply parcel; handOn is not even a parameter here.
  Status::ok().writeToParcel(reply);
  return OK;
}

// The handler of each base operation, in the order of kBaseMethods.
struct BaseCode {
  // Repeats the code from kBaseMethods so that inMethodOrder can compare the two tables.
  uint32_t code;
  status_t (*handle)(BnHwBase* stub, const Parcel& data, Parcel* reply,
                     const IBinder::TransactCallback& handOn);
};

constexpr BaseCode kBaseCodes[] = {
    {kInterfaceChainCode,
     [](BnHwBase* stub, const Parcel&, Parcel* reply, const IBinder::TransactCallback& handOn) {
       return serve("interfaceChain", reply, handOn, [&](const Respond& respond) {
         return stub->getImpl()->interfaceChain([&](const hidl_vec<hidl_string>& chain) {
           // The writer runs at once, inside the implementation's callback, so chain needs to live
           // no longer than that callback.
           respond([&](Parcel* r) { return marshal::writeStrings(r, chain); });
         });
       });
     }},
    {kDebugCode,
     [](BnHwBase* stub, const Parcel& data, Parcel* reply, const IBinder::TransactCallback& handOn) {
       hidl_handle fd;
       const hidl_vec<hidl_string>* options = nullptr;
       // The handle is read before the strings, matching the order in which _hidl_debug writes
       // them.
       status_t rc = marshal::readHandle(data, &fd);
       if (rc == OK) rc = marshal::readStrings(data, &options);
       // Unreadable arguments end the call before the implementation runs and before a reply is
       // handed on.
       if (rc != OK) return rc;
       // options points into data, which outlives this synchronous call.
       return serveVoid("debug", reply, handOn, [&] { return stub->getImpl()->debug(fd, *options); });
     }},
    {kInterfaceDescriptorCode,
     [](BnHwBase* stub, const Parcel&, Parcel* reply, const IBinder::TransactCallback& handOn) {
       return serve("interfaceDescriptor", reply, handOn, [&](const Respond& respond) {
         return stub->getImpl()->interfaceDescriptor([&](const hidl_string& d) {
           respond([&](Parcel* r) { return marshal::writeString(r, d); });
         });
       });
     }},
    {kGetHashChainCode,
     [](BnHwBase* stub, const Parcel&, Parcel* reply, const IBinder::TransactCallback& handOn) {
       return serve("getHashChain", reply, handOn, [&](const Respond& respond) {
         return stub->getImpl()->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& chain) {
           respond([&](Parcel* r) { return marshal::writeHashes(r, chain); });
         });
       });
     }},
    {kSetHALInstrumentationCode,
     [](BnHwBase* stub, const Parcel&, Parcel* reply, const IBinder::TransactCallback&) {
       return serveOneway("setHALInstrumentation", reply,
                          [&] { return stub->getImpl()->setHALInstrumentation(); });
     }},
    {kPingCode,
     [](BnHwBase* stub, const Parcel&, Parcel* reply, const IBinder::TransactCallback& handOn) {
       // The stub answers this itself: a reply shows that the process serves calls, without
       // involving the implementation.
       return serveVoid("ping", reply, handOn, [&] { return stub->ping(); });
     }},
    {kGetDebugInfoCode,
     [](BnHwBase* stub, const Parcel&, Parcel* reply, const IBinder::TransactCallback& handOn) {
       return serve("getDebugInfo", reply, handOn, [&](const Respond& respond) {
         return stub->getDebugInfo([&](const DebugInfo& info) {
           respond([&](Parcel* r) {
             size_t h;
             // DebugInfo travels as its raw bytes in one buffer, so both sides must agree on its
             // layout and size.
             return r->writeBuffer(&info, sizeof(info), &h);
           });
         });
       });
     }},
    {kNotifySyspropsChangedCode,
     [](BnHwBase* stub, const Parcel&, Parcel* reply, const IBinder::TransactCallback&) {
       return serveOneway("notifySyspropsChanged", reply,
                          [&] { return stub->getImpl()->notifySyspropsChanged(); });
     }},
};

constexpr bool inMethodOrder() {
  // The sizes are compared first, so the loop cannot index past the shorter table.
  if (std::size(kBaseCodes) != kBaseMethods.size()) return false;
  for (size_t i = 0; i < kBaseMethods.size(); ++i) {
    if (kBaseCodes[i].code != kBaseMethods[i].code) return false;
  }
  return true;
}
// onTransact finds an index in kBaseMethods and uses it in kBaseCodes; a handler out of place
// would answer the wrong operation, so a mismatch stops the build.
static_assert(inMethodOrder(), "a handler for each base operation, in its order");

}  // namespace

BnHwBase::BnHwBase(const sp<IBase>& _hidl_impl)
    : BnHwBase(_hidl_impl, "android.hidl.base@1.0", "IBase") {}

BnHwBase::BnHwBase(const sp<IBase>& _hidl_impl, const std::string& prefix,
                   const std::string& package)
    : HidlInstrumentor(prefix, package), _hidl_mImpl(_hidl_impl) {
  // Scheduling and caller-identity settings are looked up once, here, so they must be stored for
  // the implementation before its stub is made. Without an entry the defaults are {0, 0} and
  // false.
  details::ImplKey key = _hidl_impl.get();
  details::SchedPrio prio = details::gServicePrioMap.get(key, {0, 0});
  setMinSchedulingPolicy(prio.sched_policy, prio.prio);
  setRequestingSid(details::gServiceSidMap.get(key, false));
}

BnHwBase::~BnHwBase() {
  details::ImplKey key = _hidl_mImpl.get();
  // The lock is held across the lookup and the erase, which have to be one step: otherwise another
  // thread could put a new stub in the entry between them.
  auto lock = details::gBnMap.lock();
  auto& map = details::gBnMap.unlocked();
  auto it = map.find(key);
  // Another stub may already stand in the entry; only this stub's goes.
  if (it != map.end() && it->second.unsafe_get() == static_cast<IBinder*>(this)) map.erase(it);
}

Return<void> BnHwBase::ping() { return Return<void>(); }

Return<void> BnHwBase::getDebugInfo(getDebugInfo_cb _hidl_cb) {
  if (!_hidl_cb) {
    // Only a caller within the process can get here with an empty callback; the handler for remote
    // calls passes a real one.
    return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "Null synchronous callback passed.");
  }
  // The address of the stub is given out only on a debuggable build; elsewhere the field is 0.
  DebugInfo info{::android::hardware::getPidIfSharable(),
                 ::android::hardware::debuggable() ? reinterpret_cast<uint64_t>(this) : 0,
                 static_cast<DebugInfo::Architecture>(details::currentArchitecture())};
  _hidl_cb(info);
  return Return<void>();
}

status_t BnHwBase::onTransact(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                              TransactCallback _hidl_cb) {
  for (size_t i = 0; i < kBaseMethods.size(); ++i) {
    const auto& method = kBaseMethods[i];
    if (method.code != code) continue;
    // The flag must match the method's kind: a two-way call sent as oneway would leave its reply
    // without a reader, and the reverse would leave a client waiting for one. A mismatch is
    // refused before any data is read.
    if (bool(flags & IBinder::FLAG_ONEWAY) != method.oneway) return UNKNOWN_ERROR;
    // Checking the token also moves the read position past it, so the handlers start at the first
    // argument.
    if (!data.enforceInterface(method.token)) return BAD_TYPE;
    return kBaseCodes[i].handle(this, data, reply, _hidl_cb);
  }
  return UNKNOWN_TRANSACTION;
}

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
