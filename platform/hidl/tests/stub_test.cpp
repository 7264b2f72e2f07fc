/*
 * Calls the interfaceChain stub directly through BnHwBase::transact and checks what it makes of
 * the implementation behind it. Implementations that skip the result callback, call it twice or
 * return a failed status must end the process, so they run inside EXPECT_DEATH. A plain IBase must
 * give one reply, led by an ok status.
 */
#include <gtest/gtest.h>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <hidl/HidlTransportSupport.h>
#include <hwbinder/Parcel.h>

using android::sp;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using namespace android::hidl::base::V1_0;

namespace {

// Implementations that break the result-callback contract, or fail.
struct NeverCalls : IBase {
  Return<void> interfaceChain(interfaceChain_cb) override { return Return<void>(); }
};
struct CallsTwice : IBase {
  // Both calls pass the same valid chain, so their number is all that is wrong.
  Return<void> interfaceChain(interfaceChain_cb cb) override {
    cb(hidl_vec<hidl_string>{descriptor});
    cb(hidl_vec<hidl_string>{descriptor});
    return Return<void>();
  }
};
struct Fails : IBase {
  Return<void> interfaceChain(interfaceChain_cb) override { return Status::fromExceptionCode(Status::EX_NULL_POINTER); }
};

// The stub on the caller's thread: no binder threads in the death tests.
void chainThroughStub(const sp<IBase>& impl) {
  sp<IBinder> stub = new BnHwBase(impl);
  Parcel data, reply;
  data.writeInterfaceToken(IBase::descriptor);
  stub->transact(kInterfaceChainCode, data, &reply, 0);
}

TEST(StubContractDeathTest, AResultCallbackMustBeCalledExactlyOnce) {
  // The threadsafe style runs the test again in a fresh process instead of only forking, so
  // threads of the test program cannot upset the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(chainThroughStub(new NeverCalls()),
               "android.hidl.base@1.0::Base: interfaceChain: _hidl_cb not called, but must be called once.");
  EXPECT_DEATH(chainThroughStub(new CallsTwice()),
               "interfaceChain: _hidl_cb called a second time, but must be called once.");
  // The callback is skipped here too, but the failed status is what must be reported.
  EXPECT_DEATH(chainThroughStub(new Fails()), "HidlStatus");
}

TEST(StubReply, TheReplyIsHandedOnOnceWithTheStatusFirst) {
  sp<IBinder> stub = new BnHwBase(new IBase());
  Parcel data, reply;
  data.writeInterfaceToken(IBase::descriptor);
  int handed = 0;
  ASSERT_EQ(stub->transact(kInterfaceChainCode, data, &reply, 0, [&](Parcel&) { ++handed; }), android::OK);
  EXPECT_EQ(handed, 1);
  Status status;
  ASSERT_EQ(status.readFromParcel(reply), android::OK);
  EXPECT_TRUE(status.isOk());
  EXPECT_EQ(reply.buffers().size(), 3u);  // the chain's header, elements and one descriptor
}

}  // namespace
