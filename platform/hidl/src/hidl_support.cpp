/*
 * Fixes the sizes of the HIDL value types and manages the buffer of hidl_string, which is either
 * owned or borrowed as mOwnsBuffer tells.
 */
#include <hidl/HidlSupport.h>

#include <stddef.h>

namespace android {
namespace hardware {

// The parcel's wire form depends on these offsets.
static_assert(sizeof(hidl_string) == hidl_layout::kSize, "hidl_string must be 16 bytes");
static_assert(sizeof(hidl_vec<uint8_t>) == hidl_layout::kSize, "hidl_vec must be 16 bytes");
static_assert(sizeof(hidl_vec<hidl_string>) == hidl_layout::kSize, "hidl_vec must be 16 bytes");
static_assert(sizeof(hidl_array<uint8_t, 32>) == 32, "hidl_array is flat");

const char hidl_string::kEmpty[1] = {0};
const size_t hidl_string::kOffsetOfBuffer = hidl_layout::kPointerOffset;

// Does not free a buffer held before, so the caller must have let go of it. A size of 3 allocates
// 4 bytes; null data is fine with size 0.
void hidl_string::copyFrom(const char* data, size_t size) {
  char* buf = new char[size + 1];
  if (size) memcpy(buf, data, size);
  buf[size] = '\0';
  mBuffer.ptr = buf;
  mSize = static_cast<uint32_t>(size);
  mOwnsBuffer = true;
}

void hidl_string::moveFrom(hidl_string& o) {
  mBuffer = o.mBuffer;
  mSize = o.mSize;
  mOwnsBuffer = o.mOwnsBuffer;
  o.mBuffer.ptr = kEmpty;
  o.mSize = 0;
  o.mOwnsBuffer = false;
}

// Borrows data without copying, so it must outlive its use here.
void hidl_string::setToExternal(const char* data, size_t size) {
  clear();
  mBuffer.ptr = data;
  mSize = static_cast<uint32_t>(size);
}

void hidl_string::clear() {
  if (mOwnsBuffer) delete[] mBuffer.ptr;
  // The shared empty string keeps the pointer valid and is never deleted, as ownership is cleared
  // too.
  mBuffer.ptr = kEmpty;
  mSize = 0;
  mOwnsBuffer = false;
}

}  // namespace hardware
}  // namespace android
