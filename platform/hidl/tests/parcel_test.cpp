/*
 * Checks the wire form of a parcel inside one process: values that are written, flattened to
 * bytes, parsed and read must come back the same, and bytes that break the format must be refused.
 * A string or vector goes as a buffer holding its header, followed by a child buffer tied to it by
 * the parent's handle and a byte offset; the reader has to name the same pair. Binders cross the
 * bytes through an ObjectTable, so flattening and parsing of one message share one table. The
 * ParcelWire tests follow the round trip, while the ParcelRefusals tests hand the parser altered,
 * cut or oversized bytes and expect an error.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <hidl/HidlBinderSupport.h>
#include <hidl/HidlSupport.h>
#include <hwbinder/Parcel.h>
#include "platform/hidl/testing/wire_helpers.h"

using android::sp;
using android::status_t;
using android::hardware::hidl_array;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::testing::ObjectTable;
using android::hardware::testing::TestBinder;

namespace {

// Writes a parcel, sends it through the wire form and parses it into `out`.
status_t travel(const Parcel& in, Parcel* out, ObjectTable* table) {
  // These bytes are freed on return, yet the tests read `out` afterwards, so they rely on the
  // parsed parcel not pointing into them.
  std::vector<uint8_t> wire;
  status_t rc = in.flatten(&wire, table->flattener());
  return rc == android::OK ? out->unflatten(wire.data(), wire.size(), table->resolver()) : rc;
}

std::vector<uint8_t> wire_of(const Parcel& in, ObjectTable* table) {
  std::vector<uint8_t> wire;
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value; on failure the caller still gets whatever was written.
  EXPECT_EQ(in.flatten(&wire, table->flattener()), android::OK);
  return wire;
}

// Writes the 16-byte header as a top-level buffer, then the characters as its child at offset 0.
// The handle `h` from the first call is what ties the second to it, so the order is fixed. A
// failed ASSERT leaves only this helper, not the calling test.
void write_string(Parcel* p, const hidl_string& s) {
  size_t h;
  ASSERT_EQ(p->writeBuffer(&s, sizeof(s), &h), android::OK);
  ASSERT_EQ(writeEmbeddedToParcel(s, p, h, 0), android::OK);
}

// Mirrors write_string: the header is read first, and its handle then lets the embedded read find
// the child. `out` is assigned only when both steps succeed, so a caller's initial value survives
// a failure.
status_t read_string(const Parcel& p, std::string* out) {
  size_t h;
  const void* raw;
  status_t rc = p.readBuffer(sizeof(hidl_string), &h, &raw);
  if (rc != android::OK) return rc;
  const auto* s = static_cast<const hidl_string*>(raw);
  rc = readEmbeddedFromParcel(*s, p, h, 0);
  if (rc == android::OK) *out = std::string(*s);
  return rc;
}

// gtest builds a new fixture for each test, so no objects or received data carry over from one
// test to another.
class ParcelWire : public ::testing::Test {
 protected:
  ObjectTable table_;
  Parcel received_;
};

TEST_F(ParcelWire, AStringTravelsAsAHeaderAndAChildWithItsNul) {
  Parcel p;
  write_string(&p, "ab");
  ASSERT_EQ(travel(p, &received_, &table_), android::OK);
  auto bufs = received_.buffers();
  ASSERT_EQ(bufs.size(), 2u);
  EXPECT_EQ(bufs[0].length, 16u);
  // Two characters and the NUL: 2 + 1 = 3.
  EXPECT_EQ(bufs[1].length, 3u);
  EXPECT_EQ(bufs[1].parent, 0u);
  EXPECT_EQ(bufs[1].parentOffset, 0u);
  std::string s;
  ASSERT_EQ(read_string(received_, &s), android::OK);
  EXPECT_EQ(s, "ab");
}

TEST_F(ParcelWire, EmptyStringsTravelWithOneByteChildren) {
  Parcel p;
  write_string(&p, "");
  write_string(&p, "");
  ASSERT_EQ(travel(p, &received_, &table_), android::OK);
  auto bufs = received_.buffers();
  // Each string adds a header and then its child, giving header 0, child 1, header 2, child 3.
  // That is why the second child's parent is 2.
  ASSERT_EQ(bufs.size(), 4u);
  EXPECT_EQ(bufs[1].length, 1u);
  EXPECT_EQ(bufs[3].length, 1u);
  EXPECT_EQ(bufs[3].parent, 2u);
  // Both start non-empty, so a read that reported OK without assigning would show up in the final
  // comparison.
  std::string a = "x", b = "x";
  EXPECT_EQ(read_string(received_, &a), android::OK);
  EXPECT_EQ(read_string(received_, &b), android::OK);
  EXPECT_EQ(a + b, "");
}

// The two 4-byte fields place `message` at offset 8, and its 16-byte header brings the size to 24.
// The tests use 8 and 24 as literals, so a change of layout must be carried through to them.
struct Record {
  uint32_t code;
  uint32_t pad;
  hidl_string message;
};
static_assert(sizeof(Record) == 24, "a 24-byte record");

TEST_F(ParcelWire, AStringInsideARecordIsTheChildAtItsOffset) {
  Parcel p;
  Record rec{7, 0, "busy"};
  size_t h;
  ASSERT_EQ(p.writeBuffer(&rec, sizeof(rec), &h), android::OK);
  ASSERT_EQ(writeEmbeddedToParcel(rec.message, &p, h, 8), android::OK);
  ASSERT_EQ(travel(p, &received_, &table_), android::OK);
  EXPECT_EQ(received_.buffers()[1].parentOffset, 8u);

  const void* raw;
  ASSERT_EQ(received_.readBuffer(24, &h, &raw), android::OK);
  const auto* got = static_cast<const Record*>(raw);
  ASSERT_EQ(readEmbeddedFromParcel(got->message, received_, h, 8), android::OK);
  EXPECT_EQ(got->code, 7u);
  EXPECT_EQ(std::string(got->message), "busy");
}

TEST_F(ParcelWire, AVectorOfArraysTravelsAsOneChildOfAllElements) {
  // The arrays hold their bytes inline, so the elements form one block of 3 * 16 = 48 bytes and
  // need no children of their own. Marking the last byte of each element shows that the stride and
  // the full length survive.
  hidl_vec<hidl_array<uint8_t, 16>> v(3);
  for (size_t i = 0; i < 3; ++i) v[i][15] = static_cast<uint8_t>(i + 1);
  Parcel p;
  size_t h, child;
  ASSERT_EQ(p.writeBuffer(&v, sizeof(v), &h), android::OK);
  ASSERT_EQ(writeEmbeddedToParcel(v, &p, h, 0, &child), android::OK);
  ASSERT_EQ(travel(p, &received_, &table_), android::OK);
  auto bufs = received_.buffers();
  ASSERT_EQ(bufs.size(), 2u);
  EXPECT_EQ(bufs[0].length, 16u);
  EXPECT_EQ(bufs[1].length, 48u);

  const void* raw;
  ASSERT_EQ(received_.readBuffer(16, &h, &raw), android::OK);
  const auto* got = static_cast<const hidl_vec<hidl_array<uint8_t, 16>>*>(raw);
  ASSERT_EQ(readEmbeddedFromParcel(*got, received_, h, 0, &child), android::OK);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[2][15], 3);
}

TEST_F(ParcelWire, ScalarsTokenAndBindersRoundTrip) {
  sp<IBinder> binder = new TestBinder();
  Parcel p;
  p.writeInterfaceToken("a@1.0::IA");
  p.writeUint32(0xdeadbeef);
  p.writeStrongBinder(nullptr);
  p.writeStrongBinder(binder);
  p.writeBool(true);
  p.writeUint64(1ull << 40);
  ASSERT_EQ(travel(p, &received_, &table_), android::OK);
  EXPECT_TRUE(received_.enforceInterface("a@1.0::IA"));
  // A token mismatch must not disturb the reads: the scalar below is still expected to be the
  // first value.
  EXPECT_FALSE(received_.enforceInterface("a@1.0::IB"));
  uint32_t u = 0;
  // `none` starts as a real binder and `some` as null, the opposite of what each should read, so
  // an untouched output fails the test.
  sp<IBinder> none = binder, some;
  bool b = false;
  uint64_t big = 0;
  EXPECT_EQ(received_.readUint32(&u), android::OK);
  EXPECT_EQ(received_.readNullableStrongBinder(&none), android::OK);
  EXPECT_EQ(received_.readNullableStrongBinder(&some), android::OK);
  EXPECT_EQ(received_.readBool(&b), android::OK);
  EXPECT_EQ(received_.readUint64(&big), android::OK);
  EXPECT_EQ(u, 0xdeadbeefu);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(some, binder);
  EXPECT_TRUE(b);
  EXPECT_EQ(big, 1ull << 40);
  // All the data has been consumed, so one more read must report an error.
  EXPECT_NE(received_.readUint32(&u), android::OK);
}

// One refusal each: the message is built, spoiled, and must not parse, or
// parses and then refuses the read named.
TEST_F(ParcelWire, ReadsAreCheckedAgainstWhatWasWritten) {
  Parcel p;
  uint8_t rec[24] = {};
  size_t h;
  p.writeBuffer(rec, sizeof(rec), &h);
  p.writeStrongBinder(new TestBinder());
  p.writeUint32(5);
  ASSERT_EQ(travel(p, &received_, &table_), android::OK);
  const void* raw;
  EXPECT_NE(received_.readBuffer(16, &h, &raw), android::OK) << "a 24-byte buffer read as 16";
  uint32_t u;
  EXPECT_NE(received_.readUint32(&u), android::OK) << "a scalar over a binder object";
  sp<IBinder> b;
  // This succeeds only if the refused scalar read above left the position at the binder object.
  ASSERT_EQ(received_.readNullableStrongBinder(&b), android::OK);
  EXPECT_NE(received_.readNullableStrongBinder(&b), android::OK) << "a binder where data was";
}

TEST_F(ParcelWire, AnEmbeddedReadNeedsTheParentAndOffsetItWasWrittenWith) {
  Parcel p;
  // Only the string at offset 8 gets a child; nothing is attached at offset 0.
  Record rec{1, 0, "x"};
  size_t h;
  p.writeBuffer(&rec, sizeof(rec), &h);
  writeEmbeddedToParcel(rec.message, &p, h, 8);
  ASSERT_EQ(travel(p, &received_, &table_), android::OK);
  const void* raw;
  ASSERT_EQ(received_.readBuffer(24, &h, &raw), android::OK);
  // A string header that no child fills: the record's first 16 bytes.
  EXPECT_NE(readEmbeddedFromParcel(*static_cast<const hidl_string*>(raw), received_, h, 0),
            android::OK);
}

TEST_F(ParcelWire, WritesRefuseChildrenThatTheReceiverWouldRefuse) {
  Parcel p;
  hidl_string s("ab");
  size_t h;
  p.writeBuffer(&s, sizeof(s), &h);
  EXPECT_EQ(writeEmbeddedToParcel(s, &p, h + 1, 0), android::BAD_VALUE) << "no such parent";
  // A 16-byte string header at offset 8 would end at 24, beyond the 16-byte parent.
  EXPECT_EQ(writeEmbeddedToParcel(s, &p, h, 8), android::BAD_VALUE) << "field past the parent";
  EXPECT_EQ(writeEmbeddedToParcel(s, &p, h, 0), android::OK);
  // The refused attempts above must not claim the field, or the valid write before this one would
  // fail too.
  EXPECT_EQ(writeEmbeddedToParcel(s, &p, h, 0), android::BAD_VALUE) << "field filled twice";
}

}  // namespace

namespace {

using android::hardware::testing::WireMap;

// A message with a token, a binder, a record with a string and a vector, the
// shapes every spoiled case below starts from.
std::vector<uint8_t> good_message(ObjectTable* table) {
  // The spoiled cases depend on this order. The binder is the first item after the token, so its
  // kind is at the start of the data; the record is buffer 0 and the string's 4 bytes, "abc" and
  // NUL, are buffer 1.
  Parcel p;
  p.writeInterfaceToken("a@1.0::IA");
  p.writeStrongBinder(new TestBinder());
  p.writeUint32(9);
  Record rec{1, 0, "abc"};
  size_t h;
  p.writeBuffer(&rec, sizeof(rec), &h);
  writeEmbeddedToParcel(rec.message, &p, h, 8);
  return wire_of(p, table);
}

// One named corruption. `apply` patches the bytes in place, using positions mapped while the
// message was still intact.
struct Spoil {
  const char* name;
  void (*apply)(std::vector<uint8_t>* w, const WireMap& m);
};

// Buffer offsets count from the start of a buffer's header: parent at 4, parent offset at 8, kind
// at 12, and contents from 24. For the parent offset case, an 8-byte pointer at 20 would end at
// 28, past the 24-byte record.
const Spoil kSpoils[] = {
    {"string child one byte short",
     [](std::vector<uint8_t>* w, const WireMap& m) {
       // 24 skips the buffer header, 8 reaches `message` in the record, and 8 more reaches its
       // size after the pointer. A size of 4 needs a 5-byte child with the NUL.
       WireMap::set32(w, m.bufferHeaderAt[0] + 24 + 8 + 8, 4);  // header says 4, child is 4 bytes
     }},
    {"string child without its NUL",
     [](std::vector<uint8_t>* w, const WireMap& m) { (*w)[m.bufferHeaderAt[1] + 24 + 3] = 'd'; }},
    {"parent that is not an earlier buffer",
     [](std::vector<uint8_t>* w, const WireMap& m) { WireMap::set32(w, m.bufferHeaderAt[1] + 4, 1); }},
    {"parent offset whose pointer runs past the parent",
     [](std::vector<uint8_t>* w, const WireMap& m) { WireMap::set32(w, m.bufferHeaderAt[1] + 8, 20); }},
    {"a top-level buffer of string kind",
     [](std::vector<uint8_t>* w, const WireMap& m) { WireMap::set32(w, m.bufferHeaderAt[0] + 12, 1); }},
    {"unknown binder kind",
     [](std::vector<uint8_t>* w, const WireMap& m) { WireMap::set32(w, m.dataAt, 7); }},
    {"binder object past the data",
     [](std::vector<uint8_t>* w, const WireMap& m) { WireMap::set32(w, m.objectsAt, 4); }},
    {"token without its NUL",
     [](std::vector<uint8_t>* w, const WireMap& m) { (*w)[m.tokenAt + 9] = 'x'; }},
    {"too many buffers",
     [](std::vector<uint8_t>* w, const WireMap&) { WireMap::set32(w, 20, 5000); }},
    {"total length that is not the message's",
     [](std::vector<uint8_t>* w, const WireMap&) { WireMap::set32(w, 4, WireMap::u32(*w, 4) + 8); }},
};

TEST(ParcelRefusals, ASpoiledFieldRefusesTheWholeMessage) {
  for (const Spoil& s : kSpoils) {
    SCOPED_TRACE(s.name);
    ObjectTable table;
    // Built anew for each case, so corruptions do not add up and a refusal belongs to the one just
    // applied.
    std::vector<uint8_t> w = good_message(&table);
    s.apply(&w, WireMap(w));
    Parcel p;
    EXPECT_NE(p.unflatten(w.data(), w.size(), table.resolver()), android::OK);
    EXPECT_EQ(p.buffers().size(), 0u) << "nothing taken from a refused message";
  }
}

TEST(ParcelRefusals, TwoChildrenOnOnePointerFieldAreRefused) {
  ObjectTable table;
  Parcel p;
  hidl_string a("a"), b("b");
  size_t h;
  p.writeBuffer(&a, sizeof(a), &h);
  writeEmbeddedToParcel(a, &p, h, 0);
  p.writeBuffer(&b, sizeof(b), &h);
  writeEmbeddedToParcel(b, &p, h, 0);
  // The buffers are header a, child a, header b, child b, so index 3 is the second child. The
  // write side refuses a doubly filled field, so the clash has to be made in the bytes.
  std::vector<uint8_t> w = wire_of(p, &table);
  WireMap m(w);
  WireMap::set32(&w, m.bufferHeaderAt[3] + 4, 0);  // the second child names the first header
  Parcel got;
  EXPECT_NE(got.unflatten(w.data(), w.size(), table.resolver()), android::OK);
}

// Every byte, on a heap block of exactly the cut length, so the sanitizer
// sees any read past the end.
TEST(ParcelRefusals, AMessageCutAtAnyByteIsRefused) {
  ObjectTable table;
  std::vector<uint8_t> w = good_message(&table);
  for (size_t n = 0; n < w.size(); ++n) {
    // A cut at 0 still allocates one byte, but the length passed to the parser stays 0.
    std::unique_ptr<uint8_t[]> cut(new uint8_t[n ? n : 1]);
    memcpy(cut.get(), w.data(), n);
    Parcel p;
    EXPECT_NE(p.unflatten(cut.get(), n, table.resolver()), android::OK) << "cut at " << n;
  }
  // Parsing the uncut bytes shows that the refusals above come from the cut and not from a bad
  // message.
  Parcel whole;
  EXPECT_EQ(whole.unflatten(w.data(), w.size(), table.resolver()), android::OK);
}

TEST(ParcelRefusals, AMessageOverTheCapIsRefusedAndNotWritten) {
  std::vector<uint8_t> big(Parcel::kMaxMessageSize + 8, 0);
  Parcel p;
  EXPECT_NE(p.unflatten(big.data(), big.size(), nullptr), android::OK);
  size_t h;
  EXPECT_EQ(p.writeBuffer(big.data(), big.size(), &h), android::NO_MEMORY);
}

}  // namespace
