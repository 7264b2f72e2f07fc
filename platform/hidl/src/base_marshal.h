// Parcel forms of the base operations' arguments and results, shared by the
// base proxy and the base stub.
#pragma once

#include <android/hidl/base/1.0/IBase.h>
#include <hwbinder/Parcel.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {
namespace marshal {

using ::android::hardware::Parcel;

// A vector of strings: its header, its elements, each element's characters.
status_t writeStrings(Parcel* p, const hidl_vec<hidl_string>& v);
// Points *out at the vector inside the parcel.
status_t readStrings(const Parcel& p, const hidl_vec<hidl_string>** out);

status_t writeString(Parcel* p, const hidl_string& s);
status_t readString(const Parcel& p, const hidl_string** out);

status_t writeHashes(Parcel* p, const hidl_vec<hidl_array<uint8_t, 32>>& v);
status_t readHashes(const Parcel& p, const hidl_vec<hidl_array<uint8_t, 32>>** out);

// Only a null or empty handle travels: its descriptor count, always 0.
status_t writeHandle(Parcel* p, const hidl_handle& h);
status_t readHandle(const Parcel& p, hidl_handle* h);

}  // namespace marshal
}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
