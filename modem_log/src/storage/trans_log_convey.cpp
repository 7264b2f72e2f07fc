/*
 * Passes a batch of convey units to the workshop and reports one result for all of them.
 * add_units() admits units whose two ends are usable, execute() hands them over, and unit_finish()
 * receives them back one at a time. remaining_ counts units not yet settled; at zero the result is
 * -1 if at least one failed. CpConveyManager starts a transaction at once only when its list is
 * empty, and queues it otherwise.
 */
#include "modem_log/src/storage/trans_log_convey.h"

#include "modem_log/src/storage/convey_workshop.h"
#include "modem_log/src/runtime/dm_log.h"

TransLogConvey::TransLogConvey(TransactionManager* manager, Type type, ConveyWorkshop* workshop)
    : TransModem(manager, type), workshop_(workshop) {}

TransLogConvey::~TransLogConvey() { cancel(); }

// An automatic destination is prepared first, since validation then checks it. Rejected units are
// dropped without counting as failures: of three units with one rejected, the other two alone
// decide the result.
void TransLogConvey::add_units(std::vector<UnitPtr> units) {
  for (UnitPtr& u : units) {
    if (u->auto_dest() && !u->pre_convey()) {
      ALOGE("%s: fail to prepare destination [%d(%s)]\n", "add_units", errno, strerror(errno));
      continue;
    }
    if (validation_check(u.get())) {
      units_.push_back(std::move(u));
      ++remaining_;
      ALOGE("%s: add unit: %d\n", "add_units", static_cast<int>(remaining_));
    } else {
      ALOGE("%s: not add unit: %d\n", "add_units", static_cast<int>(remaining_));
    }
  }
}

bool TransLogConvey::validation_check(ConveyUnitBase* unit) {
  if (unit->src_storage_id() == unit->dest_storage_id()) {
    ALOGE("%s: same src and dest [%d(%s)]\n", "validation_check", errno, strerror(errno));
    return false;
  }
  if (!unit->check_src()) {
    ALOGE("%s: source is not accessible [%d(%s)]\n", "validation_check", errno, strerror(errno));
    return false;
  }
  if (!unit->check_dest()) {
    ALOGE("%s: destination is not accessible [%d(%s)]\n", "validation_check", errno, strerror(errno));
    return false;
  }
  return true;
}

int TransLogConvey::execute() {
  if (units_.empty()) {
    ALOGE("%s: item_num is zero, not execute\n", "execute");
    on_finished(-1);
    return 0;
  }
  if (!workshop_ || !workshop_->attach_request(this, unit_finish, std::move(units_))) {
    // Refused (client table full): nothing will come back.
    units_.clear();
    remaining_ = 0;
    on_finished(-1);
    return 0;
  }
  // The vector was moved from; clearing it gives it a known empty state. remaining_ keeps the
  // count for unit_finish().
  units_.clear();
  on_executing();
  return 1;
}

void TransLogConvey::unit_finish(void* client, UnitPtr unit) {
  TransLogConvey* self = static_cast<TransLogConvey*>(client);
  if (self->remaining_ == 0) {
    ALOGE("%s: no unfinished item exist [%d(%s)]\n", "unit_finish", errno, strerror(errno));
    return;
  }
  // A null unit ends the wait for everything outstanding; the failures counted so far decide the
  // result.
  if (!unit) {
    self->remaining_ = 0;
  } else {
    --self->remaining_;
    switch (unit->state()) {
      case ConveyUnitBase::SRC_INACTIVE:
      case ConveyUnitBase::FAILED:
        ++self->failed_;
        unit->post_convey();
        break;
      case ConveyUnitBase::DONE:
        unit->post_convey();
        break;
      case ConveyUnitBase::DEST_INACTIVE_AUTO:
      case ConveyUnitBase::MEDIA_CHANGED:
        if (unit->auto_dest()) {
          // Gives the unit a new destination and queues it again. The order matters: the unit is
          // moved away only after both checks pass. For the last unit remaining_ goes 1, 0, 1, and
          // the return skips the finish test. If a step fails, the unit counts as failed.
          if (unit->pre_convey() && self->validation_check(unit.get()) &&
              self->workshop_->add_new_unit(self, std::move(unit))) {
            ++self->remaining_;
            return;
          }
        } else {
          ALOGE("%s: Not a auto destination unit [%d(%s)]\n", "unit_finish", errno, strerror(errno));
        }
        ++self->failed_;
        break;
      case ConveyUnitBase::DEST_INACTIVE:
        ++self->failed_;
        break;
      default:
        ALOGE("%s: Wrong state got %d [%d(%s)]\n", "unit_finish", unit->state(), errno, strerror(errno));
        break;
    }
  }
  if (self->remaining_ == 0) self->finish(self->failed_ ? -1 : 0);
}

int TransLogConvey::cancel() {
  if (state() == TS_EXECUTING) {
    if (workshop_) workshop_->cancel_client(this);
    on_canceled();
    // Makes a late unit_finish() return at its first test.
    remaining_ = 0;
  }
  return 0;
}

// Returns the result of execute() when the transaction ended at once, in which case it is never
// listed. A return of 1 means it is either running or waiting behind others.
int CpConveyManager::start_trans(TransLogConvey* t) {
  if (trans_list_.empty()) {
    int r = t->execute();
    if (r != 1) return r;
  }
  add(t);
  return 1;
}

// The base class deals with the ended transaction first; then those that start_trans() queued
// without executing get their turn.
void CpConveyManager::trans_finished(Transaction* trans) {
  TransactionManager::trans_finished(trans);
  run_waiting();
}
