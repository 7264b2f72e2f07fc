// Transport status of a HIDL call and the Return that carries it with a value.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>

#include <hidl/ref_counting.h>

namespace android {
namespace hardware {

class Parcel;

// An exception code, a transport error (status_t) and a message. Only the
// exception code and its message travel; the transport error belongs to the
// side whose own transaction produced it.
class Status {
 public:
  enum Exception : int32_t {
    EX_NONE = 0,
    EX_ILLEGAL_ARGUMENT = -3,
    EX_NULL_POINTER = -4,
    EX_TRANSACTION_FAILED = -129,
  };

  static Status ok() { return Status(); }
  static Status fromExceptionCode(int32_t code);
  static Status fromExceptionCode(int32_t code, const char* message);
  static Status fromStatusT(status_t status);

  Status() = default;
  void setFromStatusT(status_t status);
  void setException(int32_t code, const std::string& message);

  bool isOk() const { return mException == EX_NONE; }
  int32_t exceptionCode() const { return mException; }
  status_t transactionError() const { return mErrorCode; }
  const std::string& exceptionMessage() const { return mMessage; }
  std::string description() const;

  // Returns OK or the parcel's status_t.
  status_t writeToParcel(Parcel* parcel) const;
  status_t readFromParcel(const Parcel& parcel);

 private:
  int32_t mException = EX_NONE;
  status_t mErrorCode = OK;
  std::string mMessage;
};

namespace details {
// Ends the process through the fatal log assertion when the status is not ok.
void assertOk(const Status& status);
}  // namespace details

class return_status {
 public:
  return_status() = default;
  return_status(const Status& s) : mStatus(s) {}
  bool isOk() const { return mStatus.isOk(); }
  bool isDeadObject() const {
    return mStatus.exceptionCode() == Status::EX_TRANSACTION_FAILED &&
           mStatus.transactionError() == DEAD_OBJECT;
  }
  const Status& getStatus() const { return mStatus; }
  std::string description() const { return mStatus.description(); }
  void assertOk() const { details::assertOk(mStatus); }

 protected:
  Status mStatus;
};

template <typename T>
class Return : public return_status {
 public:
  Return(T v) : mVal(std::move(v)) {}
  Return(const Status& s) : return_status(s), mVal() {}
  T withDefault(T def) const { return isOk() ? mVal : def; }
  // The value; the status must be ok.
  operator T() const {
    assertOk();
    return mVal;
  }

 private:
  T mVal;
};

template <>
class Return<void> : public return_status {
 public:
  Return() = default;
  Return(const Status& s) : return_status(s) {}
};

inline Return<void> Void() { return Return<void>(); }

}  // namespace hardware
}  // namespace android
