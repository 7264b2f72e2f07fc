// The published packages' records as the generator writes them: their
// layouts and the buffers they travel as.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <android/hardware/wifi/supplicant/1.0/types.h>
#include <android/hardware/wifi/supplicant/1.2/types.h>
#include <hwbinder/Parcel.h>

using android::OK;
using android::sp;
using android::status_t;
using android::hardware::hidl_array;
using android::hardware::IBinder;
using android::hardware::Parcel;
namespace V1_0 = android::hardware::wifi::supplicant::V1_0;

namespace {

// Sends generated records through a full parcel round trip and checks both the buffers they become
// and the values that come out. Each round-trip test fills a record, passes it to travel, compares
// the recorded buffer list with expectBuffers, then reads fields through the returned pointer.
// That pointer refers to memory held by the receiving parcel, so the parcel must outlive it.
// Layout sizes of further types are checked at compile time.
Parcel::BinderFlattener noBinders() {
  return [](const sp<IBinder>&) -> uint64_t { return 0; };
}
// These records hold no binders, so a message that asks for one is refused with an error.
Parcel::BinderResolver noResolver() {
  return [](uint64_t, sp<IBinder>*) -> status_t { return android::BAD_VALUE; };
}

// Writes one record and its buffers, sends it through the wire form, and
// reads it back; the buffers as the receiver saw them in *seen.
template <typename T>
const T* travel(const T& value, Parcel* received, std::vector<Parcel::BufferInfo>* seen) {
  Parcel sent;
  size_t handle;
  if (sent.writeBuffer(&value, sizeof(T), &handle) != OK) return nullptr;
  // The record itself went in as raw bytes; this adds the bodies its pointer fields refer to, as
  // children of that buffer. Reading below has to follow the same order.
  if (writeEmbeddedToParcel(value, &sent, handle, 0) != OK) return nullptr;
  std::vector<uint8_t> wire;
  if (sent.flatten(&wire, noBinders()) != OK) return nullptr;
  if (received->unflatten(wire.data(), wire.size(), noResolver()) != OK) return nullptr;
  *seen = received->buffers();
  // The handle is reused from here on for the received buffer, the parent that the embedded read
  // checks its children against.
  const void* raw = nullptr;
  if (received->readBuffer(sizeof(T), &handle, &raw) != OK) return nullptr;
  const T* out = static_cast<const T*>(raw);
  return readEmbeddedFromParcel(*out, *received, handle, 0) == OK ? out : nullptr;
}

struct Buffer {
  uint32_t length;
  uint32_t parent;
  uint32_t offset;
};

void expectBuffers(const std::vector<Parcel::BufferInfo>& seen, const std::vector<Buffer>& want) {
  // A fatal failure returns from this helper, so the loop never indexes past the shorter list.
  ASSERT_EQ(seen.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(seen[i].length, want[i].length) << "buffer " << i;
    // The first buffer is the record itself and has no parent, so the zeros given for it are
    // placeholders and only its length is compared.
    if (i == 0) continue;
    EXPECT_EQ(seen[i].parent, want[i].parent) << "buffer " << i;
    EXPECT_EQ(seen[i].parentOffset, want[i].offset) << "buffer " << i;
  }
}

// Consecutive values make a shifted or swapped array show up: filled(100) holds 100 to 115.
hidl_array<uint8_t, 16> filled(uint8_t from) {
  hidl_array<uint8_t, 16> a;
  for (size_t i = 0; i < 16; ++i) a[i] = static_cast<uint8_t>(from + i);
  return a;
}

TEST(PublishedTypes, SupplicantStatusIsA24ByteBufferWithItsMessageAtOffset8) {
  V1_0::SupplicantStatus status{7, "bad"};
  Parcel received;
  std::vector<Parcel::BufferInfo> seen;
  const V1_0::SupplicantStatus* got = travel(status, &received, &seen);
  ASSERT_NE(got, nullptr);
  // 24 is the 4-byte code, 4 bytes of padding and a 16-byte string header at offset 8. The child
  // is 4 bytes because "bad" travels with its NUL.
  expectBuffers(seen, {{24, 0, 0}, {4, 0, 8}});
  EXPECT_EQ(got->code, 7u);
  EXPECT_EQ(std::string(got->debugMessage.c_str()), "bad");
}

TEST(PublishedTypes, EapSimRecordsCarryTheirVectorsAndArrays) {
  V1_0::NetworkResponseEapSimUmtsAuthParams umts;
  umts.res = std::vector<uint8_t>{1, 2, 3};
  umts.ik = filled(100);
  umts.ck = filled(200);
  Parcel received;
  std::vector<Parcel::BufferInfo> seen;
  const auto* gotUmts = travel(umts, &received, &seen);
  ASSERT_NE(gotUmts, nullptr);
  // 48 is a 16-byte vector header plus two inline 16-byte arrays. Only the vector's 3 elements
  // need a buffer of their own.
  expectBuffers(seen, {{48, 0, 0}, {3, 0, 0}});
  EXPECT_EQ(gotUmts->res.size(), 3u);
  EXPECT_EQ(gotUmts->res[2], 3);
  EXPECT_TRUE(gotUmts->ik == umts.ik);
  EXPECT_TRUE(gotUmts->ck == umts.ck);

  V1_0::NetworkRequestEapSimGsmAuthParams gsm;
  gsm.rands = std::vector<hidl_array<uint8_t, 16>>{filled(1), filled(50)};
  // A second parcel keeps gotUmts valid, while the buffer list is simply overwritten.
  Parcel receivedGsm;
  const auto* gotGsm = travel(gsm, &receivedGsm, &seen);
  ASSERT_NE(gotGsm, nullptr);
  // Both 16-byte arrays travel in one 32-byte child, as elements of the vector.
  expectBuffers(seen, {{16, 0, 0}, {32, 0, 0}});
  ASSERT_EQ(gotGsm->rands.size(), 2u);
  EXPECT_TRUE(gotGsm->rands[1] == filled(50));
}

TEST(PublishedTypes, RecordWithoutBuffersTravelsAsOne) {
  V1_0::FreqRange range{2412, 2484};
  Parcel received;
  std::vector<Parcel::BufferInfo> seen;
  const auto* got = travel(range, &received, &seen);
  ASSERT_NE(got, nullptr);
  expectBuffers(seen, {{8, 0, 0}});
  EXPECT_EQ(got->min, 2412u);
  EXPECT_EQ(got->max, 2484u);
}

TEST(PublishedTypes, NamedTypesHaveTheirWidths) {
  // Checked when the test is compiled, so a changed width stops the build and the running test has
  // nothing left to do.
  static_assert(sizeof(V1_0::WpsConfigMethods) == 2, "uint16");
  static_assert(sizeof(V1_0::MiracastMode) == 1, "uint8");
  static_assert(sizeof(V1_0::KeyMgmtMask) == 4, "uint32");
  static_assert(sizeof(V1_0::MacAddress) == 6, "uint8_t[6]");
  static_assert(sizeof(android::hardware::wifi::supplicant::V1_2::DppAkm) == 4, "uint32");
  static_assert(sizeof(V1_0::NetworkRequestEapSimUmtsAuthParams) == 32, "two 16-byte arrays");
  SUCCEED();
}

}  // namespace
