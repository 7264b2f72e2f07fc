/*
 * Turns the commands queued for a worker into a decision on the unit it is running. Bits 16 to 23
 * of a command give its kind, the low 16 bits a storage id or client index. A command that
 * concerns this unit sets the state it ends with and stops it; others are passed over.
 */
#include "modem_log/src/storage/convey_unit_base.h"

ConveyUnitBase::ConveyUnitBase(StorageManager* manager, CpType type, CpClass cls, uint32_t src_id, uint32_t dest_id)
    : manager_(manager), type_(type), class_(cls), src_id_(src_id), dest_id_(dest_id), auto_dest_(dest_id == kNoStorage) {}

bool ConveyUnitBase::keep_going(const Check& check) {
  for (;;) {
    unsigned cmd = check(false);
    if (cmd == 0) return true;
    if (!on_event(cmd)) return false;
  }
}

bool ConveyUnitBase::on_event(unsigned cmd) {
  unsigned kind = (cmd >> 16) & 0xFF;
  unsigned arg = cmd & 0xFFFF;
  switch (kind) {
    case 0:
    case 1:
      return true;
    case 2:
      state_ = QUIT;
      return false;
    case 3:
      if (arg == src_id_) {
        state_ = SRC_INACTIVE;
        return false;
      }
      if (arg == dest_id_) {
        if (auto_dest_) {
          state_ = DEST_INACTIVE_AUTO;
          drop_dest();
          dest_id_ = kNoStorage;
        } else {
          state_ = DEST_INACTIVE;
        }
        return false;
      }
      return true;
    case 4:
      // An automatic unit that has no destination also ends here, because kNoStorage cannot equal
      // a 16-bit argument.
      if (auto_dest_ && dest_id_ != arg) {
        state_ = MEDIA_CHANGED;
        return false;
      }
      return true;
    case 5:
      state_ = CLEARED;
      return false;
    case 6:
      if (arg == client_index_) {
        state_ = CLIENT_CANCELED;
        return false;
      }
      return true;
    default:
      return true;
  }
}
