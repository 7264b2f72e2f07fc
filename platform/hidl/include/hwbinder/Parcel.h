// The hardware-binder parcel: an interface token, a data area of scalars and
// binder objects, and a list of buffer objects, some embedded in others.
//
// Wire form of one transaction or reply (host byte order, every section
// starting on an 8-byte boundary):
//
//   header, 32 bytes: u32 magic "HWP1" (0x31505748), u32 total length,
//     u32 token length (0 for none, else including its NUL), u32 data length,
//     u32 binder-object count, u32 buffer count, u32 0, u32 0
//   token bytes
//   data area; a binder object in it is 16 bytes: u32 kind (0 null,
//     1 binder), u32 0, u64 value the transport gives the binder
//   binder-object table: u32 data offset per object
//   buffers, in the order written, each a 24-byte header (u32 length,
//     u32 parent index or 0xffffffff, u32 parent offset, u32 kind: 0 plain,
//     1 string characters, 2 vector elements; u32 element size, u32 0)
//     followed by its bytes
//
// A child buffer is the body of a pointer field (8 bytes) at the parent
// offset of an earlier buffer. Pointer fields are zero on the wire; the
// receiver writes into each the address of its child's copy. A string child
// is the string header's size + 1 bytes ending in NUL; a vector child is the
// header's size times the element size.
//
// Limits: a message of at most kMaxMessageSize bytes, kMaxBuffers buffers and
// kMaxObjects binder objects. A received message is validated whole before any
// read; every read is checked against what was recorded.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <hidl/ref_counting.h>
#include <hwbinder/IBinder.h>

namespace android {
namespace hardware {

class Parcel {
 public:
  static constexpr size_t kMaxMessageSize = 1 << 20;
  static constexpr size_t kMaxBuffers = 1024;
  static constexpr size_t kMaxObjects = 256;
  static constexpr uint32_t kNoParent = 0xffffffffu;
  static constexpr size_t kObjectSize = 16;

  enum BufferKind : uint32_t { kPlainBuffer = 0, kStringBuffer = 1, kVectorBuffer = 2 };

  struct BufferInfo {
    uint32_t length;
    uint32_t parent;  // kNoParent for a top-level buffer
    uint32_t parentOffset;
  };
  struct ObjectInfo {
    size_t offset;
    sp<IBinder> binder;  // null for a null binder
  };

  // What a transport puts on the wire for a binder, and gives back for it.
  using BinderFlattener = std::function<uint64_t(const sp<IBinder>&)>;
  using BinderResolver = std::function<status_t(uint64_t value, sp<IBinder>* out)>;

  Parcel();
  ~Parcel();
  Parcel(const Parcel&) = delete;
  Parcel& operator=(const Parcel&) = delete;

  status_t writeInterfaceToken(const char* interface);
  // True when the token equals the interface's descriptor.
  bool enforceInterface(const char* interface) const;
  const std::string& interfaceToken() const { return mToken; }

  // Each write returns OK, or NO_MEMORY past the message limits.
  status_t writeInt32(int32_t value);
  status_t writeUint32(uint32_t value);
  status_t writeInt64(int64_t value);
  status_t writeUint64(uint64_t value);
  status_t writeBool(bool value);
  status_t writeCString(const char* text);

  // Each read returns OK, or NOT_ENOUGH_DATA past the data, or BAD_TYPE
  // over a binder object's bytes.
  status_t readInt32(int32_t* value) const;
  status_t readUint32(uint32_t* value) const;
  status_t readInt64(int64_t* value) const;
  status_t readUint64(uint64_t* value) const;
  status_t readBool(bool* value) const;
  status_t readCString(std::string* text) const;

  // A top-level buffer; *handle is its number for embedded children.
  status_t writeBuffer(const void* buffer, size_t length, size_t* handle);
  // The body of the pointer field at parentOffset in buffer parentHandle.
  // BAD_VALUE when the parent or the field is not there or already filled.
  status_t writeEmbeddedBuffer(const void* buffer, size_t length, size_t* handle,
                               size_t parentHandle, size_t parentOffset,
                               BufferKind kind = kPlainBuffer, size_t elementSize = 0);
  // The next buffer, which must be top-level and exactly length bytes
  // (BAD_VALUE otherwise, NOT_ENOUGH_DATA when there is none).
  status_t readBuffer(size_t length, size_t* handle, const void** buffer) const;
  // The next buffer, which must be length bytes and the child of that field.
  status_t readEmbeddedBuffer(size_t length, size_t* handle, size_t parentHandle,
                              size_t parentOffset, const void** buffer) const;

  status_t writeStrongBinder(const sp<IBinder>& binder);
  // OK with the binder (null for a null one) at a recorded object; BAD_TYPE
  // where plain data was written.
  status_t readNullableStrongBinder(sp<IBinder>* binder) const;

  // The wire form of this parcel; pointer fields go out as zero.
  status_t flatten(std::vector<uint8_t>* out, const BinderFlattener& flattener) const;
  // Validates a received message whole and, only if it is sound, makes this
  // parcel hold it with every read position at the start. BAD_VALUE on a
  // malformed message; the resolver's status for an unknown binder.
  status_t unflatten(const uint8_t* data, size_t size, const BinderResolver& resolver);

  std::vector<BufferInfo> buffers() const;
  std::vector<ObjectInfo> objects() const;
  size_t dataSize() const { return mData.size(); }

 private:
  struct Buffer;
  struct Object;

  status_t appendData(const void* bytes, size_t length);
  status_t readData(void* out, size_t length) const;
  bool overlapsObject(size_t begin, size_t end) const;
  status_t addBuffer(const void* bytes, size_t length, uint32_t parent, uint32_t offset,
                     uint32_t kind, uint32_t elementSize, size_t* handle);
  void patchParent(const Buffer& child);
  size_t wireSize() const;

  std::string mToken;
  bool mHasToken = false;
  std::vector<uint8_t> mData;
  std::vector<Object> mObjects;
  std::vector<std::unique_ptr<Buffer>> mBuffers;
  mutable size_t mDataPos = 0;
  mutable size_t mNextBuffer = 0;
};

}  // namespace hardware
}  // namespace android
