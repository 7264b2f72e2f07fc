// tolvd as a process on fixture F with its handlers: the built-in log-level
// command (also split over two reads), the handler modules with the files
// that must be refused, and WCN AT commands for the Bluetooth test library.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "eng_link/tests/port_harness.h"

namespace {

using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::wait_until;
using tolvd_test::at_frame;
using tolvd_test::B;
using tolvd_test::DeviceRoot;
using tolvd_test::Fixture;
using tolvd_test::hex;
using tolvd_test::install_bqb;
using tolvd_test::install_module;
using tolvd_test::kATI;
using tolvd_test::kD5;
using tolvd_test::kOK;
using tolvd_test::read_exact;
using tolvd_test::reply_frame;
using tolvd_test::Tolvd;
using tolvd_test::write_all;

// A frame with no payload: the length bytes 08 00 count themselves, the four bytes before them,
// the type 02 and the subtype 00, so 4 + 2 + 1 + 1 = 8. The two 0x7E flags are not counted.
const std::string kFromModem = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x02, 0x00, 0x7E});

// Runs tolvd as a process and plays both the PC and the modem on its ports. A test writes a
// request on one side and reads the bytes that come out on either side. To prove that nothing else
// came, the helpers send a known frame afterwards and require it to be the very next thing read.
class HandlerE2E : public ::testing::Test {
 protected:
  DeviceRoot root;
  // Built from root and declared after it, so it is destroyed first even if TearDown did not run.
  std::unique_ptr<Tolvd> tolvd;

  // The fixture's files have to be in the root before the process starts. A failing ASSERT leaves
  // only this helper, not the test that called it, so later failures in a test may just follow
  // from a start that failed here.
  void start(const Fixture& f = Fixture()) {
    f.build(root);
    tolvd = std::make_unique<Tolvd>(root);
    ASSERT_TRUE(tolvd->start());
    ASSERT_TRUE(tolvd->wait_ready({"[pc: COM_CP_DIAG]", "[cp: COM_DIAG]"})) << tolvd->log();
  }
  void TearDown() override { tolvd.reset(); }
  int m(const char* key) { return root.master(key); }
  // What the PC gets for one request: exactly `want`, proved by a frame the modem sends afterwards.
  void pc_gets_exactly(const std::string& want) {
    // A surplus byte from tolvd would be read as the start of kFromModem and fail the second
    // comparison. With an empty want the first read asks for 0 bytes, so the modem's frame alone
    // proves that the PC got nothing.
    EXPECT_EQ(hex(read_exact(m("PC_DIAG"), want.size())), hex(want));
    ASSERT_TRUE(write_all(m("CP_DIAG"), kFromModem));
    EXPECT_EQ(hex(read_exact(m("PC_DIAG"), kFromModem.size())), hex(kFromModem));
  }
  // Nothing reached the modem before: its first bytes are those of a later ATI frame.
  void modem_gets_only_ati_next() {
    // This works because no handler takes ATI, so tolvd passes it on. It also serves as a barrier:
    // once the frame is at the modem, earlier requests have been dealt with.
    ASSERT_TRUE(write_all(m("PC_DIAG"), kATI));
    EXPECT_EQ(hex(read_exact(m("CP_DIAG"), kATI.size())), hex(kATI));
  }
  // An answered AT command gives three frames in a row: kD5, the text in a reply frame, and kOK.
  std::string answered(const std::string& text) { return kD5 + reply_frame(text) + kOK; }
};

// The steps share one process, so the level set by one is what the next one sees. The step that
// sets level 2 has to stay last, because the wait for the "half" line depends on info logging.
TEST_F(HandlerE2E, LogLevelCommand) {
  start();
  const std::string query = at_frame("AT+XETOLVDLOGLEVEL?");
  // Pins the bytes that at_frame builds: 8 header bytes and 19 characters of text give the length
  // 27, or 0x1B.
  ASSERT_EQ(hex(query), "7E 00 00 00 00 1B 00 68 00 41 54 2B 58 45 54 4F 4C 56 44 4C 4F 47 4C 45 56 45 4C 3F 7E");
  // The expected reply is written out in bytes instead of through reply_frame, so the framing is
  // checked independently. Its length 0x1F is 31, made of 8 header bytes and the 23 characters of
  // "\r\n+XETOLVDLOGLEVEL: 4\r\n".
  const std::string want = kD5 +
                           B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x9C, 0x00, 0x0D, 0x0A, 0x2B, 0x58, 0x45,
                              0x54, 0x4F, 0x4C, 0x56, 0x44, 0x4C, 0x4F, 0x47, 0x4C, 0x45, 0x56, 0x45, 0x4C, 0x3A,
                              0x20, 0x34, 0x0D, 0x0A, 0x7E}) +
                           kOK;
  ASSERT_TRUE(write_all(m("PC_DIAG"), query));
  pc_gets_exactly(want);

  // The same request in two reads.
  ASSERT_TRUE(write_all(m("PC_DIAG"), query.substr(0, 12)));
  // Twelve bytes are the opening flag, 8 header bytes and "AT+". Waiting for this log line makes
  // sure tolvd has read the first piece by itself; without it both writes could arrive in one read
  // and the split would not be tested.
  ASSERT_TRUE(tolvd->wait_log("[pc: COM_CP_DIAG] this frame is half, continue read ..."));
  ASSERT_TRUE(write_all(m("PC_DIAG"), query.substr(12)));
  pc_gets_exactly(want);
  modem_gets_only_ati_next();

  // "=" alone: refused, the level stays.
  ASSERT_TRUE(write_all(m("PC_DIAG"), at_frame("AT+XETOLVDLOGLEVEL=")));
  pc_gets_exactly(answered("\r\n+XETOLVDLOGLEVEL: invalid param\r\n"));
  ASSERT_TRUE(write_all(m("PC_DIAG"), query));
  pc_gets_exactly(want);

  // "=2": info lines stop.
  ASSERT_TRUE(write_all(m("PC_DIAG"), at_frame("AT+XETOLVDLOGLEVEL=2")));
  // The three answers are 10, 33 and 16 bytes long. The last 6 bytes of the middle one are ": 2",
  // CR, LF and the closing flag, so they show the new level.
  std::string two = read_exact(m("PC_DIAG"), 10 + 33 + 16);
  EXPECT_EQ(hex(two.substr(10, 33).substr(27)), "3A 20 32 0D 0A 7E");
  // The count is taken after the level has changed. The ATI frame then makes tolvd read and
  // forward once more, and the number of "r_cnt" lines must not grow.
  size_t lines = tolvd->count_log("r_cnt");
  modem_gets_only_ati_next();
  EXPECT_EQ(tolvd->count_log("r_cnt"), lines);
}

// Adds handler modules and the Bluetooth test library to the root. libmod_bad.so is put there in
// two ways that must both fail: inside the directory but writable by everyone, and outside it with
// a link from the inside pointing to it.
class ModuleE2E : public HandlerE2E {
 protected:
  void SetUp() override {
    const std::string dir = "/vendor/lib/npidevice/";
    install_module(root, "libmod_a.so");
    install_module(root, "libmod_ext.so");
    install_module(root, "libnosym.so");
    root.put(dir + "README", "handler modules of this phone\n");
    install_module(root, "libmod_bad.so", dir + "libmod_bad.so", 0666);
    install_module(root, "libmod_bad.so", "/vendor/lib/libmod_bad.so");
    ASSERT_EQ(symlink(root.host("/vendor/lib/libmod_bad.so").c_str(), root.host(dir + "libmod_link.so").c_str()), 0);
    install_bqb(root);
    // Comes last, so that the files are in place before the process can look for modules.
    start();
  }
  // The log that the test module writes itself, which shows the calls that reached it.
  std::string modExt() { return read_file(root.host("/data/mod_ext.log")); }
};

TEST_F(ModuleE2E, ModulesAnswer) {
  ASSERT_TRUE(write_all(m("PC_DIAG"), B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x68, 0x00, 0x41, 0x54, 0x2B,
                                         0x54, 0x45, 0x53, 0x54, 0x7E})));
  pc_gets_exactly(kD5 +
                  B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x9C, 0x00, 0x0D, 0x0A, 0x2B, 0x54, 0x45, 0x53, 0x54,
                     0x3A, 0x20, 0x31, 0x0D, 0x0A, 0x7E}) +
                  kOK);

  // A diagnostic command answered with a frame whose payload holds a flag.
  ASSERT_TRUE(write_all(m("PC_DIAG"), B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x62, 0x00, 0x34, 0x12, 0x7E})));
  // The payload is 00 7E. The flag value inside it is sent as 7D 5E (0x7E xor 0x20 is 0x5E), while
  // the length stays 0x0A, 8 + 2, because it counts the bytes before escaping.
  pc_gets_exactly(B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x62, 0x00, 0x00, 0x7D, 0x5E, 0x7E}));
  modem_gets_only_ati_next();

  // Answered and forwarded.
  const std::string cmd5 = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x38, 0x00, 0x05, 0x7E});
  ASSERT_TRUE(write_all(m("PC_DIAG"), cmd5));
  EXPECT_EQ(hex(read_exact(m("CP_DIAG"), cmd5.size())), hex(cmd5));
  // One request has two effects: the modem gets the unchanged frame and the PC gets the module's
  // answer. Both sides are read, so losing either one fails the test.
  pc_gets_exactly(B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x38, 0x00, 0x00, 0x7E}));
  // Another first byte: forwarded only.
  const std::string cmd6 = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x09, 0x00, 0x38, 0x00, 0x06, 0x7E});
  ASSERT_TRUE(write_all(m("PC_DIAG"), cmd6));
  EXPECT_EQ(hex(read_exact(m("CP_DIAG"), cmd6.size())), hex(cmd6));
  pc_gets_exactly("");
}

// A pending reply means that the module which answered AT+PEND is also given the following data
// frame, although that frame names no command.
TEST_F(ModuleE2E, PendingReplyTakesTheNextDataFrame) {
  const std::string pend = at_frame("AT+PEND");
  ASSERT_TRUE(write_all(m("PC_DIAG"), pend));
  pc_gets_exactly(kD5 + B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x9C, 0x00, 0x2B, 0x50, 0x3A, 0x20, 0x31, 0x0D,
                           0x0A, 0x7E}) +
                  kOK);
  // Data without "AT" in it goes to the module, not to the modem.
  ASSERT_TRUE(write_all(m("PC_DIAG"), at_frame("0123")));
  // The module writes its log in another process and the test reads no answer for this frame, so
  // it has to wait for the line instead of looking once.
  ASSERT_TRUE(wait_until([&] { return modExt().find("at 0123\n") != std::string::npos; }));
  modem_gets_only_ati_next();

  // "DATA" holds "AT": it is no data for a pending reply, and goes on to the modem.
  ASSERT_TRUE(write_all(m("PC_DIAG"), pend));
  pc_gets_exactly(kD5 + reply_frame("+P: 1\r\n") + kOK);
  const std::string data = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x68, 0x00, 0x44, 0x41, 0x54, 0x41, 0x7E});
  ASSERT_TRUE(write_all(m("PC_DIAG"), data));
  EXPECT_EQ(hex(read_exact(m("CP_DIAG"), data.size())), hex(data));
  // Checked only after the frame has arrived at the modem, when a call of the module would already
  // have left its line.
  EXPECT_EQ(modExt().find("at DATA"), std::string::npos);
}

TEST_F(ModuleE2E, RefusedFilesDoNotLoad) {
  ASSERT_TRUE(write_all(m("PC_DIAG"), at_frame("AT+BAD")));
  EXPECT_EQ(hex(read_exact(m("CP_DIAG"), 16)), hex(at_frame("AT+BAD")));
  pc_gets_exactly("");
  // Modules are loaded on the first request, so the log is taken after AT+BAD has gone through;
  // before that the refusals would not be in it.
  std::string log = tolvd->log();
  EXPECT_NE(log.find("/vendor/lib/npidevice/README dlopen fail!"), std::string::npos);
  EXPECT_NE(log.find("/vendor/lib/npidevice/libnosym.so dlsym fail!"), std::string::npos);
  EXPECT_NE(log.find("/vendor/lib/npidevice/libmod_bad.so is refused: group or world may write it"),
            std::string::npos);
  EXPECT_NE(log.find("/vendor/lib/npidevice/libmod_link.so is refused: link target is not inside"),
            std::string::npos);
  // The built-in handler answers its command, not the module's record.
  ASSERT_TRUE(write_all(m("PC_DIAG"), at_frame("AT+XEATCPLOG=1?")));
  pc_gets_exactly(answered("+XEATCPLOG: MODEMLOG=1\r\n"));
  EXPECT_EQ(modExt().find("AT+XEATCPLOG"), std::string::npos);
}

// The library is called through numbered entries that it logs as w1, w3 and w5. Its answer must
// come back on the PC's WCN AT port, and the log must hold exactly these calls in this order.
TEST_F(ModuleE2E, WcnCommandsNobodyAnswersGoToTheBluetoothLibrary) {
  ASSERT_TRUE(tolvd->wait_ready({"[pc: COM_WCN_AT]"}));
  ASSERT_TRUE(write_all(m("PC_WCNAT"), "AT+BTTEST=1\r\n"));
  EXPECT_EQ(read_exact(m("PC_WCNAT"), 8), "BQB-OK\r\n");
  std::string calls = read_file(root.host("/data/bqb.log"));
  size_t w3 = calls.find("w3 fd=");
  ASSERT_NE(w3, std::string::npos) << calls;
  // Cuts out the descriptor number, which differs from run to run: it starts 6 characters after
  // "w3 fd=" begins and ends at the line feed. The same number must then show up in the w5 line.
  std::string fd = calls.substr(w3 + 6, calls.find('\n', w3) - w3 - 6);
  // The command keeps its own CR LF and the library's log adds a line feed, which is why the text
  // ends in "\r\n\n".
  EXPECT_EQ(calls, "w1\nw3 fd=" + fd + "\nw5 fd=" + fd + " AT+BTTEST=1\r\n\n");
}

}  // namespace
