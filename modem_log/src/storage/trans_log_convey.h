// Hands a set of conveyance units to the workshop and ends when all are back.
#pragma once

#include <memory>
#include <vector>

#include "modem_log/src/storage/convey_unit_base.h"
#include "modem_log/src/storage/transaction.h"

class ConveyWorkshop;

class TransLogConvey : public TransModem {
 public:
  using UnitPtr = std::unique_ptr<ConveyUnitBase>;

  TransLogConvey(TransactionManager* manager, Type type, ConveyWorkshop* workshop);
  ~TransLogConvey() override;

  void add_units(std::vector<UnitPtr> units);
  bool validation_check(ConveyUnitBase* unit);
  int execute() override;
  int cancel() override;
  static void unit_finish(void* client, UnitPtr unit);

  size_t unit_count() const { return units_.size(); }
  unsigned remaining() const { return remaining_; }
  unsigned failed() const { return failed_; }

 private:
  ConveyWorkshop* workshop_;
  std::vector<UnitPtr> units_;
  unsigned remaining_ = 0;
  unsigned failed_ = 0;
};

// A log pipe's queue of convey transactions, run one at a time.
class CpConveyManager : public TransactionManager {
 public:
  // 1 when t is queued or pending; otherwise what its execute() answered.
  int start_trans(TransLogConvey* t);
  void trans_finished(Transaction* trans) override;
};
