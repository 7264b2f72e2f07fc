// Four worker threads that convey units (copy and move files between
// media) and report each finished unit back on the poll-loop thread.
#pragma once

#include <stdint.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "modem_log/src/runtime/concurrent_queue.h"
#include "modem_log/src/storage/convey_unit_base.h"
#include "modem_log/src/runtime/fd_handler.h"

class StorageManager;

class ConveyWorkshop : public FdHandler {
 public:
  static constexpr int kWorkers = 4;
  static constexpr size_t kMaxClients = 255;

  // Worker commands: kind in bits 16 to 23, argument in bits 0 to 15.
  static constexpr unsigned kCmdNewUnits = 0x10000;
  static constexpr unsigned kCmdQuit = 0x20000;
  static constexpr unsigned kCmdStorInactive = 0x30000;
  static constexpr unsigned kCmdMediaChanged = 0x40000;
  static constexpr unsigned kCmdClear = 0x50000;
  static constexpr unsigned kCmdCancelClient = 0x60000;

  // Result bytes of the workers.
  static constexpr unsigned char kResUnitDone = 0;
  static constexpr unsigned char kResClearAck = 1;
  static constexpr unsigned char kResQuitInterrupted = 3;

  using UnitPtr = std::unique_ptr<ConveyUnitBase>;
  // Receives each finished unit, or none when the workshop was cleared.
  using Callback = void (*)(void* client, UnitPtr unit);

  struct ConveyClient {
    void* client = nullptr;
    unsigned pending = 0;
    Callback callback = nullptr;
    void item_done(UnitPtr unit);
  };

  ConveyWorkshop(StorageManager* manager, Multiplexer* multiplexer);
  ~ConveyWorkshop() override;

  bool init();
  bool attach_request(void* client, Callback cb, std::vector<UnitPtr> units);
  bool add_new_unit(void* client, UnitPtr unit);
  void cancel_client(void* client);
  void clear();
  void process(int events) override;

  void item_done(UnitPtr unit);
  static void current_media_changed(void* workshop);
  static void media_inactive(void* workshop, unsigned storage_id);

  size_t client_count() const { return clients_.size(); }
  int workers_alive() const { return alive_.load(); }

 private:
  void work_routine(int index);
  void send_cmd(unsigned cmd);
  void send_result(unsigned char res);
  std::vector<UnitPtr> take_pending();
  void trim_idle_clients();
  void subscribe();
  void unsubscribe();

  bool initialized_ = false;
  StorageManager* manager_;
  ConcurrentQueue<ConveyUnitBase> pending_;
  ConcurrentQueue<ConveyUnitBase> finished_;
  std::vector<std::thread> workers_;
  ConcurrentQueue<unsigned> cmds_[kWorkers];
  int worker_fd_ = -1;
  std::vector<std::unique_ptr<ConveyClient>> clients_;
  bool subscribed_ = false;
  std::atomic<int> alive_{0};
};
