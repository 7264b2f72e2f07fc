/*
 * Writes and checks a hidl_string's characters as a buffer embedded in the one that holds the
 * string object. Both sides count the terminator, so an empty string still takes one byte.
 */
#include <hidl/HidlBinderSupport.h>

namespace android {
namespace hardware {

status_t writeEmbeddedToParcel(const hidl_string& string, Parcel* parcel, size_t parentHandle,
                               size_t parentOffset) {
  return parcel->writeEmbeddedBuffer(string.c_str(), string.size() + 1, nullptr, parentHandle,
                                     parentOffset, Parcel::kStringBuffer, 1);
}

status_t readEmbeddedFromParcel(const hidl_string& string, const Parcel& parcel,
                                size_t parentHandle, size_t parentOffset) {
  const void* out = nullptr;
  status_t rc = parcel.readEmbeddedBuffer(string.size() + 1, nullptr, parentHandle, parentOffset,
                                          &out);
  if (rc != OK) return rc;
  // The parcel's buffer must be the very one the string points to.
  return out == static_cast<const void*>(string.c_str()) ? OK : BAD_VALUE;
}

}  // namespace hardware
}  // namespace android
