/*
 * Writes and reads the vectors, strings and handles that the base operations pass. A value goes
 * out as its own header buffer, followed by the memory it points to as embedded buffers, each tied
 * to its parent by a handle and an offset. Readers must take the buffers in the order the writers
 * put them, and hand back pointers into the parcel instead of copies. A failed step stops the
 * rest, and its status is returned.
 */
#include "platform/hidl/src/base_marshal.h"

#include <hidl/HidlBinderSupport.h>

namespace android {
namespace hidl {
namespace base {
namespace V1_0 {
namespace marshal {

using ::android::hardware::readEmbeddedFromParcel;
using ::android::hardware::writeEmbeddedToParcel;

status_t writeStrings(Parcel* p, const hidl_vec<hidl_string>& v) {
  size_t h, child;
  status_t rc = p->writeBuffer(&v, sizeof(v), &h);
  if (rc == OK) rc = writeEmbeddedToParcel(v, p, h, 0, &child);
  // Each string's characters hang off its slot in the element buffer: the third string has the
  // offset 2 * sizeof(hidl_string). An empty vector skips the loop.
  for (size_t i = 0; rc == OK && i < v.size(); ++i) {
    rc = writeEmbeddedToParcel(v[i], p, child, i * sizeof(hidl_string));
  }
  return rc;
}

status_t readStrings(const Parcel& p, const hidl_vec<hidl_string>** out) {
  size_t h, child;
  const void* raw;
  status_t rc = p.readBuffer(sizeof(hidl_vec<hidl_string>), &h, &raw);
  if (rc != OK) return rc;
  const auto* v = static_cast<const hidl_vec<hidl_string>*>(raw);
  rc = readEmbeddedFromParcel(*v, p, h, 0, &child);
  for (size_t i = 0; rc == OK && i < v->size(); ++i) {
    rc = readEmbeddedFromParcel((*v)[i], p, child, i * sizeof(hidl_string));
  }
  // The pointer is set only after every part has been read, and it holds only as long as the
  // parcel does.
  if (rc == OK) *out = v;
  return rc;
}

status_t writeString(Parcel* p, const hidl_string& s) {
  size_t h;
  status_t rc = p->writeBuffer(&s, sizeof(s), &h);
  return rc == OK ? writeEmbeddedToParcel(s, p, h, 0) : rc;
}

status_t readString(const Parcel& p, const hidl_string** out) {
  size_t h;
  const void* raw;
  status_t rc = p.readBuffer(sizeof(hidl_string), &h, &raw);
  if (rc != OK) return rc;
  const auto* s = static_cast<const hidl_string*>(raw);
  rc = readEmbeddedFromParcel(*s, p, h, 0);
  if (rc == OK) *out = s;
  return rc;
}

// The hashes are plain 32-byte arrays without pointers, so the one element buffer carries them all
// and no loop per element is needed.
status_t writeHashes(Parcel* p, const hidl_vec<hidl_array<uint8_t, 32>>& v) {
  size_t h, child;
  status_t rc = p->writeBuffer(&v, sizeof(v), &h);
  return rc == OK ? writeEmbeddedToParcel(v, p, h, 0, &child) : rc;
}

status_t readHashes(const Parcel& p, const hidl_vec<hidl_array<uint8_t, 32>>** out) {
  size_t h, child;
  const void* raw;
  status_t rc = p.readBuffer(sizeof(hidl_vec<hidl_array<uint8_t, 32>>), &h, &raw);
  if (rc != OK) return rc;
  const auto* v = static_cast<const hidl_vec<hidl_array<uint8_t, 32>>*>(raw);
  rc = readEmbeddedFromParcel(*v, p, h, 0, &child);
  if (rc == OK) *out = v;
  return rc;
}

status_t writeHandle(Parcel* p, const hidl_handle& h) {
  // A handle with descriptors is refused before anything is written, so the parcel stays as it
  // was.
  if (h.fdCount() != 0) return BAD_VALUE;
  return p->writeUint32(0);
}

status_t readHandle(const Parcel& p, hidl_handle* h) {
  uint32_t count = 0;
  status_t rc = p.readUint32(&count);
  if (rc != OK) return rc;
  // A nonzero count would mean descriptors that this form cannot carry, so the handle is left
  // untouched.
  if (count != 0) return BAD_VALUE;
  *h = hidl_handle();
  return OK;
}

}  // namespace marshal
}  // namespace V1_0
}  // namespace base
}  // namespace hidl
}  // namespace android
