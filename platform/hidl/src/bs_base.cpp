/*
 * Synchronous base calls run on the caller's thread inside a trace section and return the
 * implementation's own result. Those that deliver results through a callback share passCallback;
 * the others keep their section open until the implementation returns. setHALInstrumentation is
 * handled here and not forwarded. notifySyspropsChanged becomes a task on the queue that the
 * constructor starts, so an OK status from it means queued, not done.
 */
#include "platform/hidl/src/bs_base.h"

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {

using ::android::hardware::Status;
using ::android::hardware::details::ScopedTrace;

namespace {
constexpr size_t kOnewayLimit = 3000;

Status nullCallback() {
  return Status::fromExceptionCode(Status::EX_ILLEGAL_ARGUMENT, "Null synchronous callback passed.");
}

// A call whose results go through a callback: the section ends before the
// caller's callback runs.
template <typename Cb, typename Call>
Return<void> passCallback(const char* method, const Cb& cb, Call call) {
  // Must be tested here: the implementation receives the wrapping lambda below, which is non-null
  // even when cb is empty, so its own null check could not catch this.
  if (!cb) return nullCallback();
  ScopedTrace trace("IBase", method, "passthrough");
  // The lambda refers to trace and cb on this stack frame, so the implementation has to call it
  // before returning. If it never does, the destructor of trace closes the section.
  return call([&](const auto&... results) {
    trace.end();
    cb(results...);
  });
}
}  // namespace

BsBase::BsBase(const sp<IBase>& impl) : HidlInstrumentor("android.hidl.base@1.0", "IBase"), mImpl(impl) {
  mOnewayQueue.start(kOnewayLimit);
}

BsBase::~BsBase() = default;

Return<void> BsBase::interfaceChain(interfaceChain_cb _hidl_cb) {
  return passCallback("interfaceChain", _hidl_cb, [&](auto cb) { return mImpl->interfaceChain(cb); });
}

Return<void> BsBase::debug(const hidl_handle& fd, const hidl_vec<hidl_string>& options) {
  ScopedTrace trace("IBase", "debug", "passthrough");
  return mImpl->debug(fd, options);
}

Return<void> BsBase::interfaceDescriptor(interfaceDescriptor_cb _hidl_cb) {
  return passCallback("interfaceDescriptor", _hidl_cb,
                      [&](auto cb) { return mImpl->interfaceDescriptor(cb); });
}

Return<void> BsBase::getHashChain(getHashChain_cb _hidl_cb) {
  return passCallback("getHashChain", _hidl_cb, [&](auto cb) { return mImpl->getHashChain(cb); });
}

Return<void> BsBase::setHALInstrumentation() {
  // Only the wrapper's own counter moves; mImpl is not told.
  configureInstrumentation(true);
  return Return<void>();
}

Return<bool> BsBase::linkToDeath(const sp<hidl_death_recipient>& recipient, uint64_t cookie) {
  ScopedTrace trace("IBase", "linkToDeath", "passthrough");
  return mImpl->linkToDeath(recipient, cookie);
}

Return<void> BsBase::ping() {
  ScopedTrace trace("IBase", "ping", "passthrough");
  return mImpl->ping();
}

Return<void> BsBase::getDebugInfo(getDebugInfo_cb _hidl_cb) {
  return passCallback("getDebugInfo", _hidl_cb, [&](auto cb) { return mImpl->getDebugInfo(cb); });
}

Return<void> BsBase::notifySyspropsChanged() {
  // Shared, so that copies of the task refer to one trace, which outlives this call.
  auto trace = std::make_shared<ScopedTrace>("IBase", "notifySyspropsChanged", "passthrough");
  // The task holds the implementation itself rather than this, so it can still run after the
  // wrapper is gone.
  sp<IBase> impl = mImpl;
  return addOnewayTask([impl, trace] {
    impl->notifySyspropsChanged();
    trace->end();
  });
}

Return<bool> BsBase::unlinkToDeath(const sp<hidl_death_recipient>& recipient) {
  ScopedTrace trace("IBase", "unlinkToDeath", "passthrough");
  return mImpl->unlinkToDeath(recipient);
}

Status BsBase::addOnewayTask(std::function<void()> task) {
  if (!mOnewayQueue.push(task)) {
    return Status::fromExceptionCode(Status::EX_TRANSACTION_FAILED,
                                     "Passthrough oneway function queue exceeds maximum size.");
  }
  return Status::ok();
}

}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
