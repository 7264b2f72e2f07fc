/*
 * Builds, prints and serialises a call result held as an exception code, a status_t and a message.
 * The static factories fill a fresh object through the setters, while the parcel methods carry the
 * exception code and, for a failure, the message. assertOk ends the process with the printed form
 * when a status is not ok.
 */
#include <hidl/Status.h>

#include <android/log.h>

#include <sstream>

#include <hwbinder/Parcel.h>

namespace android {
namespace hardware {

Status Status::fromExceptionCode(int32_t code) { return fromExceptionCode(code, ""); }

Status Status::fromExceptionCode(int32_t code, const char* message) {
  Status s;
  s.setException(code, message ? message : "");
  return s;
}

Status Status::fromStatusT(status_t status) {
  Status s;
  s.setFromStatusT(status);
  return s;
}

void Status::setFromStatusT(status_t status) {
  mException = status == OK ? EX_NONE : EX_TRANSACTION_FAILED;
  mErrorCode = status;
  mMessage.clear();
}

void Status::setException(int32_t code, const std::string& message) {
  mException = code;
  mErrorCode = code == EX_NONE ? OK : mErrorCode;
  mMessage = message;
}

std::string Status::description() const {
  std::ostringstream out;
  if (mException == EX_NONE) return "No error";
  out << "Status(" << mException;
  if (mException == EX_TRANSACTION_FAILED) out << ", " << mErrorCode;
  out << "): '" << mMessage << "'";
  return out.str();
}

status_t Status::writeToParcel(Parcel* parcel) const {
  status_t rc = parcel->writeInt32(mException);
  // Success is a lone int32 with no string after it, and readFromParcel relies on that layout.
  if (rc != OK || mException == EX_NONE) return rc;
  return parcel->writeCString(mMessage.c_str());
}

status_t Status::readFromParcel(const Parcel& parcel) {
  int32_t code = 0;
  status_t rc = parcel.readInt32(&code);
  if (rc != OK) return rc;
  if (code == EX_NONE) {
    *this = Status();
    return OK;
  }
  std::string message;
  rc = parcel.readCString(&message);
  if (rc != OK) return rc;
  *this = Status();
  // Needs the reset above: for a code other than EX_NONE, setException keeps the old mErrorCode.
  setException(code, message);
  return OK;
}

namespace details {

void assertOk(const Status& status) {
  if (status.isOk()) return;
  __android_log_assert("isOk()", "HidlStatus", "a failed status was not checked: %s",
                       status.description().c_str());
}

}  // namespace details
}  // namespace hardware
}  // namespace android
