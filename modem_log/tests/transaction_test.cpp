/*
 * Plays enabling, disabling and collecting logs through the controller, with pipes whose answers
 * the test chooses. A controller transaction asks its pipes; a pipe answers at once or leaves a
 * transaction of its own pending, and the test ends that one later with a result. When the last
 * has ended, the client's callback gets the overall result and deletes the transaction. If the
 * first call returns 0 instead, there is no callback and the test deletes it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modem_log/src/storage/global_trans_manager.h"
#include "modem_log/src/storage/log_config.h"
#include "modem_log/src/storage/log_pipe_ops.h"
#include "modem_log/tests/storage_test_util.h"
#include "modem_log/src/storage/trans_disable_log.h"
#include "modem_log/src/storage/trans_enable_log.h"
#include "modem_log/src/storage/trans_log_collect.h"

namespace {

using storage_test::Phone;

// A pipe's own transaction: ends when the test says so.
class FakeSub : public TransModem {
 public:
  FakeSub(TransactionManager* pipe, Type type) : TransModem(pipe, type) {}
  // 1 means still running: the transaction stays open until finish() is called on it.
  int execute() override { return 1; }
  int cancel() override {
    ++cancels;
    return 0;
  }
  int cancels = 0;
};

class FakePipe : public LogPipeOps {
 public:
  FakePipe(CpType type, LogConfig::LogMode mode) : type_(type), mode_(mode) {}

  CpType get_cp_type() const override { return type_; }
  LogConfig::LogMode get_log_mode() const override { return mode_; }
  const std::string& get_log_dev_path() const override { return path_; }
  // The direct way, without a transaction, which the GNSS pipe takes in these tests. The mode
  // changes only on success.
  int start(LogConfig::LogMode mode) override {
    ++starts;
    if (start_result == 0) mode_ = mode;
    return start_result;
  }
  int stop() override {
    ++stops;
    if (stop_result == 0) mode_ = LogConfig::LM_OFF;
    return stop_result;
  }
  int start_normal_log(void* client, Transaction::Callback cb, Transaction*& out) override {
    ++starts;
    return begin(client, cb, out, TransModem::START_NORMAL_LOG);
  }
  int stop_log(void* client, Transaction::Callback cb, Transaction*& out) override {
    ++stops;
    return begin(client, cb, out, TransModem::STOP_CELLULAR_LOG);
  }
  // Only hands the transaction over. Unlike begin(), it neither sets a client nor adds it to the
  // pipe.
  Transaction* create_log_collect() override {
    ++collects;
    FakeSub* t = new FakeSub(this, TransModem::MODEM_LOG_COLLECT);
    pending = t;
    return t;
  }

  // Ends the pipe's pending transaction.
  void complete(int result) {
    FakeSub* t = pending;
    // Cleared before finish(), because the callback may start the next waiting transaction on this
    // pipe, which sets pending again. Clearing it afterwards would lose that one. There must be a
    // pending transaction when complete() is called.
    pending = nullptr;
    if (result == 0) mode_ = t->type() == TransModem::STOP_CELLULAR_LOG ? LogConfig::LM_OFF : LogConfig::LM_NORMAL;
    t->finish(result);
  }

  // -1: refused at once; 0 and a result: done at once; 1: pending.
  int answer = 1;
  int immediate_result = 0;
  int start_result = 0;
  int stop_result = 0;
  int starts = 0, stops = 0, collects = 0;
  FakeSub* pending = nullptr;

 private:
  int begin(void* client, Transaction::Callback cb, Transaction*& out, TransModem::Type type) {
    // A refusal creates nothing and leaves out untouched.
    if (answer < 0) return answer;
    FakeSub* t = new FakeSub(this, type);
    t->set_client(client, cb);
    out = t;
    if (answer == 0) {
      // The result is already in the transaction when the caller gets it back with 0.
      t->mark_finished(immediate_result);
      if (immediate_result == 0) mode_ = type == TransModem::STOP_CELLULAR_LOG ? LogConfig::LM_OFF : LogConfig::LM_NORMAL;
      return 0;
    }
    add(t);
    pending = t;
    return 1;
  }

  CpType type_;
  LogConfig::LogMode mode_;
  std::string path_ = "/dev/fake";
};

class FakeController : public GlobalTransManager {
 public:
  size_t pipe_count() const override { return pipes.size(); }
  LogPipeOps* pipe_at(size_t i) const override { return pipes[i].get(); }
  int flush() override {
    ++flushes;
    return 0;
  }
  // The pointer stays valid when more pipes are added, as the vector moves only the owning
  // pointers. The controller owns the pipe.
  FakePipe* add_pipe(CpType type, LogConfig::LogMode mode) {
    pipes.emplace_back(new FakePipe(type, mode));
    return pipes.back().get();
  }
  std::vector<std::unique_ptr<FakePipe>> pipes;
  int flushes = 0;
};

// Records each callback; the starter deletes the transaction there.
struct Client {
  std::vector<int> results;
  static void done(void* c, Transaction* t) {
    static_cast<Client*>(c)->results.push_back(t->result());
    delete t;
  }
};

class Transactions : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing_support::write_file(phone.host("/vendor/etc/drav_modem.conf"),
                                            "stream cp_5mode off 512 1024 50 0 on\n"
                                            "stream cp_wcn off 300 500 20 0 on\n"
                                            "stream cp_gnss on 100 0 10 0 on\n"));
    ASSERT_TRUE(testing_support::make_dirs(phone.host("/data/vendor/local/dravmodem")));
    config.set_conf_files("/vendor/etc/drav_modem.conf", "/data/vendor/local/dravmodem/drav_modem.conf");
    ASSERT_EQ(config.parse_config_file("/vendor/etc/drav_modem.conf"), 0);
    ctrl.set_config(&config);
    // A static shared by all tests of the process, so the old value is kept for TearDown().
    old_wan_ = LogConfig::s_wan_modem_type;
    LogConfig::s_wan_modem_type = CT_5MODE;
  }
  void TearDown() override { LogConfig::s_wan_modem_type = old_wan_; }
  // The type must have a stream in the configuration, as the entry is used unchecked.
  LogConfig::LogMode mode(CpType t) { return config.get_entry(t)->mode; }

  // Declared first, so the device root is in place before the other members are built and goes
  // away after them. ctrl, which is given a pointer to config, is likewise destroyed before it.
  Phone phone;
  LogConfig config;
  FakeController ctrl;
  Client a, b;
  CpType old_wan_;
};

TEST_F(Transactions, SecondEnableWaitsForTheFirst) {
  FakePipe* md = ctrl.add_pipe(CT_5MODE, LogConfig::LM_OFF);
  CpType types[] = {CT_5MODE};
  TransEnableLog* ta = nullptr;
  TransEnableLog* tb = nullptr;
  ASSERT_EQ(ctrl.enable_log(types, 1, Client::done, &a, ta), 1);
  ASSERT_EQ(ctrl.enable_log(types, 1, Client::done, &b, tb), 1);
  // The second transaction is accepted but has not reached the pipe yet. Ending the first starts
  // it from within complete(), and the pipe is asked again although it already runs.
  EXPECT_EQ(md->starts, 1);
  EXPECT_EQ(tb->state(), Transaction::TS_NOT_BEGIN);
  md->complete(0);
  EXPECT_EQ(a.results, std::vector<int>{0});
  EXPECT_EQ(md->starts, 2);
  EXPECT_TRUE(b.results.empty());
  md->complete(0);
  EXPECT_EQ(b.results, std::vector<int>{0});
  EXPECT_EQ(mode(CT_5MODE), LogConfig::LM_NORMAL);
  EXPECT_TRUE(ctrl.trans_empty());
}

TEST_F(Transactions, DisableWaitsForBothAsynchronousStops) {
  FakePipe* md = ctrl.add_pipe(CT_5MODE, LogConfig::LM_NORMAL);
  FakePipe* wcn = ctrl.add_pipe(CT_WCN, LogConfig::LM_NORMAL);
  FakePipe* gnss = ctrl.add_pipe(CT_GNSS, LogConfig::LM_NORMAL);
  CpType types[] = {CT_5MODE, CT_WCN, CT_GNSS};
  TransDisableLog* t = nullptr;
  ASSERT_EQ(ctrl.disable_log(types, 3, Client::done, &a, t), 1);
  EXPECT_EQ(gnss->stops, 1);
  EXPECT_EQ(mode(CT_GNSS), LogConfig::LM_OFF);
  wcn->complete(0);
  // One stop is still open, so the client hears nothing yet. The failure of the other then becomes
  // the result of the whole, though two of three pipes did stop.
  EXPECT_TRUE(a.results.empty());
  md->complete(-1);
  EXPECT_EQ(a.results, std::vector<int>{-1});
  EXPECT_EQ(mode(CT_WCN), LogConfig::LM_OFF);
  EXPECT_EQ(mode(CT_5MODE), LogConfig::LM_OFF);  // as configured: the failed stop left it
}

TEST_F(Transactions, FirstOfTwoDifferentStopFailuresIsReported) {
  FakePipe* md = ctrl.add_pipe(CT_5MODE, LogConfig::LM_NORMAL);
  FakePipe* wcn = ctrl.add_pipe(CT_WCN, LogConfig::LM_NORMAL);
  // Differs from the configured off, so the check at the end can tell that a failed stop leaves
  // the table as it was.
  config.set_log_mode(CT_5MODE, LogConfig::LM_NORMAL);
  CpType types[] = {CT_5MODE, CT_WCN};
  TransDisableLog* t = nullptr;
  ASSERT_EQ(ctrl.disable_log(types, 2, Client::done, &a, t), 1);
  wcn->complete(-3);
  md->complete(-1);
  // The first to end counts, not the first in the list: wcn fails with -3 before md does with -1.
  EXPECT_EQ(a.results, std::vector<int>{-3});
  EXPECT_EQ(mode(CT_5MODE), LogConfig::LM_NORMAL);
}

TEST_F(Transactions, CancelledTransactionNeverCallsBackAndLateResultsAreIgnored) {
  FakePipe* md = ctrl.add_pipe(CT_5MODE, LogConfig::LM_OFF);
  CpType types[] = {CT_5MODE};
  TransEnableLog* t = nullptr;
  ASSERT_EQ(ctrl.enable_log(types, 1, Client::done, &a, t), 1);
  ASSERT_NE(md->pending, nullptr);
  ctrl.cancel_trans(t);
  EXPECT_EQ(t->state(), Transaction::TS_CANCELED);
  EXPECT_TRUE(md->trans_empty());  // the pipe's own transaction was cancelled
  FakeSub stale(md, TransModem::START_NORMAL_LOG);
  // Hands in a result by hand, as if the pipe had answered after the cancelling. The handler must
  // see the state, log it and do nothing else.
  TransEnableLog::start_normal_log_result(t, &stale);
  EXPECT_TRUE(a.results.empty());
  EXPECT_NE(phone.log().find("start normal log result got on wrong state 3"), std::string::npos);
  // No callback came, so the transaction still belongs to the test.
  delete t;
  EXPECT_EQ(mode(CT_5MODE), LogConfig::LM_OFF);
}

TEST_F(Transactions, StartFailuresKeepTheConfiguredModeTable) {
  struct Case {
    CpType type;
    int answer, immediate, start_result;
    int expect_answer, expect_result;
  } cases[] = {
      // The cellular start refused at once.
      {CT_5MODE, -1, 0, 0, 0, -1},
      // The cellular start done at once but failed.
      {CT_5MODE, 0, -1, 0, 0, -1},
      // Another pipe whose start fails.
      {CT_GNSS, 1, 0, -1, 0, -1},
  };
  for (const Case& c : cases) {
    FakeController ctl;
    ctl.set_config(&config);
    // All cases share one configuration, and the file has GNSS switched on; both modes start from
    // off so that a wrong change shows.
    config.set_log_mode(CT_5MODE, LogConfig::LM_OFF);
    config.set_log_mode(CT_GNSS, LogConfig::LM_OFF);
    FakePipe* p = ctl.add_pipe(c.type, LogConfig::LM_OFF);
    p->answer = c.answer;
    p->immediate_result = c.immediate;
    p->start_result = c.start_result;
    CpType types[] = {c.type};
    TransEnableLog* t = nullptr;
    // 0 says that the transaction has ended, not that it succeeded; the failure is in result().
    ASSERT_EQ(ctl.enable_log(types, 1, Client::done, &a, t), c.expect_answer) << c.type;
    EXPECT_EQ(t->result(), c.expect_result) << c.type;
    EXPECT_EQ(mode(c.type), LogConfig::LM_OFF) << c.type;
    delete t;
  }
  // Naming only CP types without a pipe: nothing to do, done.
  CpType none[] = {CT_WCDMA};
  TransEnableLog* t = nullptr;
  ASSERT_EQ(ctrl.enable_log(none, 1, Client::done, &a, t), 0);
  EXPECT_EQ(t->result(), 0);
  delete t;
}

TEST_F(Transactions, CollectionTakesEveryPipeOrFailsWithoutAny) {
  FakePipe* md = ctrl.add_pipe(CT_5MODE, LogConfig::LM_NORMAL);
  FakePipe* gnss = ctrl.add_pipe(CT_GNSS, LogConfig::LM_NORMAL);
  FakePipe* ag = ctrl.add_pipe(CT_AGDSP, LogConfig::LM_NORMAL);
  ModemSet all;
  TransLogCollect* t = nullptr;
  ASSERT_EQ(ctrl.start_log_collect(all, Client::done, &a, t), 1);
  EXPECT_EQ(md->collects, 1);
  EXPECT_EQ(gnss->collects, 1);
  // An unset ModemSet means every pipe but this one: the AGDSP pipe is not asked for a collection.
  EXPECT_EQ(ag->collects, 0);
  md->pending->finish(-1);
  EXPECT_TRUE(a.results.empty());
  gnss->pending->finish(0);
  // One pipe failed and one succeeded, and the collection counts as a success.
  EXPECT_EQ(a.results, std::vector<int>{0});
  EXPECT_EQ(ctrl.flushes, 1);

  ModemSet missing;
  missing.num = 2;
  missing.modems[0] = CT_WCN;
  missing.modems[1] = CT_PM_SH;
  TransLogCollect* u = nullptr;
  ASSERT_EQ(ctrl.start_log_collect(missing, Client::done, &b, u), 0);
  // None of the named types has a pipe. For enabling that is a success with nothing to do, for a
  // collection a failure.
  EXPECT_EQ(u->result(), -1);
  delete u;

  // The fitted modem by its generic name.
  ModemSet wan;
  wan.num = 1;
  // Resolved through s_wan_modem_type, which SetUp() set to CT_5MODE, so the md pipe is asked.
  wan.modems[0] = CT_WANMODEM;
  ASSERT_EQ(ctrl.start_log_collect(wan, Client::done, &b, u), 1);
  EXPECT_EQ(md->collects, 2);
  md->pending->finish(-1);
  // The only pipe failed, so the whole fails. The single entry also shows that the collection
  // ended at once above made no callback.
  EXPECT_EQ(b.results, std::vector<int>{-1});
}

}  // namespace
