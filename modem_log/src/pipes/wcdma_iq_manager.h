// WCDMA I/Q capture of the cellular modem: the I/Q buffer driver reports a
// filled buffer of its mapped memory; the manager makes a segment file for
// it, lets its storage thread copy the buffer into the file and then tells
// the driver that the buffer may be reused. At most 60 segment files are
// kept; older ones are deleted.
#pragma once

#include <stdint.h>

#include <list>
#include <mutex>
#include <string>
#include <thread>

#include "modem_log/src/runtime/fd_handler.h"
#include "modem_log/src/storage/log_file.h"

class CpStorage;
class LogPipeHandler;

class WcdmaIqManager : public FdHandler {
 public:
  enum State { IQ_STOPPED = 0, IQ_WAITING = 1, IQ_SAVING = 2, IQ_PAUSED = 3 };

  // Commands to the storage thread and its answers, one byte each.
  static constexpr uint8_t kCmdExit = 0;
  static constexpr uint8_t kCmdStop = 1;
  static constexpr uint8_t kCmdSave = 2;
  static constexpr uint8_t kRespAck = 101;
  static constexpr uint8_t kRespSaved = 102;  // IQST_SAVED

  static constexpr unsigned kMostFiles = 60;
  static constexpr size_t kChunkSize = 0xA00000;  // 10 MiB
  static constexpr const char kDevice[] = "/dev/iq_mem";
  static constexpr const char kSizeFile[] = "/sys/module/tulk_iq/parameters/iq_size";
  // A module parameter's text fills a page at most.
  static constexpr size_t kSizeFileMax = 4096;

  // The main-thread end of the socket pair to the storage thread.
  class SaveIqNotifier : public FdHandler {
   public:
    SaveIqNotifier(int fd, WcdmaIqManager* mgr);
    // Reads every byte the thread sent and hands each to the manager.
    void process(int events) override;
    // 0, or -1 when the byte was not written.
    int send_command(int cmd);
    // Blocks until the thread sends a byte: the byte, or -1.
    int wait_response();

   private:
    WcdmaIqManager* mgr_;
  };

  explicit WcdmaIqManager(LogPipeHandler* owner);
  ~WcdmaIqManager() override;

  // 0, or -1 when not stopped or when the device, the mapping or the thread
  // cannot be set up.
  int start(CpStorage* storage);
  int stop();
  // -1 when stopped.
  int pause();
  int resume();
  // Forgets the segment files (they stay on the medium).
  void pre_clear();

  // The driver has a filled buffer.
  void process(int events) override;
  static void notify_stor_inactive(void* client, unsigned storage_id);

  int state() const { return state_; }
  size_t segment_count() const { return seg_list_.size(); }
  // The storage thread's end of the socket pair (-1 while stopped).
  int thread_socket() const { return thread_sock_; }

 private:
  int prepare_iq_mem_map();
  int start_saving_thread();
  LogFileRef create_seg_file();
  bool gen_iq_file_name(std::string& name) const;
  void stor_thread();
  // On the storage thread: 0 ends the thread, 1 goes on.
  int process_save();
  void process_stor_response(int resp);
  void clear_iq_files();
  // Waits for the thread's acknowledgement of a stop; other bytes are dropped.
  void wait_ack();
  void close_current(bool count);
  void unmap();

  LogPipeHandler* owner_;
  CpStorage* storage_ = nullptr;
  int state_ = IQ_STOPPED;
  std::list<LogFileRef> seg_list_;
  uint8_t* map_ = nullptr;
  uint32_t map_size_ = 0;
  LogFileRef cur_file_;  // guarded by mutex_
  SaveIqNotifier* notifier_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  int thread_sock_ = -1;
  uint32_t saved_ = 0;  // guarded by mutex_
};
