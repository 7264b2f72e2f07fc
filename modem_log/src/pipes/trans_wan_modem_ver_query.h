// Asks the cellular modem for its software version on its diagnostic device
// and keeps the text of the reply. The query is sent at most three times, 2 s
// apart.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "modem_log/src/storage/diag_frame.h"
#include "modem_log/src/runtime/timer_mgr.h"
#include "modem_log/src/pipes/trans_diag_device.h"

class LogPipeHandler;

class TransWanModemVerQuery : public TransDiagDevice {
 public:
  // Sequence 0, length 8, type 0, subtype 0, no payload.
  static constexpr uint8_t kQuery[10] = {0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x7E};
  static constexpr unsigned kMaxTries = 3;
  static constexpr unsigned kReplyTimeoutMs = 2000;

  explicit TransWanModemVerQuery(LogPipeHandler* handler);
  ~TransWanModemVerQuery() override;

  // 1 pending; 0 ended with -1 (the caller deletes it).
  int execute() override;
  int cancel() override;
  // True when the reply was found and the transaction has ended.
  bool process(DataBuffer& buffer) override;

  // The reply's payload, byte for byte (once finished with 0).
  const std::vector<uint8_t>& reply() const { return reply_; }

 private:
  int start_query();
  static void ver_query_timeout(void* client);

  LogPipeHandler* handler_;
  DiagStreamParser parser_;
  unsigned tries_ = 0;
  TimerManager::Timer* timer_ = nullptr;
  std::vector<uint8_t> reply_;
};
