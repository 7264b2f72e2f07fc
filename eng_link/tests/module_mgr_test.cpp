// The handler chain: which record takes which request, how modules are
// loaded (and which files are refused), the Bluetooth test library, and
// the record of a pending reply kept per reading transfer.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "eng_link/cp_ctl.h"
#include "eng_link/data.h"
#include "eng_link/eng_conf.h"
#include "eng_link/eng_log.h"
#include "eng_link/module_mgr.h"
#include "eng_link/protol.h"
#include "eng_link/tests/port_harness.h"
#include "platform/log_capture.h"

namespace {

using testing_support::read_file;
using testing_support::ScopedEnv;
using tolvd_test::B;
using tolvd_test::DeviceRoot;
using tolvd_test::diag_frame;
using tolvd_test::install_module;

// Handlers that count their calls and answer with their own name.
std::atomic<int> g_calls[8];
// The returned length tells the handlers apart in the tests: "diag1" gives 5, while the AT
// variant's "at0" gives 3. The number in the text is also the index of the counter.
template <int N>
int answer_diag(char*, int, char* rsp, int) {
  ++g_calls[N];
  return snprintf(rsp, 16, "diag%d", N);
}
template <int N>
int answer_at(char*, char* rsp) {
  ++g_calls[N];
  return snprintf(rsp, 16, "at%d", N);
}
// Counts the call but turns the request down, so the chain has to go on to the next record.
template <int N>
int decline_at(char*, char*) {
  ++g_calls[N];
  return ENG_DIAG_RET_UNSUPPORT;
}
// 0 stands for a match here, as with strcmp.
int match_all(char*, int) { return 0; }

// Starts from preset(), so the fields that are not set here keep the values of an unused record.
eng_callback at_record(const char* at, eng_linuxcmd_func_t fn) {
  eng_callback r = CModuleMgr::preset();
  snprintf(r.at_cmd, sizeof(r.at_cmd), "%s", at);
  r.eng_linuxcmd_func = fn;
  return r;
}

// data_cmd is compared with the first payload bytes; -1 accepts any payload.
eng_callback diag_record(int type, int data_cmd, eng_diag_func_t fn) {
  eng_callback r = CModuleMgr::preset();
  r.type = static_cast<unsigned char>(type);
  r.subtype = 0;
  r.data_cmd = data_cmd;
  r.eng_diag_func = fn;
  return r;
}

// Calls the chain directly, without ports or a process. The member order matters: env needs the
// path of root, and both exist before the manager is built and until it is gone.
class ModuleMgrTest : public ::testing::Test {
 protected:
  DeviceRoot root;
  ScopedEnv env{"DEVICE_ROOT", root.path()};
  platform::LogCapture log;
  CModuleMgr mgr{"/vendor/lib/npidevice"};
  // Holds the last answer for the test to look at. The extra byte leaves room for a terminating
  // zero behind a full buffer.
  char rsp[CTrans::kBufSize + 1];

  void SetUp() override {
    // The counters are globals, so they still hold the calls of the test before.
    for (auto& c : g_calls) c = 0;
    testing_support::make_dirs(root.host("/vendor/lib/npidevice"));
    testing_support::make_dirs(root.host("/data"));
  }
  // Sends one frame through the chain as a diagnostic request. The copy is needed because
  // process() takes a writable buffer; the zero added behind the frame is not part of the length
  // passed on. Clearing rsp keeps an older answer from passing as the new one.
  int diag(const std::string& f, CTrans* caller = nullptr, int* forward = nullptr) {
    std::string copy = f + std::string(1, '\0');
    memset(rsp, 0, sizeof(rsp));
    int fwd = 0;
    int r = mgr.process(DATA_DIAG, &copy[0], static_cast<int>(f.size()), rsp, CTrans::kBufSize, &fwd, caller);
    if (forward) *forward = fwd;
    return r;
  }
  // The same for plain AT text. No transfer is given as the caller, so pending replies play no
  // part here.
  int at(const std::string& text, int type = DATA_AT) {
    std::string copy = text + std::string(1, '\0');
    memset(rsp, 0, sizeof(rsp));
    int fwd = 0;
    return mgr.process(type, &copy[0], static_cast<int>(text.size()), rsp, CTrans::kBufSize, &fwd, nullptr);
  }
  // The commands in chain order, which is also the order in which records are tried.
  std::vector<std::string> at_cmds() {
    std::vector<std::string> out;
    for (const eng_callback& r : mgr.records()) out.push_back(r.at_cmd);
    return out;
  }
};

// Shows how a record is chosen. AT records match the start of the text without regard to case, so
// "AT+T" also takes "at+test"; inside a frame the text may stand anywhere in the payload.
// Diagnostic records need type, subtype and data_cmd to fit.
TEST_F(ModuleMgrTest, DispatchTable) {
  // data_cmd is read from the payload with the low byte first, and its width depends on the type:
  // one byte for 0x38, two for 0x62 and four for 0x5D. So 34 12 is 0x1234, and 12 34 56 78 is
  // 0x78563412. A payload shorter than that matches nothing.
  eng_callback recs[] = {
      at_record("AT+T", answer_at<0>),
      diag_record(0x38, -1, answer_diag<1>),
      diag_record(0x62, 0x1234, answer_diag<2>),
      diag_record(0x5D, 0x78563412, answer_diag<3>),
  };
  eng_callback five = diag_record(0x38, 5, answer_diag<4>);
  five.subtype = 1;  // its own subtype, so the -1 record does not see its frames
  mgr.internalRegCallBack(recs, 4);
  mgr.internalRegCallBack(&five, 1);

  struct Row {
    const char* what;
    std::string request;
    bool isAt;
    int result;
    int handler;
  } rows[] = {
      {"AT+T in the AT dispatch", "AT+T", true, 3, 0},
      {"AT+TEST in the AT dispatch", "AT+TEST\r\n", true, 3, 0},
      {"lower case", "at+test", true, 3, 0},
      {"AT+ alone is too short", "AT+", true, 0, -1},
      {"AT+T inside a frame", diag_frame(0x68, 0, "xxAT+TEST"), false, 3, 0},
      {"AT+T behind a zero byte", diag_frame(0x68, 0, B({0}) + "AT+T"), false, 3, 0},
      {"0x38 any first byte for -1", diag_frame(0x38, 0, B({0x09})), false, 5, 1},
      {"0x38 data_cmd 5 takes 5", diag_frame(0x38, 1, B({0x05})), false, 5, 4},
      {"0x38 data_cmd 5 refuses 6", diag_frame(0x38, 1, B({0x06})), false, 0, -1},
      {"0x38 data_cmd 5 without payload", diag_frame(0x38, 1, ""), false, 0, -1},
      {"0x62 34 12 is 0x1234", diag_frame(0x62, 0, B({0x34, 0x12})), false, 5, 2},
      {"0x62 12 34 is not", diag_frame(0x62, 0, B({0x12, 0x34})), false, 0, -1},
      {"0x62 one byte", diag_frame(0x62, 0, B({0x34})), false, 0, -1},
      {"0x5D four bytes", diag_frame(0x5D, 0, B({0x12, 0x34, 0x56, 0x78})), false, 5, 3},
      {"0x5D two bytes match nothing", diag_frame(0x5D, 0, B({0x12, 0x34})), false, 0, -1},
      {"a frame of another type", diag_frame(0x01, 0, "AT+T"), false, 0, -1},
      {"a frame without its header", B({0x7E, 0, 0, 0, 0x7E}), false, 0, -1},
  };
  for (const Row& r : rows) {
    for (auto& c : g_calls) c = 0;
    int got = r.isAt ? at(r.request) : diag(r.request);
    EXPECT_EQ(got, r.result) << r.what;
    // Checks all five counters, so a second handler called by mistake fails the row too. With -1
    // as the expected handler none may have been called.
    for (int h = 0; h < 5; ++h) EXPECT_EQ(g_calls[h].load(), h == r.handler ? 1 : 0) << r.what << " handler " << h;
  }
}

TEST_F(ModuleMgrTest, AtTextIsLookedForOnlyInsideTheFrame) {
  eng_callback rec = at_record("AT+T", answer_at<0>);
  mgr.internalRegCallBack(&rec, 1);
  // The text stands behind the closing flag, where only a C-string search would find it.
  std::string f = diag_frame(0x68, 0, "AT+") + "T+T";
  std::string copy = f + std::string(1, '\0');
  int fwd = 0;
  // The length passed leaves out the three bytes "T+T", which are still in the buffer. The search
  // has to stop at the given length and not at the terminating zero.
  EXPECT_EQ(mgr.process(DATA_DIAG, &copy[0], static_cast<int>(f.size()) - 3, rsp, CTrans::kBufSize, &fwd, nullptr), 0);
  EXPECT_EQ(g_calls[0].load(), 0);
}

// If every matching handler declines, the chain returns ENG_DIAG_RET_UNSUPPORT and not 0, which
// stands for no matching record. Both counters reach 2 because the request is sent once as plain
// text and once in a frame.
TEST_F(ModuleMgrTest, DecliningHandlersPassTheRequestOn) {
  eng_callback two[] = {at_record("AT+X", decline_at<0>), at_record("AT+X", decline_at<1>)};
  mgr.internalRegCallBack(two, 2);
  EXPECT_EQ(at("AT+X"), ENG_DIAG_RET_UNSUPPORT);
  EXPECT_EQ(diag(diag_frame(0x68, 0, "AT+X")), ENG_DIAG_RET_UNSUPPORT);
  EXPECT_EQ(g_calls[0].load(), 2);
  EXPECT_EQ(g_calls[1].load(), 2);

  eng_callback third = at_record("AT+X", answer_at<2>);
  // The flag comes back through the forward argument: the request is answered with 3 bytes ("at2")
  // and is to be forwarded as well.
  third.also_forward = 1;
  mgr.internalRegCallBack(&third, 1);
  int fwd = 0;
  EXPECT_EQ(diag(diag_frame(0x68, 0, "AT+X"), nullptr, &fwd), 3);
  EXPECT_EQ(fwd, 1);
}

// The record is made for type 0x01, yet it takes a frame of type 0x77 and subtype 0x42, because
// its match function decides instead of the type fields.
TEST_F(ModuleMgrTest, MatchFunctionTakesAnyTypeAndTheWriteInterfaceComesFirst) {
  // Static, because the lambda below has to turn into a plain function pointer and so cannot
  // capture anything.
  static eng_write_interface* seen = nullptr;
  eng_callback rec = diag_record(0x01, -1, answer_diag<0>);
  rec.eng_cmd_match_func = match_all;
  rec.eng_set_writeinterface_func = [](eng_write_interface* w) { seen = w; };
  mgr.internalRegCallBack(&rec, 1);
  EXPECT_EQ(diag(diag_frame(0x77, 0x42, "x")), 5);
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->write_to_host_diag, &write_to_host_diag);
  EXPECT_EQ(seen->chnl_send_diag_interface, &chnl_send_diag_interface);
  EXPECT_EQ(seen->chnl_send_at_interface, &chnl_send_at_interface);
  EXPECT_EQ(seen->slot7, nullptr);
}

// The record of a pending reply belongs to the transfer that sent the request, so two PCs cannot
// receive each other's data. Transfer a sends AT+PEND and is marked as waiting; b's data frame
// then finds no handler, while a's goes to the handler that answered before.
TEST_F(ModuleMgrTest, PendingRecordIsKeptPerTransfer) {
  eng_callback rec = at_record("AT+PEND", answer_at<0>);
  mgr.internalRegCallBack(&rec, 1);
  CDataDiag a(&mgr), b(&mgr);
  const std::string data = diag_frame(0x68, 0, "0123");

  EXPECT_EQ(diag(diag_frame(0x68, 0, "AT+PEND"), &a), 3);
  mgr.setNextData(&a, true);
  // Another transfer's data frame is not taken by a's pending handler.
  EXPECT_EQ(diag(data, &b), 0);
  EXPECT_EQ(g_calls[0].load(), 1);
  // a's is, and a frame with "AT" anywhere in it ("DATA") drops the record.
  EXPECT_EQ(diag(data, &a), 3);
  EXPECT_EQ(g_calls[0].load(), 2);
  // Marked again, so that a record is surely pending when "DATA" arrives. That frame returns 0 and
  // drops the record, which is why the plain data after it returns 0 too and the counter stays at
  // 2.
  mgr.setNextData(&a, true);
  EXPECT_EQ(diag(diag_frame(0x68, 0, "DATA"), &a), 0);
  EXPECT_EQ(diag(data, &a), 0);
  EXPECT_EQ(g_calls[0].load(), 2);
}

// The order of records decides who answers, so it has to be the same on every phone: built-in
// records first, then the modules sorted by file name.
TEST_F(ModuleMgrTest, ModulesLoadSortedOnceAndBehindTheBuiltIns) {
  install_module(root, "libmod_count.so");
  install_module(root, "libmod_a.so");
  // The command matches nothing; it is sent only because the first request triggers the loading.
  ASSERT_EQ(at("AT+NONE"), 0);  // the first request loads them
  EXPECT_TRUE(mgr.loaded());
  // libmod_a before libmod_count; its single record before its array.
  EXPECT_EQ(at_cmds(), (std::vector<std::string>{"AT+TEST", "AT+ONE", "AT+R0", "AT+R1"}));

  // Built-in records registered later still come first.
  EngLog::regCallBack(&mgr);
  CCPCtl::regCallBack(&mgr);
  // The built-ins keep the order in which they were registered among themselves, and the module
  // records move behind them unchanged.
  EXPECT_EQ(at_cmds(), (std::vector<std::string>{"AT+XETOLVDLOGLEVEL", "AT+XEATCPLOG", "AT+TEST", "AT+ONE",
                                                  "AT+R0", "AT+R1"}));
  // 12 is the length of "\r\n+TEST: 1\r\n".
  EXPECT_EQ(at("AT+TEST"), 12);
  EXPECT_STREQ(rsp, "\r\n+TEST: 1\r\n");
}

// libmod_ext has a record for AT+XEATCPLOG as well. The built-in one is reached first and answers,
// both for plain text and inside a frame.
TEST_F(ModuleMgrTest, ModuleNeverAnswersTheBuiltInCommand) {
  install_module(root, "libmod_ext.so");
  CCPCtl::regCallBack(&mgr);
  root.put("/data/vendor/tolvd_adapt/logdest_1", "2");
  EXPECT_GT(at("AT+XEATCPLOG=1?"), 0);
  EXPECT_STREQ(rsp, "+XEATCPLOG: MODEMLOG=2\r\n");
  EXPECT_GT(diag(diag_frame(0x68, 0, "AT+XEATCPLOG=1?")), 0);
  EXPECT_STREQ(rsp, "+XEATCPLOG: MODEMLOG=2\r\n");
  // The module's log holds just the line of its registration, so none of its handlers was called.
  EXPECT_EQ(read_file(root.host("/data/mod_ext.log")), "register_this_module_ext\n");
}

// The number of records is reported by the module itself, so it is limited to the range 0 to 64
// before the array is read: 100 becomes 64 and -1 becomes 0.
TEST_F(ModuleMgrTest, ExtCountIsClampedAndTextsCut) {
  struct Row {
    const char* count;
    size_t records;  // besides AT+ONE
  } rows[] = {{"100", 64}, {"-1", 0}, {"64", 64}, {"0", 0}};
  install_module(root, "libmod_count.so");
  for (const Row& r : rows) {
    ScopedEnv count("MOD_COUNT", r.count);
    // A new manager for each row, because a manager loads its modules only once and would not see
    // the new count.
    CModuleMgr m("/vendor/lib/npidevice");
    m.eng_modules_load();
    EXPECT_EQ(m.records().size(), 1 + r.records) << r.count;
  }
  EXPECT_TRUE(log.contains("reports 100 records, taking 64"));

  ScopedEnv longText("MOD_LONG", "1");
  CModuleMgr m("/vendor/lib/npidevice");
  m.eng_modules_load();
  // Stops the test before records()[1] is read if the array was not taken.
  ASSERT_GE(m.records().size(), 2u);
  // Index 0 is AT+ONE, so index 1 is the first record of the array. Its overlong text is cut to 31
  // characters, and the terminator follows them.
  EXPECT_EQ(std::string(m.records()[1].at_cmd), std::string(31, 'L'));
}

// Eight threads race for the first request. Each must get the answer of a module handler, so a
// thread that arrives during the loading has to wait for it instead of finding an empty chain.
TEST_F(ModuleMgrTest, EightFirstRequestsLoadOnce) {
  install_module(root, "libmod_ext.so");
  std::vector<std::thread> threads;
  std::atomic<int> answered{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      char req[] = "AT+DIAGOPEN";
      char out[CTrans::kBufSize + 1] = "";
      int fwd = 0;
      // 11 is the length of "AT+DIAGOPEN" and 4 the result expected from the module's handler.
      // Every thread has its own request and answer buffers; only the manager and the atomic
      // counter are shared.
      if (mgr.process(DATA_AT, req, 11, out, CTrans::kBufSize, &fwd, nullptr) == 4) ++answered;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 8);
  EXPECT_EQ(mgr.records().size(), 5u);
  std::string calls = read_file(root.host("/data/mod_ext.log"));
  // The first and the last place of the text are the same, so the module was registered once and
  // not once per thread.
  EXPECT_EQ(calls.find("register_this_module_ext"), calls.rfind("register_this_module_ext"));
}

// Puts one file of each kind into the directory: a text file, a library without the needed symbol,
// one writable by everyone, a link leading outside, a link staying inside and a directory named
// like a library. One unusable entry must not keep the others from loading.
TEST_F(ModuleMgrTest, OnlySafeFilesOfTheDirectoryLoad) {
  const std::string dir = "/vendor/lib/npidevice/";
  root.put(dir + "README", "not a library\n");
  install_module(root, "libnosym.so");
  install_module(root, "libmod_bad.so", dir + "libmod_bad_open.so", 0666);
  install_module(root, "libmod_bad.so", "/vendor/lib/libmod_bad.so");
  ASSERT_EQ(symlink(root.host("/vendor/lib/libmod_bad.so").c_str(), root.host(dir + "liblink_out.so").c_str()), 0);
  install_module(root, "libmod_a.so", "/vendor/lib/npidevice/libmod_a.so");
  // A relative link to its neighbour: the target stays inside the directory, so it is accepted,
  // unlike liblink_out.so.
  ASSERT_EQ(symlink("libmod_a.so", root.host(dir + "liblink_in.so").c_str()), 0);
  testing_support::make_dirs(root.host(dir + "subdir.so"));
  // Only root may give a file to another user, so the owner check is left out in other runs.
  if (geteuid() == 0) {
    install_module(root, "libmod_bad.so", dir + "libmod_bad_owner.so");
    ASSERT_EQ(chown(root.host(dir + "libmod_bad_owner.so").c_str(), 12345, 0), 0);
  }

  mgr.eng_modules_load();
  EXPECT_TRUE(log.contains("/vendor/lib/npidevice/README dlopen fail!"));
  EXPECT_TRUE(log.contains("/vendor/lib/npidevice/libnosym.so dlsym fail!"));
  EXPECT_TRUE(log.contains("libmod_bad_open.so is refused: group or world may write it"));
  EXPECT_TRUE(log.contains("liblink_out.so is refused: link target is not inside"));
  EXPECT_TRUE(log.contains("subdir.so is no file, skipped"));
  if (geteuid() == 0) {
    EXPECT_TRUE(log.contains("libmod_bad_owner.so is refused: owner uid 12345"));
  }
  // Only libmod_a loads: by its own name and through the link beside it.
  for (const std::string& cmd : at_cmds()) EXPECT_EQ(cmd, "AT+TEST");
  EXPECT_EQ(at("AT+BAD"), 0);
}

// A directory that cannot be opened is logged and is no reason to lose the records registered
// before: the one built-in record remains.
TEST_F(ModuleMgrTest, MissingDirectoryLeavesTheBuiltIns) {
  CModuleMgr none("/vendor/lib/nothing");
  EngLog::regCallBack(&none);
  none.eng_modules_load();
  EXPECT_TRUE(log.contains("Open /vendor/lib/nothing error..."));
  EXPECT_EQ(none.records().size(), 1u);
}

// Three requests log the failed open once but "m_libInterface is NULL!" three times, so the open
// is not repeated while the file is unchanged. After the library is installed the next request
// opens it, seen as w1 and w4 in its log. The child reports through its exit code, since failed
// expectations in it would not reach the parent, and _exit ends it without destroying the fixture
// objects.
TEST_F(ModuleMgrTest, MissingBluetoothLibraryIsLookedForAgainOnlyOnceItsFileChanges) {
  // Once open the library stays open for the process: the case runs in a child of its own.
  EXPECT_EXIT(
      {
        bool ok = true;
        for (int i = 0; i < 3; ++i) ok &= at("AT+BT=1\r\n", DATA_WCN_AT) == ENG_DIAG_NO_RESPONSE;
        ok &= log.count("unable to open /vendor/lib/libbqbbt.so") == 1;
        ok &= log.count("m_libInterface is NULL!") == 3;
        install_module(root, "libbqbbt.so", "/vendor/lib/libbqbbt.so");
        ok &= at("AT+BT=1\r\n", DATA_WCN_AT) == ENG_DIAG_NO_RESPONSE;
        ok &= read_file(root.host("/data/bqb.log")) == "w1\nw4\n";
        if (!ok) fprintf(stderr, "unable to open: %zu lines\n", log.count("unable to open"));
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The steps build on each other: first no library, then one that is refused, then the same file
// with its mode corrected. The command counts as handled with ENG_DIAG_NO_RESPONSE even when no
// library could take it. The library stays open in the process from the third step on.
TEST_F(ModuleMgrTest, UnansweredWcnCommandsGoToTheBluetoothLibrary) {
  EXPECT_EQ(at("AT+BT=1\r\n", DATA_WCN_AT), ENG_DIAG_NO_RESPONSE);
  EXPECT_TRUE(log.contains("m_libInterface is NULL!"));

  // Refused like a module when others may write it.
  install_module(root, "libbqbbt.so", "/vendor/lib/libbqbbt.so", 0666);
  EXPECT_EQ(CModuleMgr::bqb_vendor_open(), -1);
  EXPECT_TRUE(log.contains("unable to open /vendor/lib/libbqbbt.so: group or world may write it"));

  // Removing the write permission for others is enough for the next request to try the file again
  // and open it.
  ASSERT_EQ(chmod(root.host("/vendor/lib/libbqbbt.so").c_str(), 0644), 0);
  // Without the PC's WCN AT port, word 4 decides whether word 6 gets the command.
  EXPECT_EQ(at("AT+BT=1\r\n", DATA_WCN_AT), ENG_DIAG_NO_RESPONSE);
  EXPECT_EQ(read_file(root.host("/data/bqb.log")), "w1\nw4\n");

  // A handler's answer keeps the command from the library.
  eng_callback rec = at_record("AT+BT", answer_at<0>);
  mgr.internalRegCallBack(&rec, 1);
  // The result 3 is the handler's "at0". The library's log read next is the same as before, so the
  // answered command was not passed to it as well.
  EXPECT_EQ(at("AT+BT=1\r\n", DATA_WCN_AT), 3);
  EXPECT_EQ(read_file(root.host("/data/bqb.log")), "w1\nw4\n");
}

}  // namespace
