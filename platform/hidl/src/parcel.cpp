/*
 * Builds, reads and serialises the message of one call or reply. A parcel holds an interface
 * token, a data area of 4-byte-aligned values, binder slots inside that area, and a list of copied
 * buffers whose pointer fields are patched to point at one another. flatten writes these as
 * consecutive 8-byte-aligned sections, turning binders into numbers through the transport's
 * flattener and zeroing child pointers. unflatten checks such a message in full before it replaces
 * the parcel's contents, then rebuilds the pointers. Reads must follow the order of the writes,
 * because data and buffers each have one forward cursor.
 */
#include <hwbinder/Parcel.h>

#include <string.h>

#include <algorithm>

#include <hidl/HidlSupport.h>

namespace android {
namespace hardware {

namespace {

constexpr uint32_t kMagic = 0x31505748;  // "HWP1"
constexpr size_t kHeaderSize = 32;
constexpr size_t kBufferHeaderSize = 24;
constexpr uint32_t kObjectNull = 0;
constexpr uint32_t kObjectBinder = 1;

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
size_t pad8(size_t n) { return (n + 7) & ~size_t(7); }
size_t pad4(size_t n) { return (n + 3) & ~size_t(3); }

// Reads host-order words from a received message; never past its end.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : mData(data), mSize(size) {}
  bool u32(uint32_t* v) { return bytes(v, 4); }
  bool bytes(void* out, size_t n) {
    // mPos does not exceed mSize, so the subtraction cannot wrap, whereas mPos + n could for a
    // huge n.
    if (n > mSize - mPos) return false;
    memcpy(out, mData + mPos, n);
    mPos += n;
    return true;
  }
  const uint8_t* take(size_t n) {
    if (n > mSize - mPos) return nullptr;
    const uint8_t* p = mData + mPos;
    mPos += n;
    return p;
  }
  // Skips to the next multiple of 8 counted from the start of the message, and fails if the
  // message ends inside the padding. The padding bytes are not examined.
  bool align8() { return take(pad8(mPos) - mPos) != nullptr; }

 private:
  const uint8_t* mData;
  size_t mSize;
  size_t mPos = 0;
};

void putU32(std::vector<uint8_t>* out, uint32_t v) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&v);
  out->insert(out->end(), p, p + 4);
}
void putBytes(std::vector<uint8_t>* out, const void* bytes, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  out->insert(out->end(), p, p + n);
  // Pads the whole output rather than n, which works because the message starts at the front of
  // the vector and its sections begin on multiples of 8.
  out->resize(pad8(out->size()), 0);
}

uint32_t headerSizeField(const uint8_t* parent, uint32_t offset) {
  uint32_t size;
  memcpy(&size, parent + offset + hidl_layout::kSizeOffset, 4);
  return size;
}

}  // namespace

struct Parcel::Buffer {
  std::unique_ptr<uint8_t[]> bytes;  // at least one byte, so an empty child has an address
  uint32_t length;
  // Index of the parent in mBuffers, or kNoParent for a top-level buffer. The offset is where the
  // pointer field, or the string or vector header, begins in that parent.
  uint32_t parent;
  uint32_t offset;
  uint32_t kind;
  uint32_t elementSize;
};

// A binder's place in the data area. The slot's bytes in mData stay zero and the reference is kept
// here; a number for it exists only in a flattened message.
struct Parcel::Object {
  size_t offset;
  sp<IBinder> binder;
};

Parcel::Parcel() = default;
Parcel::~Parcel() = default;

status_t Parcel::writeInterfaceToken(const char* interface) {
  mToken = interface ? interface : "";
  mHasToken = true;
  return OK;
}

bool Parcel::enforceInterface(const char* interface) const {
  // Without a token this is false even for an empty interface name, as mHasToken tells an absent
  // token from an empty one.
  return mHasToken && interface && mToken == interface;
}

status_t Parcel::appendData(const void* bytes, size_t length) {
  if (mData.size() + pad4(length) > kMaxMessageSize) return NO_MEMORY;
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  mData.insert(mData.end(), p, p + length);
  // Five bytes take up eight. The area's size thus stays a multiple of 4, and so do the binder
  // offsets taken from it, which unflatten insists on.
  mData.resize(pad4(mData.size()), 0);
  return OK;
}

bool Parcel::overlapsObject(size_t begin, size_t end) const {
  for (const Object& o : mObjects) {
    if (begin < o.offset + kObjectSize && o.offset < end) return true;
  }
  return false;
}

status_t Parcel::readData(void* out, size_t length) const {
  // The first test keeps the subtraction in the second from wrapping.
  if (mDataPos > mData.size() || length > mData.size() - mDataPos) return NOT_ENOUGH_DATA;
  // A binder slot can be read only through readNullableStrongBinder, so a plain read that touches
  // one fails and leaves the cursor where it was.
  if (overlapsObject(mDataPos, mDataPos + length)) return BAD_TYPE;
  memcpy(out, mData.data() + mDataPos, length);
  mDataPos += pad4(length);
  return OK;
}

status_t Parcel::writeInt32(int32_t v) { return appendData(&v, sizeof(v)); }
status_t Parcel::writeUint32(uint32_t v) { return appendData(&v, sizeof(v)); }
status_t Parcel::writeInt64(int64_t v) { return appendData(&v, sizeof(v)); }
status_t Parcel::writeUint64(uint64_t v) { return appendData(&v, sizeof(v)); }
status_t Parcel::writeBool(bool v) { return writeInt32(v ? 1 : 0); }

status_t Parcel::writeCString(const char* text) {
  size_t len = strlen(text);
  if (len > kMaxMessageSize) return NO_MEMORY;
  status_t rc = writeUint32(static_cast<uint32_t>(len));
  // The length word leaves out the terminating NUL but the bytes include it: "abcd" is written as
  // the word 4, then five bytes padded to eight.
  return rc == OK ? appendData(text, len + 1) : rc;
}

status_t Parcel::readInt32(int32_t* v) const { return readData(v, sizeof(*v)); }
status_t Parcel::readUint32(uint32_t* v) const { return readData(v, sizeof(*v)); }
status_t Parcel::readInt64(int64_t* v) const { return readData(v, sizeof(*v)); }
status_t Parcel::readUint64(uint64_t* v) const { return readData(v, sizeof(*v)); }

status_t Parcel::readBool(bool* v) const {
  int32_t raw = 0;
  status_t rc = readInt32(&raw);
  if (rc == OK) *v = raw != 0;
  return rc;
}

status_t Parcel::readCString(std::string* text) const {
  size_t start = mDataPos;
  uint32_t len = 0;
  status_t rc = readUint32(&len);
  if (rc != OK) return rc;
  size_t pos = mDataPos;
  // The length has already been consumed, so both failures below put the cursor back to let the
  // caller retry from the start of the string. The NUL must stand exactly len bytes in.
  if (size_t(len) + 1 > mData.size() - pos || mData[pos + len] != 0) {
    mDataPos = start;
    return NOT_ENOUGH_DATA;
  }
  if (overlapsObject(pos, pos + len + 1)) {
    mDataPos = start;
    return BAD_TYPE;
  }
  text->assign(reinterpret_cast<const char*>(mData.data() + pos), len);
  mDataPos = pos + pad4(size_t(len) + 1);
  return OK;
}

status_t Parcel::addBuffer(const void* bytes, size_t length, uint32_t parent, uint32_t offset,
                           uint32_t kind, uint32_t elementSize, size_t* handle) {
  if (mBuffers.size() >= kMaxBuffers || length > kMaxMessageSize) return NO_MEMORY;
  auto b = std::make_unique<Buffer>();
  // The bytes have an allocation of their own, so the growth of mBuffers does not move them and
  // addresses already patched into parents stay valid.
  b->bytes.reset(new uint8_t[std::max<size_t>(length, 1)]());
  if (length) memcpy(b->bytes.get(), bytes, length);
  b->length = static_cast<uint32_t>(length);
  b->parent = parent;
  b->offset = offset;
  b->kind = kind;
  b->elementSize = elementSize;
  // A handle is the buffer's index, so it must be taken before the push.
  if (handle) *handle = mBuffers.size();
  mBuffers.push_back(std::move(b));
  return OK;
}

// The child's copy becomes the body of its parent's pointer field; a string
// or vector header in the parent no longer owns what it points to.
void Parcel::patchParent(const Buffer& child) {
  // Callers must have checked that the field lies within the parent. The address is widened to 64
  // bits, so the field has the same size in 32-bit and 64-bit processes.
  uint8_t* field = mBuffers[child.parent]->bytes.get() + child.offset;
  uint64_t address = reinterpret_cast<uintptr_t>(child.bytes.get());
  memcpy(field + hidl_layout::kPointerOffset, &address, 8);
  if (child.kind != kPlainBuffer) field[hidl_layout::kOwnsOffset] = 0;
}

status_t Parcel::writeBuffer(const void* buffer, size_t length, size_t* handle) {
  if (length && !buffer) return BAD_VALUE;
  return addBuffer(buffer, length, kNoParent, 0, kPlainBuffer, 0, handle);
}

status_t Parcel::writeEmbeddedBuffer(const void* buffer, size_t length, size_t* handle,
                                     size_t parentHandle, size_t parentOffset, BufferKind kind,
                                     size_t elementSize) {
  if ((length && !buffer) || parentHandle >= mBuffers.size()) return BAD_VALUE;
  const Buffer& parent = *mBuffers[parentHandle];
  // A plain child fills a bare 8-byte pointer; a string or vector child needs room for its whole
  // header.
  size_t need = kind == kPlainBuffer ? 8 : hidl_layout::kSize;
  if (parentOffset > parent.length || need > parent.length - parentOffset) return BAD_VALUE;
  for (const auto& b : mBuffers) {
    // A field takes one child: a second would overwrite the first one's address, and unflatten
    // refuses such a message.
    if (b->parent == parentHandle && b->offset == parentOffset) return BAD_VALUE;
  }
  size_t h = 0;
  status_t rc = addBuffer(buffer, length, static_cast<uint32_t>(parentHandle),
                          static_cast<uint32_t>(parentOffset), kind,
                          static_cast<uint32_t>(elementSize), &h);
  if (rc != OK) return rc;
  patchParent(*mBuffers[h]);
  if (handle) *handle = h;
  return OK;
}

// Hands out the next buffer in the order written, provided it is top-level and has exactly the
// expected length. A mismatch leaves the cursor in place. The memory stays the parcel's, so the
// pointer must not outlive the parcel or a later unflatten.
status_t Parcel::readBuffer(size_t length, size_t* handle, const void** buffer) const {
  if (mNextBuffer >= mBuffers.size()) return NOT_ENOUGH_DATA;
  const Buffer& b = *mBuffers[mNextBuffer];
  if (b.parent != kNoParent || b.length != length) return BAD_VALUE;
  if (handle) *handle = mNextBuffer;
  *buffer = b.bytes.get();
  ++mNextBuffer;
  return OK;
}

status_t Parcel::readEmbeddedBuffer(size_t length, size_t* handle, size_t parentHandle,
                                    size_t parentOffset, const void** buffer) const {
  if (mNextBuffer >= mBuffers.size()) return NOT_ENOUGH_DATA;
  // The parent's field already holds this buffer's address; the read confirms that the child sits
  // at the place and has the length the caller expects.
  const Buffer& b = *mBuffers[mNextBuffer];
  if (b.parent != parentHandle || b.offset != parentOffset || b.length != length) {
    return BAD_VALUE;
  }
  if (handle) *handle = mNextBuffer;
  *buffer = b.bytes.get();
  ++mNextBuffer;
  return OK;
}

status_t Parcel::writeStrongBinder(const sp<IBinder>& binder) {
  if (mObjects.size() >= kMaxObjects) return NO_MEMORY;
  size_t offset = mData.size();
  uint8_t zero[kObjectSize] = {};
  // The slot is reserved first, so an append that fails records no object. A null binder takes a
  // slot too, and reads back as null with OK.
  status_t rc = appendData(zero, sizeof(zero));
  if (rc == OK) mObjects.push_back({offset, binder});
  return rc;
}

status_t Parcel::readNullableStrongBinder(sp<IBinder>* binder) const {
  for (const Object& o : mObjects) {
    // The cursor must stand exactly at the start of a slot. Otherwise the result tells the end of
    // the data from a value of another type.
    if (o.offset == mDataPos) {
      *binder = o.binder;
      mDataPos += kObjectSize;
      return OK;
    }
  }
  return mDataPos >= mData.size() ? NOT_ENOUGH_DATA : BAD_TYPE;
}

size_t Parcel::wireSize() const {
  // Must match what flatten writes. A 4-byte token, 20 bytes of data, no objects and one 5-byte
  // buffer give 32 + 8 + 24 + 0 + (24 + 8) = 96.
  size_t n = kHeaderSize + pad8(mHasToken ? mToken.size() + 1 : 0) + pad8(mData.size()) +
             pad8(mObjects.size() * 4);
  for (const auto& b : mBuffers) n += kBufferHeaderSize + pad8(b->length);
  return n;
}

status_t Parcel::flatten(std::vector<uint8_t>* out, const BinderFlattener& flattener) const {
  size_t total = wireSize();
  // Refused before the flattener runs, so an oversized message takes on no references for its
  // binders.
  if (total > kMaxMessageSize) return NO_MEMORY;
  out->clear();
  out->reserve(total);
  uint32_t tokenLength = mHasToken ? static_cast<uint32_t>(mToken.size() + 1) : 0;
  for (uint32_t v : {kMagic, uint32_t(total), tokenLength, uint32_t(mData.size()),
                     uint32_t(mObjects.size()), uint32_t(mBuffers.size()), 0u, 0u}) {
    putU32(out, v);
  }
  putBytes(out, mToken.c_str(), tokenLength);
  size_t dataAt = out->size();
  putBytes(out, mData.data(), mData.size());
  for (const Object& o : mObjects) {
    // The slot is filled in the output and not in mData, so the parcel itself is unchanged and can
    // be flattened again with another flattener.
    uint8_t* slot = out->data() + dataAt + o.offset;
    uint32_t kind = o.binder ? kObjectBinder : kObjectNull;
    uint64_t value = o.binder ? flattener(o.binder) : 0;
    memcpy(slot, &kind, 4);
    // The four bytes between kind and value stay zero, which unflatten checks.
    memcpy(slot + 8, &value, 8);
  }
  for (const Object& o : mObjects) putU32(out, static_cast<uint32_t>(o.offset));
  // An odd number of 4-byte offsets leaves the section short of a multiple of 8: three take 12
  // bytes and are padded to 16.
  out->resize(pad8(out->size()), 0);
  for (size_t i = 0; i < mBuffers.size(); ++i) {
    const Buffer& b = *mBuffers[i];
    for (uint32_t v : {b.length, b.parent, b.offset, b.kind, b.elementSize, 0u}) putU32(out, v);
    size_t at = out->size();
    putBytes(out, b.bytes.get(), b.length);
    // Pointers never travel: zero every field that a child fills.
    for (const auto& c : mBuffers) {
      // Only the pointer is cleared. A header's size field must travel, because the receiver
      // compares it with the child's length.
      if (c->parent == i) memset(out->data() + at + c->offset + hidl_layout::kPointerOffset, 0, 8);
    }
  }
  return OK;
}

namespace {

// A buffer as found in the received message. Its bytes point into the caller's data, so it is of
// use only until unflatten returns.
struct WireBuffer {
  const uint8_t* bytes;
  uint32_t length, parent, offset, kind, elementSize;
};

// The checks of one child against its parent and its earlier siblings.
bool childIsSound(const std::vector<WireBuffer>& buffers, size_t index) {
  const WireBuffer& c = buffers[index];
  if (c.parent == Parcel::kNoParent) return c.kind == Parcel::kPlainBuffer;
  // A parent must come earlier in the list. This rules out cycles and bad indexes, and means the
  // parent has been copied by the time the child is patched into it.
  if (c.parent >= index) return false;
  const WireBuffer& p = buffers[c.parent];
  size_t need = c.kind == Parcel::kPlainBuffer ? 8 : hidl_layout::kSize;
  if (c.offset > p.length || need > p.length - c.offset) return false;
  for (size_t i = 0; i < index; ++i) {
    const WireBuffer& s = buffers[i];
    // Two children on one pointer field, or on overlapping ones.
    if (s.parent == c.parent && s.offset < c.offset + 8 && c.offset < s.offset + 8) return false;
  }
  uint64_t size = headerSizeField(p.bytes, c.offset);
  switch (c.kind) {
    case Parcel::kPlainBuffer:
      return true;
    case Parcel::kStringBuffer:
      // The size counts characters without the NUL, so "abc" has size 3 and length 4. The sum is
      // 64-bit and at least 1, so a matching length is never zero when the last byte is read.
      return c.length == size + 1 && c.bytes[c.length - 1] == '\0';
    case Parcel::kVectorBuffer:
      // Three elements of 8 bytes need a length of exactly 24. The 64-bit product of two 32-bit
      // values cannot wrap, and an empty vector passes with length 0 if its element size is set.
      return c.elementSize > 0 && uint64_t(c.length) == size * c.elementSize;
    default:
      return false;
  }
}

}  // namespace

// Works on local variables until the last check has passed, so a refused message leaves the
// parcel's earlier contents and cursors as they were. The resolver may by then have been called
// for some of the binders.
status_t Parcel::unflatten(const uint8_t* data, size_t size, const BinderResolver& resolver) {
  if (!data || size < kHeaderSize || size > kMaxMessageSize) return BAD_VALUE;
  Reader r(data, size);
  uint32_t magic, total, tokenLength, dataLength, objectCount, bufferCount, z0, z1;
  for (uint32_t* v : {&magic, &total, &tokenLength, &dataLength, &objectCount, &bufferCount, &z0, &z1}) {
    // The results can be ignored: the size check above guarantees the 32 bytes these eight words
    // take.
    r.u32(v);
  }
  if (magic != kMagic || total != size || z0 || z1) return BAD_VALUE;
  if (objectCount > kMaxObjects || bufferCount > kMaxBuffers || dataLength % 4) return BAD_VALUE;
  const uint8_t* token = r.take(tokenLength);
  if (!token || !r.align8()) return BAD_VALUE;
  // The first NUL must be the last byte, so that taking the token as a C string later keeps it
  // whole. An empty token has length 1; length 0 means there is none.
  if (tokenLength && (token[tokenLength - 1] != 0 || memchr(token, 0, tokenLength) != token + tokenLength - 1)) {
    return BAD_VALUE;
  }
  const uint8_t* dataArea = r.take(dataLength);
  if (!dataArea || !r.align8()) return BAD_VALUE;

  std::vector<Object> objects;
  size_t nextFree = 0;
  for (uint32_t i = 0; i < objectCount; ++i) {
    uint32_t offset;
    if (!r.u32(&offset)) return BAD_VALUE;
    // Offsets must rise and slots must not overlap: after a slot at 8, the next may start no
    // earlier than 8 + kObjectSize.
    if (offset % 4 || offset < nextFree || offset > dataLength || kObjectSize > dataLength - offset) {
      return BAD_VALUE;
    }
    nextFree = size_t(offset) + kObjectSize;
    uint32_t kind, pad;
    uint64_t value;
    memcpy(&kind, dataArea + offset, 4);
    memcpy(&pad, dataArea + offset + 4, 4);
    memcpy(&value, dataArea + offset + 8, 8);
    if (pad || (kind != kObjectNull && kind != kObjectBinder) || (kind == kObjectNull && value)) {
      return BAD_VALUE;
    }
    objects.push_back({offset, nullptr});
    if (kind == kObjectBinder) {
      // With no resolver a message may carry null binders only. Binders resolved before a failure
      // are released when the local vector goes.
      status_t rc = resolver ? resolver(value, &objects.back().binder) : BAD_VALUE;
      if (rc != OK) return rc;
      if (!objects.back().binder) return BAD_VALUE;
    }
  }
  if (!r.align8()) return BAD_VALUE;

  std::vector<WireBuffer> wire;
  for (uint32_t i = 0; i < bufferCount; ++i) {
    WireBuffer b{};
    uint32_t zero;
    if (!r.u32(&b.length) || !r.u32(&b.parent) || !r.u32(&b.offset) || !r.u32(&b.kind) ||
        !r.u32(&b.elementSize) || !r.u32(&zero) || zero) {
      return BAD_VALUE;
    }
    b.bytes = r.take(b.length);
    if (!b.bytes || !r.align8()) return BAD_VALUE;
    wire.push_back(b);
    // Checked as soon as it is added, so a buffer's parent has already passed.
    if (!childIsSound(wire, i)) return BAD_VALUE;
  }
  if (r.take(1)) return BAD_VALUE;  // bytes after the last section

  // Sound: take it.
  mHasToken = tokenLength != 0;
  mToken.assign(tokenLength ? reinterpret_cast<const char*>(token) : "");
  mData.assign(dataArea, dataArea + dataLength);
  // Clears the sender's kinds and numbers, leaving the slots as writeStrongBinder makes them.
  for (const Object& o : objects) memset(mData.data() + o.offset, 0, kObjectSize);
  mObjects = std::move(objects);
  mBuffers.clear();
  for (const WireBuffer& b : wire) {
    size_t h;
    // Cannot fail, as the count and the lengths were checked against the same limits. Adding in
    // message order to an emptied list keeps the indexes, so the parent numbers still hold.
    addBuffer(b.bytes, b.length, b.parent, b.offset, b.kind, b.elementSize, &h);
    if (b.parent != kNoParent) patchParent(*mBuffers[h]);
  }
  // Reading starts afresh, whatever had been read from the earlier contents.
  mDataPos = 0;
  mNextBuffer = 0;
  return OK;
}

std::vector<Parcel::BufferInfo> Parcel::buffers() const {
  std::vector<BufferInfo> out;
  // Listed in handle order, so an entry's parent is the index of an earlier entry, or kNoParent.
  for (const auto& b : mBuffers) out.push_back({b->length, b->parent, b->offset});
  return out;
}

std::vector<Parcel::ObjectInfo> Parcel::objects() const {
  std::vector<ObjectInfo> out;
  for (const Object& o : mObjects) out.push_back({o.offset, o.binder});
  return out;
}

}  // namespace hardware
}  // namespace android
