// One conveyance job run by a workshop worker: prepared and registered on the
// poll-loop thread, conveyed on a worker thread.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <functional>

#include "modem_log/src/runtime/cp_class.h"
#include "modem_log/src/runtime/cp_type.h"

class StorageManager;

class ConveyUnitBase {
 public:
  enum State {
    CREATED = 0,
    CONVEYING = 1,
    QUIT = 2,
    SRC_INACTIVE = 3,
    DEST_INACTIVE = 4,       // fixed destination
    DEST_INACTIVE_AUTO = 5,  // automatic destination, which is dropped
    MEDIA_CHANGED = 6,
    CLEARED = 7,
    CLIENT_CANCELED = 8,
    FAILED = 9,
    DONE = 10,
  };
  static constexpr uint32_t kNoStorage = 0xFFFFFFFFu;
  static constexpr uint8_t kNoClient = 255;

  // The worker's next command, 0 when there is none (the argument asks to
  // wait for one).
  using Check = std::function<unsigned(bool)>;

  ConveyUnitBase(StorageManager* manager, CpType type, CpClass cls, uint32_t src_id, uint32_t dest_id);
  virtual ~ConveyUnitBase() = default;
  ConveyUnitBase(const ConveyUnitBase&) = delete;
  ConveyUnitBase& operator=(const ConveyUnitBase&) = delete;

  virtual bool pre_convey() = 0;
  virtual void convey_method(const Check& check, uint8_t* buf, size_t size) = 0;
  virtual void post_convey() = 0;
  virtual void clear_result() = 0;
  virtual bool check_src() = 0;
  virtual bool check_dest() = 0;

  int state() const { return state_; }
  void set_state(int state) { state_ = state; }
  CpType cp_type() const { return type_; }
  CpClass cp_class() const { return class_; }
  uint32_t src_storage_id() const { return src_id_; }
  uint32_t dest_storage_id() const { return dest_id_; }
  uint8_t client_index() const { return client_index_; }
  void set_client_index(uint8_t index) { client_index_ = index; }
  bool auto_dest() const { return auto_dest_; }

 protected:
  // Takes every command waiting for this worker; false (with the state set)
  // when one of them ends the unit.
  bool keep_going(const Check& check);
  // The decision on one command: true to go on.
  bool on_event(unsigned cmd);
  // The destination location went away: forget it.
  virtual void drop_dest() {}

  int state_ = CREATED;
  StorageManager* manager_;
  CpType type_;
  CpClass class_;
  uint32_t src_id_;
  uint32_t dest_id_;
  uint8_t client_index_ = kNoClient;
  bool auto_dest_;
};
