// Test support: records every outgoing transaction of the process and
// answers or fails the ones a test scripts, whatever the transport.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <hwbinder/BpHwBinder.h>
#include <hwbinder/Parcel.h>
#include "platform/hidl/testing/wire_helpers.h"

namespace android {
namespace hardware {
namespace testing {

class TransactionRecorder : public TransactionObserver {
 public:
  using WriteReply = std::function<void(Parcel* reply)>;

  TransactionRecorder() { mPrevious = details::setTransactionObserver(this); }
  ~TransactionRecorder() override { details::setTransactionObserver(mPrevious); }

  std::vector<RecordedTransaction> transactions() const {
    std::lock_guard<std::mutex> l(mLock);
    return mSeen;
  }
  // The next transaction with this code is answered with this reply, sent
  // through the wire form like any other.
  void answer(uint32_t code, WriteReply write) {
    std::lock_guard<std::mutex> l(mLock);
    mAnswers[code] = std::move(write);
  }
  // The next transaction with this code fails with this status.
  void fail(uint32_t code, status_t status) {
    std::lock_guard<std::mutex> l(mLock);
    mFailures[code] = status;
  }

  bool onTransaction(const RecordedTransaction& t, const Parcel&, Parcel* reply,
                     status_t* status) override {
    WriteReply write;
    {
      std::lock_guard<std::mutex> l(mLock);
      mSeen.push_back(t);
      if (auto f = mFailures.find(t.code); f != mFailures.end()) {
        *status = f->second;
        mFailures.erase(f);
        return true;
      }
      auto a = mAnswers.find(t.code);
      if (a == mAnswers.end()) return false;
      write = std::move(a->second);
      mAnswers.erase(a);
    }
    Parcel scripted;
    write(&scripted);
    ObjectTable table;
    std::vector<uint8_t> wire;
    *status = scripted.flatten(&wire, table.flattener());
    if (*status == OK) *status = reply->unflatten(wire.data(), wire.size(), table.resolver());
    return true;
  }

 private:
  TransactionObserver* mPrevious = nullptr;
  mutable std::mutex mLock;
  std::vector<RecordedTransaction> mSeen;       // guarded by mLock
  std::map<uint32_t, WriteReply> mAnswers;      // guarded by mLock
  std::map<uint32_t, status_t> mFailures;       // guarded by mLock
};

}  // namespace testing
}  // namespace hardware
}  // namespace android
