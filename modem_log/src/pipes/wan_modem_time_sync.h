// Alignment of the cellular modem's clock with the AP's: the latest record
// of the CP time source, which pairs the CP's system count with the AP's
// uptime, and its client on the abstract socket "cp_time_sync_server".
#pragma once

#include <stdint.h>

#include "modem_log/src/pipes/data_process_handler.h"
#include "modem_log/src/runtime/timer_mgr.h"

// The CP time source's record, also its wire format (8 bytes, little-endian).
struct time_sync {
  uint32_t sys_cnt;  // CP system count, milliseconds
  uint32_t uptime;   // AP uptime in seconds when sys_cnt was taken
};

class WanModemTimeSync {
 public:
  using UpdateCallback = void (*)(void* client, const time_sync& ts);

  WanModemTimeSync() = default;
  virtual ~WanModemTimeSync() = 0;
  WanModemTimeSync(const WanModemTimeSync&) = delete;
  WanModemTimeSync& operator=(const WanModemTimeSync&) = delete;

  virtual void on_modem_alive() = 0;
  // The CP asserted: its count no longer follows the record.
  virtual void on_modem_assert();
  virtual int start() = 0;

  void set_time_update_callback(void* client, UpdateCallback cb) {
    client_ = client;
    callback_ = cb;
  }
  void cleanup_time_update_callback() {
    client_ = nullptr;
    callback_ = nullptr;
  }
  // False while no record is known.
  bool get_time_sync_info(time_sync& ts) const;

 protected:
  void on_time_updated(const time_sync& ts);

 private:
  bool valid_ = false;
  time_sync ts_{};
  void* client_ = nullptr;
  UpdateCallback callback_ = nullptr;
};

class WanModemTimeSyncRefnotify : public WanModemTimeSync, public DataProcessHandler {
 public:
  static constexpr const char kServer[] = "cp_time_sync_server";
  static constexpr unsigned kBufferSize = 64;
  static constexpr unsigned kRetryDelayMs = 500;

  WanModemTimeSyncRefnotify(ControllerOps* ctrl, Multiplexer* multiplexer);
  ~WanModemTimeSyncRefnotify() override;

  // Connects, or retries every 500 ms until the server accepts: 0; -1 when
  // the connection cannot be made non-blocking (no further attempt).
  int start() override;
  static void connect_server(void* client);

  void on_modem_alive() override {}
  void on_modem_assert() override { WanModemTimeSync::on_modem_assert(); }

  bool connected() const { return fd_ >= 0; }

 protected:
  void process_data() override;
  void process_conn_closed() override;
  void process_conn_error(int err) override;

 private:
  void reconnect();

  TimerManager::Timer* reconnect_timer_ = nullptr;
};
