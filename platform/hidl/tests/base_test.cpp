/*
 * Runs the base interface's operations end to end within one process: a proxy writes each call
 * into a parcel, a loopback endpoint carries it to the stub, and the stub serves a plain IBase.
 * Tests compare what comes back, script a reply or failure through a recorder that sees calls
 * ahead of the transport, or kill the endpoint to watch its death being reported. A derived
 * fixture adds a trace marker file and checks which sections are written under which tags.
 * Properties and trace files are found through environment variables that point at a temporary
 * directory, so a test changes settings by writing files there.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include <android/hidl/base/1.0/BnHwBase.h>
#include <android/hidl/base/1.0/BpHwBase.h>
#include <android/hidl/base/1.0/IBase.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/LoopbackEndpoint.h>
#include <hwbinder/ProcessState.h>
#include "platform/hidl/testing/transaction_recorder.h"
#include "platform/testing/scoped_env.h"
#include "platform/testing/test_support.h"

using android::sp;
using android::status_t;
using android::wp;
using android::hardware::getOrCreateCachedBinder;
using android::hardware::hidl_array;
using android::hardware::hidl_death_recipient;
using android::hardware::hidl_handle;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::LoopbackEndpoint;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::testing::TransactionRecorder;
using namespace android::hidl::base::V1_0;

namespace {

// An IBase behind its stub and a loopback endpoint, reached through a proxy,
// in a fresh device root.
class BaseOnLoopback : public ::testing::Test {
 protected:
  // Declaration order matters: the directory must exist before the variables name it, and the
  // stub, remote and proxy are each built from a member above them.
  testing_support::TempDir dir_;
  testing_support::ScopedEnv root_{"DEVICE_ROOT", dir_.path()};
  // The fixture does not create this file, so properties start out unset until a test writes it.
  testing_support::ScopedEnv props_{"DEVICE_PROPERTIES", dir_ / "properties"};
  sp<IBase> impl_ = new IBase();
  sp<LoopbackEndpoint> endpoint_ = new LoopbackEndpoint();
  sp<IBinder> stub_ = getOrCreateCachedBinder(impl_.get());
  sp<IBinder> remote_ = endpoint_->remoteFor(stub_);
  sp<IBase> proxy_ = new BpHwBase(remote_);

  // Goes around the proxy to send any code and flags with nothing but an interface token; the
  // caller gets the bare transact status and the reply is dropped.
  static status_t raw(const sp<IBinder>& to, uint32_t code, uint32_t flags,
                      const char* token = IBase::descriptor) {
    Parcel data, reply;
    data.writeInterfaceToken(token);
    return to->transact(code, data, &reply, flags);
  }
};

TEST_F(BaseOnLoopback, EveryBaseOperationIsAnswered) {
  EXPECT_TRUE(proxy_->ping().isOk());
  EXPECT_TRUE(proxy_->isRemote());

  // Results are lent for the length of the callback, so they are copied out. IBase is the root
  // interface, hence a chain of one here and a single hash below.
  std::vector<std::string> chain;
  ASSERT_TRUE(proxy_->interfaceChain([&](const hidl_vec<hidl_string>& c) {
                      for (const auto& d : c) chain.push_back(d);
                    }).isOk());
  EXPECT_EQ(chain, std::vector<std::string>{"android.hidl.base@1.0::IBase"});

  std::string descriptor;
  ASSERT_TRUE(proxy_->interfaceDescriptor([&](const hidl_string& d) { descriptor = d; }).isOk());
  EXPECT_EQ(descriptor, "android.hidl.base@1.0::IBase");

  std::vector<hidl_array<uint8_t, 32>> hashes;
  ASSERT_TRUE(proxy_->getHashChain([&](const hidl_vec<hidl_array<uint8_t, 32>>& h) {
                      hashes = h;
                    }).isOk());
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0], standInDigest(IBase::descriptor));

  EXPECT_TRUE(proxy_->debug(hidl_handle(), {"-a", "b"}).isOk());
  EXPECT_TRUE(proxy_->setHALInstrumentation().isOk());
}

TEST_F(BaseOnLoopback, DebugInfoGivesTheStubsAddressOnlyWhenDebuggable) {
  // The expected address is that of the BnHwBase object, so it is taken from a cast pointer; a
  // pointer to another base class could differ.
  auto* stub = dynamic_cast<BnHwBase*>(stub_->localBinder());
  DebugInfo info{};
  auto get = [&](IBase* from) {
    // Cleared first, so that a callback which does not run cannot leave the previous answer to
    // satisfy the next checks.
    info = {};
    EXPECT_TRUE(from->getDebugInfo([&](const DebugInfo& i) { info = i; }).isOk());
  };
  get(proxy_.get());
  EXPECT_EQ(info.pid, getpid());
  EXPECT_EQ(info.ptr, 0u);
  EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);

  // The same stub answers differently on the next call, so the property takes effect without
  // making a new stub.
  testing_support::write_file(dir_ / "properties", "ro.debuggable=1\n");
  get(proxy_.get());
  EXPECT_EQ(info.ptr, reinterpret_cast<uint64_t>(stub));

  get(impl_.get());
  // Asked directly, the implementation knows no process or stub address; those values in the
  // earlier answers came from the stub.
  EXPECT_EQ(info.pid, -1);
  EXPECT_EQ(info.ptr, 0u);
  EXPECT_EQ(info.arch, DebugInfo::Architecture::IS_64BIT);
}

// The stub's refusals are those of every stub (the interfaces' contract
// suite); through the loopback, a oneway caller never hears the answer.
TEST_F(BaseOnLoopback, TheLoopbackPassesOnTheStubsAnswerAndQueuesOnewayCalls) {
  // Lies 255 above the chain's code, at a number no base operation uses.
  const uint32_t unknownReservedCode = kInterfaceChainCode + 0xff;
  EXPECT_EQ(raw(remote_, unknownReservedCode, 0), android::UNKNOWN_TRANSACTION);
  EXPECT_EQ(raw(remote_, kPingCode, IBinder::FLAG_ONEWAY), android::OK) << "queued";
}

TEST_F(BaseOnLoopback, TheRecorderSeesCodesFlagsAndTokens) {
  // Observes the whole process from construction until destruction, when the previous observer is
  // put back. Calls with no scripted answer still go on to the stub.
  TransactionRecorder recorder;
  proxy_->ping();
  proxy_->notifySyspropsChanged();
  proxy_->debug(hidl_handle(), {"x"});
  auto seen = recorder.transactions();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].code, kPingCode);
  EXPECT_EQ(seen[0].flags, 0u);
  EXPECT_EQ(seen[0].token, IBase::descriptor);
  EXPECT_EQ(seen[1].code, kNotifySyspropsChangedCode);
  EXPECT_EQ(seen[1].flags, IBinder::FLAG_ONEWAY);
  ASSERT_EQ(seen[2].buffers.size(), 3u);  // the options' header, elements and one string
  // Buffer 0 is the vector's header, 1 its array of strings and 2 the text "x", whose parent is 1
  // because the pointer to it sits in that array.
  EXPECT_EQ(seen[2].buffers[2].parent, 1u);
}

TEST_F(BaseOnLoopback, AHandleWithDescriptorsIsRefusedBeforeSending) {
  TransactionRecorder recorder;
  Return<void> r = proxy_->debug(hidl_handle({0}), {});
  EXPECT_EQ(r.getStatus().transactionError(), android::BAD_VALUE);
  // The empty record shows that the proxy itself refused, and that BAD_VALUE is not an answer from
  // the stub.
  EXPECT_TRUE(recorder.transactions().empty());
}

TEST_F(BaseOnLoopback, AnExceptionReplyComesBackUnchangedWithoutTheCallback) {
  TransactionRecorder recorder;
  // This reply takes the place of the stub's. It holds only a status, since an exception is not
  // followed by results.
  recorder.answer(kInterfaceChainCode, [](Parcel* reply) {
    Status::fromExceptionCode(Status::EX_NULL_POINTER, "no object").writeToParcel(reply);
  });
  bool called = false;
  Return<void> r = proxy_->interfaceChain([&](const hidl_vec<hidl_string>&) { called = true; });
  EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_NULL_POINTER);
  EXPECT_EQ(r.getStatus().exceptionMessage(), "no object");
  EXPECT_FALSE(called);

  // Scripts serve one call each, so the answer above is used up. Here no reply arrives at all: the
  // exception code becomes the general one and the transport's own status is kept beside it.
  recorder.fail(kPingCode, android::FAILED_TRANSACTION);
  r = proxy_->ping();
  EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
  EXPECT_EQ(r.getStatus().transactionError(), android::FAILED_TRANSACTION);
}

TEST_F(BaseOnLoopback, AReplyWithoutItsResultsIsAFailureNotACallback) {
  TransactionRecorder recorder;
  // An ok status promises results that the parcel does not hold; the proxy has to report the
  // failed read instead of calling back with an empty chain.
  recorder.answer(kInterfaceChainCode, [](Parcel* reply) { Status::ok().writeToParcel(reply); });
  bool called = false;
  Return<void> r = proxy_->interfaceChain([&](const hidl_vec<hidl_string>&) { called = true; });
  EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
  EXPECT_FALSE(called);
}

// Counts death notices, with atomics because they can arrive on another thread than the test's.
struct CountingRecipient : hidl_death_recipient {
  std::atomic<int> calls{0};
  std::atomic<uint64_t> cookie{0};
  void serviceDied(uint64_t c, const wp<IBase>&) override {
    // Stored before the count is raised, so a test that has seen calls change also reads the
    // matching cookie.
    cookie = c;
    ++calls;
  }
};

TEST_F(BaseOnLoopback, KillingTheEndpointTellsEachLinkedRecipientOnce) {
  sp<CountingRecipient> linked = new CountingRecipient();
  sp<CountingRecipient> never = new CountingRecipient();
  ASSERT_TRUE(proxy_->linkToDeath(linked, 42));
  // Linking starts the thread pool, as a death notice needs a thread to arrive on.
  EXPECT_TRUE(android::hardware::ProcessState::self()->isThreadPoolStarted());
  EXPECT_FALSE(proxy_->unlinkToDeath(never));
  endpoint_->kill();
  ASSERT_TRUE(testing_support::wait_until([&] { return linked->calls == 1; }));
  EXPECT_EQ(linked->cookie, 42u);
  Return<void> r = proxy_->ping();
  EXPECT_EQ(r.getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
  EXPECT_EQ(r.getStatus().transactionError(), android::DEAD_OBJECT);
  EXPECT_FALSE(proxy_->linkToDeath(never, 1)) << "a refused link leaves nothing behind";
  // The refused link must not have been recorded by the proxy, or this unlink would find it.
  EXPECT_FALSE(proxy_->unlinkToDeath(never));
  // Checked again at the end, after more calls on the dead endpoint, to show that they bring no
  // second notice.
  EXPECT_EQ(linked->calls, 1);
}

TEST_F(BaseOnLoopback, AnUnlinkedRecipientIsNotTold) {
  sp<CountingRecipient> r = new CountingRecipient();
  ASSERT_TRUE(proxy_->linkToDeath(r, 1));
  EXPECT_TRUE(proxy_->unlinkToDeath(r));
  // The first unlink removed the record, so there is nothing left for the second to find.
  EXPECT_FALSE(proxy_->unlinkToDeath(r));
  endpoint_->kill();
  sp<CountingRecipient> probe = new CountingRecipient();
  EXPECT_EQ(r->calls, 0);
}

// Called on the object itself, where no binder lies between whose death could be reported.
TEST(BaseDefaults, LinkAndUnlinkOnlyTestTheRecipient) {
  sp<IBase> impl = new IBase();
  sp<CountingRecipient> r = new CountingRecipient();
  EXPECT_TRUE(impl->linkToDeath(r, 0));
  EXPECT_FALSE(impl->linkToDeath(nullptr, 0));
  EXPECT_TRUE(impl->unlinkToDeath(r));
  EXPECT_FALSE(impl->unlinkToDeath(nullptr));
  EXPECT_FALSE(impl->isRemote());
}

}  // namespace

#include <cutils/trace.h>

#include "platform/log_capture.h"
#include "platform/trace_capture.h"

namespace {

class TracedBase : public BaseOnLoopback {
 protected:
  void SetUp() override {
    // Trace writes land in this file under the temporary root; SetUp runs after the members, so
    // the directory is there.
    testing_support::write_file(dir_ / "sys/kernel/tracing/trace_marker", "");
  }
  void setTags(const char* value) {
    testing_support::write_file(dir_ / "properties",
                                std::string("debug.atrace.tags.enableflags=") + value + "\n");
    // The enabled tags are cached in the process, so writing the property alone changes nothing
    // until they are read again.
    atrace_update_tags();
  }
  std::string marker_file() { return testing_support::read_file(dir_ / "sys/kernel/tracing/trace_marker"); }
  platform::TraceCapture trace_;
};

TEST_F(TracedBase, PingTracesClientAndServerSectionsWhenTheHalTagIsOn) {
  // 0x800 is bit 11, ATRACE_TAG_HAL; the 0x400 used further down leaves that bit off.
  setTags("0x800");
  ASSERT_TRUE(proxy_->ping().isOk());
  std::string pid = std::to_string(getpid());
  // B opens a named section and E closes the latest one. The server's section nests inside the
  // client's because ping waits for its answer, so the first E is the server's.
  std::vector<std::string> want = {"B|" + pid + "|HIDL::IBase::ping::client",
                                   "B|" + pid + "|HIDL::IBase::ping::server", "E|" + pid,
                                   "E|" + pid};
  EXPECT_EQ(trace_.markers(), want);
  std::string file = marker_file();
  // The leading space and the line end pin down a whole marker, whatever text comes before it on
  // the line.
  EXPECT_NE(file.find(" B|" + pid + "|HIDL::IBase::ping::client\n"), std::string::npos) << file;
  EXPECT_NE(file.find(" B|" + pid + "|HIDL::IBase::ping::server\n"), std::string::npos) << file;

  trace_.clear();
  setTags("0x400");
  ASSERT_TRUE(proxy_->ping().isOk());
  EXPECT_TRUE(trace_.markers().empty());
}

TEST_F(TracedBase, NotifySyspropsChangedMakesTheServingSideReadTheTagsAgain) {
  setTags("0x400");
  testing_support::write_file(dir_ / "properties", "debug.atrace.tags.enableflags=0x800\n");
  // The cached tags are still the old ones, which proves that the later change is due to the call.
  EXPECT_EQ(atrace_enabled_tags & ATRACE_TAG_HAL, 0u);
  ASSERT_TRUE(proxy_->notifySyspropsChanged().isOk());
  // The call is oneway, so the tags may change only after it has returned.
  ASSERT_TRUE(testing_support::wait_until([] { return (atrace_enabled_tags & ATRACE_TAG_HAL) != 0; }));
  // The tags belong to the whole process, so they are switched off for the tests that follow.
  setTags("0");
}

TEST_F(BaseOnLoopback, ALineLoggedInsideTheRuntimeReachesTheTestsCapture) {
  platform::LogCapture log;
  TransactionRecorder recorder;
  recorder.fail(kInterfaceChainCode, android::DEAD_OBJECT);
  // The interface name is never compared, because the scripted failure ends the chain query first;
  // passing true asks for that error instead of a plain false.
  Return<bool> r = android::hardware::details::canCastInterface(proxy_.get(), "a@1.0::IA", true);
  EXPECT_EQ(r.getStatus().transactionError(), android::DEAD_OBJECT);
  EXPECT_TRUE(log.contains("cannot query the interface chain"));
}

}  // namespace
