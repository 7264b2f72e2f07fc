// HIDL value types: hidl_string, hidl_vec, hidl_array and hidl_handle.
// hidl_string and hidl_vec are 16 bytes (data pointer at 0, size at 8,
// owns-buffer flag at 12): parcel buffers carry them as they are in memory.
// A copy owns its data; a value read from a parcel points into the parcel.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <string>
#include <vector>

#include <hidl/ref_counting.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {
struct IBase;
}  // namespace V1_0
}  // namespace base
}  // namespace hidl

namespace hardware {

// Told when the object behind a proxy dies.
struct hidl_death_recipient : public virtual RefBase {
  virtual void serviceDied(uint64_t cookie, const wp<::android::hidl::base::V1_0::IBase>& who) = 0;
};

namespace details {
// A pointer that is always 64 bits wide, so the layout is the same on every build.
template <typename T>
union hidl_pointer {
  T* ptr;
  uint64_t raw;
};
static_assert(sizeof(hidl_pointer<char>) == 8, "pointer field must be 8 bytes");
}  // namespace details

class hidl_string {
 public:
  hidl_string() { mBuffer.raw = 0; mBuffer.ptr = kEmpty; }
  hidl_string(const char* s) : hidl_string() { if (s) copyFrom(s, strlen(s)); }
  hidl_string(const char* s, size_t n) : hidl_string() { copyFrom(s, n); }
  hidl_string(const std::string& s) : hidl_string() { copyFrom(s.data(), s.size()); }
  hidl_string(const hidl_string& o) : hidl_string() { copyFrom(o.c_str(), o.size()); }
  hidl_string(hidl_string&& o) noexcept : hidl_string() { moveFrom(o); }
  ~hidl_string() { clear(); }

  hidl_string& operator=(const hidl_string& o) {
    if (this != &o) { clear(); copyFrom(o.c_str(), o.size()); }
    return *this;
  }
  hidl_string& operator=(hidl_string&& o) noexcept {
    if (this != &o) { clear(); moveFrom(o); }
    return *this;
  }
  hidl_string& operator=(const char* s) { clear(); if (s) copyFrom(s, strlen(s)); return *this; }

  const char* c_str() const { return mBuffer.ptr; }
  size_t size() const { return mSize; }
  bool empty() const { return mSize == 0; }
  operator std::string() const { return std::string(c_str(), size()); }
  bool operator==(const hidl_string& o) const {
    return mSize == o.mSize && memcmp(c_str(), o.c_str(), mSize) == 0;
  }
  bool operator!=(const hidl_string& o) const { return !(*this == o); }
  bool operator==(const char* s) const { return s && *this == hidl_string(s); }

  // Points at characters owned elsewhere (a parcel's buffer); no copy.
  void setToExternal(const char* data, size_t size);
  void clear();

  static const size_t kOffsetOfBuffer;

 private:
  void copyFrom(const char* data, size_t size);
  void moveFrom(hidl_string& o);

  static const char kEmpty[1];
  details::hidl_pointer<const char> mBuffer;
  uint32_t mSize = 0;
  bool mOwnsBuffer = false;
};

template <typename T>
class hidl_vec {
 public:
  hidl_vec() { mBuffer.raw = 0; }
  hidl_vec(size_t n) : hidl_vec() { resize(n); }
  hidl_vec(std::initializer_list<T> list) : hidl_vec() { assign(list.begin(), list.size()); }
  hidl_vec(const std::vector<T>& v) : hidl_vec() { assign(v.data(), v.size()); }
  hidl_vec(const hidl_vec& o) : hidl_vec() { assign(o.data(), o.size()); }
  hidl_vec(hidl_vec&& o) noexcept : hidl_vec() { moveFrom(o); }
  ~hidl_vec() { clear(); }

  hidl_vec& operator=(const hidl_vec& o) {
    if (this != &o) { clear(); assign(o.data(), o.size()); }
    return *this;
  }
  hidl_vec& operator=(hidl_vec&& o) noexcept {
    if (this != &o) { clear(); moveFrom(o); }
    return *this;
  }

  size_t size() const { return mSize; }
  T* data() { return mBuffer.ptr; }
  const T* data() const { return mBuffer.ptr; }
  T& operator[](size_t i) { return mBuffer.ptr[i]; }
  const T& operator[](size_t i) const { return mBuffer.ptr[i]; }
  T* begin() { return data(); }
  T* end() { return data() + mSize; }
  const T* begin() const { return data(); }
  const T* end() const { return data() + mSize; }
  operator std::vector<T>() const { return std::vector<T>(begin(), end()); }
  bool operator==(const hidl_vec& o) const {
    return mSize == o.mSize && std::equal(begin(), end(), o.begin());
  }

  void resize(size_t n) {
    T* fresh = n ? new T[n]() : nullptr;
    for (size_t i = 0; i < std::min<size_t>(n, mSize); ++i) fresh[i] = std::move(mBuffer.ptr[i]);
    clear();
    mBuffer.ptr = fresh;
    mSize = static_cast<uint32_t>(n);
    mOwnsBuffer = true;
  }
  // Points at elements owned elsewhere (a parcel's buffer); no copy.
  void setToExternal(T* data, size_t size) {
    clear();
    mBuffer.ptr = data;
    mSize = static_cast<uint32_t>(size);
    mOwnsBuffer = false;
  }
  void clear() {
    if (mOwnsBuffer) delete[] mBuffer.ptr;
    mBuffer.ptr = nullptr;
    mSize = 0;
    mOwnsBuffer = false;
  }

 private:
  void assign(const T* src, size_t n) {
    resize(n);
    for (size_t i = 0; i < n; ++i) mBuffer.ptr[i] = src[i];
  }
  void moveFrom(hidl_vec& o) {
    mBuffer = o.mBuffer;
    mSize = o.mSize;
    mOwnsBuffer = o.mOwnsBuffer;
    o.mBuffer.raw = 0;
    o.mSize = 0;
    o.mOwnsBuffer = false;
  }

  details::hidl_pointer<T> mBuffer;
  uint32_t mSize = 0;
  bool mOwnsBuffer = false;

  template <typename U>
  friend struct hidl_vec_layout;
};

// Offsets the wire form relies on, checked at compile time in the runtime.
struct hidl_layout {
  static constexpr size_t kSize = 16;
  static constexpr size_t kPointerOffset = 0;
  static constexpr size_t kSizeOffset = 8;
  static constexpr size_t kOwnsOffset = 12;
};

// A fixed array, flat in memory (no header), as a parcel carries it.
template <typename T, size_t N>
class hidl_array {
 public:
  hidl_array() = default;
  hidl_array(const T* src) { std::copy(src, src + N, mBuffer); }
  T& operator[](size_t i) { return mBuffer[i]; }
  const T& operator[](size_t i) const { return mBuffer[i]; }
  T* data() { return mBuffer; }
  const T* data() const { return mBuffer; }
  static constexpr size_t size() { return N; }
  bool operator==(const hidl_array& o) const { return std::equal(mBuffer, mBuffer + N, o.mBuffer); }

 private:
  T mBuffer[N] = {};
};

// A handle of file descriptors. The host transport carries none, so only a
// null or empty handle travels.
class hidl_handle {
 public:
  hidl_handle() = default;
  explicit hidl_handle(std::vector<int> fds) : mFds(std::move(fds)), mNull(false) {}
  bool isNull() const { return mNull; }
  size_t fdCount() const { return mFds.size(); }

 private:
  std::vector<int> mFds;
  bool mNull = true;
};

}  // namespace hardware
}  // namespace android
