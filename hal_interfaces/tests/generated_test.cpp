// The generator's classes for the test package, through a proxy on the
// loopback endpoint (proxy, wire form, stub) and through the passthrough
// wrapper: every form of method, interface arguments and results, the stub's
// refusals and its fatal check.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include <android/hidl/base/1.0/BpHwBase.h>
#include <hidl/HidlTransportSupport.h>
#include <hidl/LoopbackEndpoint.h>
#include <hidl/Static.h>
#include <platform/hidl/gentest/1.0/IGenPeer.h>
#include <platform/hidl/gentest/1.0/IGenTestEx.h>

#include "platform/testing/test_support.h"

using android::sp;
using android::hardware::hidl_array;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::LoopbackEndpoint;
using android::hardware::Parcel;
using android::hardware::Return;
using android::hardware::Status;
using android::hardware::Void;
using android::hidl::base::V1_0::IBase;
using namespace platform::hidl::gentest::V1_0;
using namespace std::chrono_literals;

namespace {

// The tests pass one as an argument from the client's side, and Impl hands out another as its
// result, so the same class answers hello from either end.
class Peer : public IGenPeer {
 public:
  Return<void> hello(const hidl_string& text, hello_cb cb) override {
    cb("hello " + std::string(text.c_str()));
    return Void();
  }
};

// The object behind every proxy and wrapper here. Tests call it through the interface, then read
// its public fields directly to see what really arrived.
class Impl : public IGenTestEx {
 public:
  Return<void> echoRecord(const Record& record, const hidl_array<uint8_t, 4>& tag,
                          echoRecord_cb cb) override {
    cb(record, tag, -5);
    return Void();
  }
  Return<uint64_t> sum(const hidl_vec<uint32_t>& values) override {
    // The total is 64 bits wide so that 32-bit inputs can add up past 4294967295 without wrapping.
    uint64_t total = 0;
    for (uint32_t v : values) total += v;
    return total;
  }
  Return<void> store(bool flag, int32_t value) override {
    // Both arguments show in the one number kept: a false flag with 12 stores -12, a true one
    // would store 12.
    stored = flag ? value : -value;
    return Void();
  }
  Return<void> post(const hidl_string& text, const hidl_vec<Record>& records) override {
    std::lock_guard<std::mutex> l(lock);
    // Keeps the text and the number of records, such as "p0/3", which is enough to check order and
    // content together.
    posted.push_back(std::string(text.c_str()) + "/" + std::to_string(records.size()));
    return Void();
  }
  Return<void> callPeer(const sp<IGenPeer>& peer, const hidl_string& text, callPeer_cb cb) override {
    // Set before the null case returns, so a null peer leaves it false instead of keeping an
    // earlier call's value.
    peerWasRemote = peer != nullptr && peer->isRemote();
    if (peer == nullptr) {
      cb("null");
      return Void();
    }
    std::string answer;
    // The lambda writes to a local by reference, which relies on hello running its callback before
    // it returns. Were it not run, the answer would stay empty.
    peer->hello(text, [&](const hidl_string& a) { answer = a; });
    cb(answer);
    return Void();
  }
  Return<void> getPeer(getPeer_cb cb) override {
    cb(mine);
    return Void();
  }
  Return<void> records(const hidl_vec<Record>& all, records_cb cb) override {
    cb(all);
    return Void();
  }
  Return<void> extra(const hidl_string& text, extra_cb cb) override {
    // This one text returns success without ever calling cb. Any other text is answered with
    // "extra " in front.
    if (std::string(text.c_str()) != "forget the callback") cb("extra " + std::string(text.c_str()));
    return Void();
  }

  // Atomic, as is the flag below, because a call may run on another thread than the test that
  // reads the field.
  std::atomic<int32_t> stored{0};
  std::atomic<bool> peerWasRemote{false};
  std::mutex lock;
  std::vector<std::string> posted;  // guarded by lock
  sp<IGenPeer> mine = new Peer();
};

Record makeRecord(uint32_t id, const std::string& name, std::vector<uint32_t> values) {
  Record r;
  r.id = id;
  r.name = name;
  r.values = values;
  return r;
}

// Each form of method, on one object as its clients see it.
void exerciseForms(const sp<IGenTestEx>& object, Impl* impl) {
  hidl_array<uint8_t, 4> tag;
  for (uint8_t i = 0; i < 4; ++i) tag[i] = static_cast<uint8_t>(10 + i);
  // The expectations inside the callback prove nothing if it never runs, so the flag is checked
  // after the call.
  bool called = false;
  ASSERT_TRUE(object->echoRecord(makeRecord(7, "seven", {1, 2, 3}), tag,
                                 [&](const Record& same, const hidl_array<uint8_t, 4>& back, int64_t count) {
                                   called = true;
                                   EXPECT_EQ(same.id, 7u);
                                   EXPECT_EQ(std::string(same.name.c_str()), "seven");
                                   // A fatal assertion in a lambda leaves only the lambda, but
                                   // that is enough to keep values[2] from being read out of
                                   // range.
                                   ASSERT_EQ(same.values.size(), 3u);
                                   EXPECT_EQ(same.values[2], 3u);
                                   EXPECT_TRUE(back == tag);
                                   EXPECT_EQ(count, -5);
                                 }).isOk());
  EXPECT_TRUE(called);

  // Twice 4000000000 is 8000000000, past 32 bits: a sum cut to 32 bits would give 3705032704. A
  // failed call gives 0 and fails too.
  EXPECT_EQ(object->sum(hidl_vec<uint32_t>(std::vector<uint32_t>{4000000000u, 4000000000u}))
                .withDefault(0),
            8000000000ull);
  EXPECT_TRUE(object->store(false, 12).isOk());
  EXPECT_EQ(impl->stored, -12);

  // The records differ in shape: no values, an empty name, and two values, so a mix-up of lengths
  // or offsets between elements would show.
  std::vector<Record> many = {makeRecord(1, "a", {}), makeRecord(2, "", {9}), makeRecord(3, "ccc", {7, 8})};
  size_t back = 0;
  ASSERT_TRUE(object->records(hidl_vec<Record>(many), [&](const hidl_vec<Record>& got) {
                back = got.size();
                ASSERT_EQ(got.size(), 3u);
                EXPECT_EQ(std::string(got[2].name.c_str()), "ccc");
                EXPECT_EQ(got[2].values[1], 8u);
                EXPECT_EQ(std::string(got[1].name.c_str()), "");
              }).isOk());
  EXPECT_EQ(back, 3u);

  std::string extra;
  ASSERT_TRUE(object->extra("x", [&](const hidl_string& a) { extra = a; }).isOk());
  EXPECT_EQ(extra, "extra x");

  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(object->post("p" + std::to_string(i), hidl_vec<Record>(many)).isOk());
  }
  // A post may return before Impl has run it, hence the wait. Comparing the whole vector also
  // demands the order sent and no duplicates, so impl must not have been posted to before.
  EXPECT_TRUE(testing_support::wait_until([&] {
    std::lock_guard<std::mutex> l(impl->lock);
    return impl->posted == std::vector<std::string>{"p0/3", "p1/3", "p2/3"};
  }));

  // Impl::extra does not check its callback for null, so this refusal has to come from the proxy
  // or wrapper in front of it.
  auto empty = object->extra("x", nullptr);
  EXPECT_EQ(empty.getStatus().exceptionCode(), Status::EX_ILLEGAL_ARGUMENT);
  EXPECT_EQ(empty.getStatus().exceptionMessage(), "Null synchronous callback passed.");
}

// Each test gets its own endpoint and chain of objects: the implementation, its stub, a remote
// binder for that stub, and a proxy built straight on it with no service lookup.
class GeneratedOnLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    impl_ = new Impl();
    stub_ = android::hardware::getOrCreateCachedBinder(impl_.get());
    // A fatal failure in SetUp keeps the test body from running with a null proxy_.
    ASSERT_NE(stub_, nullptr);
    remote_ = loopback_->remoteFor(stub_);
    proxy_ = new BpHwGenTestEx(remote_);
  }

  sp<LoopbackEndpoint> loopback_ = new LoopbackEndpoint();
  sp<Impl> impl_;
  sp<IBinder> stub_;
  sp<IBinder> remote_;
  sp<IGenTestEx> proxy_;
};

TEST_F(GeneratedOnLoopback, EveryFormCrossesTheWire) { exerciseForms(proxy_, impl_.get()); }

TEST_F(GeneratedOnLoopback, IdentityIsTheSameThroughTheProxy) {
  std::vector<std::string> chain;
  proxy_->interfaceChain([&](const hidl_vec<hidl_string>& c) {
    for (const auto& d : c) chain.push_back(d.c_str());
  });
  // The chain runs from the most derived interface down to IBase.
  EXPECT_EQ(chain, (std::vector<std::string>{"platform.hidl.gentest@1.0::IGenTestEx",
                                             "platform.hidl.gentest@1.0::IGenTest",
                                             "android.hidl.base@1.0::IBase"}));
  hidl_vec<hidl_array<uint8_t, 32>> remote, local;
  proxy_->getHashChain([&](const auto& h) { remote = h; });
  impl_->getHashChain([&](const auto& h) { local = h; });
  ASSERT_EQ(remote.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(remote[i] == local[i]);
  // Without this, a chain that repeated one hash for every interface would pass the comparison
  // above.
  EXPECT_FALSE(remote[0] == remote[1]);
  // The default is impl_, not null, so a null result shows that the cast succeeded and gave null.
  // A failed call would return impl_ and fail here.
  EXPECT_EQ(IGenTestEx::castFrom(sp<IGenTest>(nullptr)).withDefault(impl_), nullptr);
  // A proxy of the parent type on a binder whose object is really an IGenTestEx, so the cast has
  // to find the derived interface and return a remote object for it.
  sp<IGenTest> asParent = new BpHwGenTest(remote_);
  sp<IGenTestEx> cast = IGenTestEx::castFrom(asParent);
  ASSERT_NE(cast, nullptr);
  EXPECT_TRUE(cast->isRemote());
}

TEST_F(GeneratedOnLoopback, InterfacesTravelBothWays) {
  std::string answer;
  sp<IGenPeer> peer = new Peer();
  ASSERT_TRUE(proxy_->callPeer(peer, "there", [&](const hidl_string& a) { answer = a; }).isOk());
  EXPECT_EQ(answer, "hello there");
  // The peer is local to this test, yet Impl must see it as remote: it crossed the endpoint and
  // did not arrive as a bare pointer.
  EXPECT_TRUE(impl_->peerWasRemote);
  ASSERT_TRUE(proxy_->callPeer(nullptr, "x", [&](const hidl_string& a) { answer = a; }).isOk());
  EXPECT_EQ(answer, "null");

  sp<IGenPeer> got;
  ASSERT_TRUE(proxy_->getPeer([&](const sp<IGenPeer>& p) { got = p; }).isOk());
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(got->isRemote());
  // The answer still holds "null" from the earlier call, so the check below passes only if this
  // callback ran.
  got->hello("back", [&](const hidl_string& a) { answer = a; });
  EXPECT_EQ(answer, "hello back");
}

TEST(GeneratedWrapper, ForwardsEveryFormAndWrapsLocalArguments) {
  sp<Impl> impl = new Impl();
  sp<IBase> wrapped = android::hardware::details::wrapPassthroughInternal(impl);
  ASSERT_NE(wrapped, nullptr);
  sp<IGenTestEx> wrapper = IGenTestEx::castFrom(wrapped);
  ASSERT_NE(wrapper, nullptr);
  // If wrapping handed back impl itself, every later check would pass without testing the wrapper.
  EXPECT_NE(wrapper, sp<IGenTestEx>(impl));
  exerciseForms(wrapper, impl.get());

  std::string answer;
  sp<IGenPeer> peer = new Peer();
  ASSERT_TRUE(wrapper->callPeer(peer, "you", [&](const hidl_string& a) { answer = a; }).isOk());
  EXPECT_EQ(answer, "hello you");

  // Without the peer's wrapper factory a local peer cannot be wrapped.
  auto& factories = android::hardware::details::getBsConstructorMap();
  auto factory = factories.get(IGenPeer::descriptor);
  factories.erase(IGenPeer::descriptor);
  // The callback fails the test if it runs: a refused call must report its error and deliver no
  // result.
  auto refused = wrapper->callPeer(peer, "you", [&](const hidl_string&) { FAIL(); });
  // Put back before the result is checked, since the map is held by reference and the missing
  // entry would outlast this call.
  factories.set(IGenPeer::descriptor, factory);
  EXPECT_EQ(refused.getStatus().exceptionCode(), Status::EX_TRANSACTION_FAILED);
  EXPECT_EQ(refused.getStatus().exceptionMessage(), "Cannot wrap passthrough interface.");
}

}  // namespace
