// Bodies of hidl_string and hidl_vec in a parcel: the header is written or
// read as (part of) a buffer, its characters or elements as the embedded
// child of that buffer at the header's offset.
#pragma once

#include <hidl/HidlSupport.h>
#include <hidl/Status.h>
#include <hwbinder/Parcel.h>

namespace android {
namespace hardware {

status_t writeEmbeddedToParcel(const hidl_string& string, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset);
// The header must be the one inside the parent buffer of this parcel; its
// characters then point into the parcel. BAD_VALUE when the next buffer is
// not its child.
status_t readEmbeddedFromParcel(const hidl_string& string, const Parcel& parcel,
                                size_t parentHandle, size_t parentOffset);

template <typename T>
status_t writeEmbeddedToParcel(const hidl_vec<T>& vec, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset, size_t* handle) {
  return parcel->writeEmbeddedBuffer(vec.data(), vec.size() * sizeof(T), handle, parentHandle,
                                     parentOffset, Parcel::kVectorBuffer, sizeof(T));
}

template <typename T>
status_t readEmbeddedFromParcel(const hidl_vec<T>& vec, const Parcel& parcel, size_t parentHandle,
                                size_t parentOffset, size_t* handle) {
  const void* out = nullptr;
  status_t rc = parcel.readEmbeddedBuffer(vec.size() * sizeof(T), handle, parentHandle,
                                          parentOffset, &out);
  if (rc != OK) return rc;
  return out == static_cast<const void*>(vec.data()) ? OK : BAD_VALUE;
}

}  // namespace hardware
}  // namespace android
