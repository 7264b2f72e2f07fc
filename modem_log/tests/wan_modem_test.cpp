// The cellular modem's pipe in-process: the head of every modem log file and
// its corrections, the version query, stopping behind the queue, the
// power-on window and the assertion rules.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "modem_log/tests/controller_test_util.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/tests/modem_test_util.h"
#include "platform/clock.h"
#include "platform/log_capture.h"
#include "platform/testing/test_support.h"
#include "modem_log/src/pipes/trans_wan_modem_ver_query.h"
#include "modem_log/src/pipes/wan_modem_log_handler.h"
#include "modem_log/tests/wan_rig.h"

namespace {

using modem_test::Client;
using modem_test::hex;
using modem_test::kModemConf;
using modem_test::kModemDir;
using modem_test::kQuery;
using modem_test::le32;
using modem_test::record;
using modem_test::WanRig;
using controller_test::DaemonPhone;
using controller_test::PeerSocket;
using modem_test::DumpEvents;
using modem_test::JumpClock;
using modem_test::TestPty;
using testing_support::file_exists;
using testing_support::list_dir;
using testing_support::read_file;
using testing_support::write_file;

// The SMP form of the version record as it heads a modem log file.
std::string smp_record(const std::string& text, size_t total) {
  // The first 12 bytes come from the handler's own fill_smp_header and the other 8 are built by
  // hand, so the length at offset 16 is checked independently. For a total of 220 the two lengths
  // are 216 (D8 00) and 208 (D0 00).
  std::vector<uint8_t> buf(20);
  WanModemLogHandler::fill_smp_header(buf.data(), total - 4, 0x01, 0x9D);
  std::string r(buf.begin(), buf.begin() + 12);
  r += std::string(4, '\xFF');
  r += static_cast<char>((total - 12) & 0xFF);
  r += static_cast<char>((total - 12) >> 8);
  r += std::string(2, '\0');
  r += text;
  // Blanks fill the room behind the text. With a total of 220, the 20 header bytes leave 200 for
  // text, so "(unavailable)" is followed by 187 spaces.
  r.resize(total, ' ');
  return r;
}

// Follows one file from its placeholder head to the corrected one, then opens a second file that
// starts out right. Log data arrives before and after the corrections, to show that rewriting the
// head neither moves nor overwrites it.
TEST(WanModemHead, PlaceholderAndZeroRecordAreCorrectedOnce) {
  WanRig r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.queried());
  EXPECT_EQ(r.wan->version_state(), WanModemLogHandler::VS_QUERYING);

  const std::string first = std::string(1000, 'a');
  ASSERT_TRUE(r.log(first));
  ASSERT_EQ(r.files().size(), 1u);
  const std::string name = r.files()[0];
  ASSERT_EQ(name.compare(0, 3, "md_"), 0) << name;
  std::string f = r.file_of_size(name, 16 + 220 + first.size());
  ASSERT_EQ(f.size(), 16u + 220 + first.size());
  // Until a time record arrives, the 16 bytes reserved for it are zero. The version record begins
  // behind them.
  EXPECT_EQ(f.substr(0, 16), std::string(16, '\0'));
  // Spelled out in full because smp_record() takes these first 12 bytes from the code under test
  // and could not reveal a mistake in them.
  EXPECT_EQ(hex(f.substr(16, 20)), "7e7e7e7ed800019d5a5acc07ffffffffd0000000");
  EXPECT_EQ(f.substr(16, 220), smp_record("(unavailable)", 220));
  EXPECT_EQ(r.wan->reserved_len(), 220u);

  // The time record: bytes 0 to 15, once.
  ASSERT_TRUE(r.time_record(5000));
  EXPECT_FALSE(r.wan->timestamp_pending());
  // This second record must leave the file's head alone. Its count is far above the 6000 allowed
  // further down, so a second correction would show there.
  ASSERT_TRUE(r.time_record(900000000));
  // A version longer than the room: the first 200 bytes go in.
  std::string version(250, 'v');
  // A repeating alphabet rather than one letter: text that is shifted or cut at the wrong place no
  // longer compares equal.
  for (size_t i = 0; i < version.size(); ++i) version[i] = static_cast<char>('A' + i % 26);
  ASSERT_TRUE(r.answer(modem_test::frame(0, 0, version)));
  ASSERT_TRUE(r.d.pump([&] { return r.wan->version_state() == WanModemLogHandler::VS_KNOWN; }));
  const std::string second = std::string(500, 'b');
  ASSERT_TRUE(r.log(second));
  std::string all = first + second;
  // The size alone does not prove the correction, since the head is rewritten in place. Byte 36
  // (16 + 20) is the first of the version text: '(' in the placeholder, 'A' once corrected.
  ASSERT_TRUE(r.d.pump([&] {
    f = read_file(r.d.host(kModemDir) + "/" + name);
    return f.size() == 16 + 220 + all.size() && f[36] == 'A';
  })) << f.size();
  EXPECT_EQ(le32(f, 0), WanModemLogHandler::kTimestampMagic);
  // The count is that of the first record (5000, a second later at most).
  EXPECT_LE(le32(f, 12), 6000u);
  EXPECT_EQ(f.substr(16, 220), smp_record(version.substr(0, 200), 220));
  EXPECT_EQ(f.substr(236), all);
  EXPECT_EQ(r.files().size(), 1u);

  // A known version is not asked for again; a new file gets it whole.
  r.wan->process_alive();
  EXPECT_TRUE(r.wan->trans_empty());
  // Ends the current file, so that the next data has to open a new one.
  r.wan->storage()->stop();
  ASSERT_TRUE(r.log("c"));
  ASSERT_TRUE(r.d.pump([&] { return r.files().size() == 2; }));
  std::vector<std::string> names = r.files();
  // The directory may list the two files in either order, so the new one is whichever is not name.
  // Its record has 20 + 250 = 270 bytes, and the log starts at 16 + 270 = 286.
  std::string g = r.file_of_size(names[0] == name ? names[1] : names[0], 16 + 270 + 1);
  EXPECT_EQ(le32(g, 0), WanModemLogHandler::kTimestampMagic);
  EXPECT_EQ(g.substr(16, 270), smp_record(version, 270));
  EXPECT_EQ(g.substr(286), "c");
}

TEST(WanModemHead, SharedDeviceGetsTheDiagnosticForm) {
  JumpClock clock;
  WanRig r;
  write_file(r.d.host("/properties"),
             "ro.product.device=generic_x86_64\nro.vendor.radio.modemtype=w\nro.vendor.modem.diag=/dev/md_diag\n");
  ASSERT_TRUE(r.start("storage internal\nstream cp_wcdma on 512 1024 50 0 on\n"));
  ASSERT_TRUE(r.wan->shared_device());
  // Nobody answers: three queries, 2 s apart.
  ASSERT_TRUE(r.queried());
  // The first query was already taken from the pty. The first two time-outs each send another and
  // the third gives up. queried(2) compares the bytes exactly, so it also fails if a further query
  // is among those it reads.
  for (int i = 0; i < 3; ++i) {
    clock.jump_ms(TransWanModemVerQuery::kReplyTimeoutMs);
    r.d.mux().timer_mgr().run();
  }
  EXPECT_TRUE(r.queried(2));
  ASSERT_EQ(r.wan->version_state(), WanModemLogHandler::VS_FAILED);

  // The log comes on the same device.
  ASSERT_TRUE(r.answer(std::string(300, 'L')));
  // Flushing inside the condition matters: the bytes come through the pty at their own pace, and
  // what was read so far must reach the file before its size is compared. The goal is 16 + 418 +
  // 300 = 734 bytes.
  ASSERT_TRUE(r.d.pump([&] {
    r.wan->flush();
    return r.files().size() == 1 && read_file(r.d.host(kModemDir) + "/" + r.files()[0]).size() == 16 + 418 + 300;
  }));
  const std::string name = r.files()[0];
  std::string f = read_file(r.d.host(kModemDir) + "/" + name);
  // The explicit length of 9 keeps the NUL bytes, which would otherwise end the string. The length
  // field 0x15 is 21: 8 header bytes and 13 of text. With both flags the frame takes 23 bytes,
  // leaving 395 of the 418 as flags.
  const std::string placeholder_frame =
      std::string("\x7E\xFF\xFF\xFF\xFF\x15\x00\x00\x00", 9) + "(unavailable)" + "\x7E";
  EXPECT_EQ(f.substr(16, placeholder_frame.size()), placeholder_frame);
  EXPECT_EQ(f.substr(16 + placeholder_frame.size(), 418 - placeholder_frame.size()),
            std::string(418 - placeholder_frame.size(), '\x7E'));

  // Alive again: the query is sent again and its answer corrects the head.
  r.wan->process_alive();
  ASSERT_TRUE(r.queried());
  ASSERT_TRUE(r.answer(modem_test::frame(0, 0, "VER1")));
  ASSERT_TRUE(r.d.pump([&] { return r.wan->version_state() == WanModemLogHandler::VS_KNOWN; }));
  ASSERT_TRUE(r.answer(std::string(10, 'M')));
  // The same form with a shorter text: 0x0C is 12, for 8 header bytes and the 4 of "VER1".
  const std::string corrected = std::string("\x7E\xFF\xFF\xFF\xFF\x0C\x00\x00\x00", 9) + "VER1" + "\x7E";
  ASSERT_TRUE(r.d.pump([&] {
    r.wan->flush();
    f = read_file(r.d.host(kModemDir) + "/" + name);
    return f.size() == 16 + 418 + 310 && f.substr(16, corrected.size()) == corrected;
  }));
  // Only the frame is written: the room behind the placeholder's frame keeps
  // its flags.
  EXPECT_EQ(f.substr(16 + placeholder_frame.size(), 418 - placeholder_frame.size()),
            std::string(418 - placeholder_frame.size(), '\x7E'));
  EXPECT_EQ(f.substr(434), std::string(300, 'L') + std::string(10, 'M'));
}

TEST(WanModemVersion, OnlyAFrameWithTextIsTheReply) {
  WanRig r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.queried());
  // In one read: an empty reply, a frame of another type, a one-byte reply.
  ASSERT_TRUE(r.answer(modem_test::frame(0, 0, "") + modem_test::frame(0x3B, 0, "XYZ") + modem_test::frame(0, 0, "V") +
                       modem_test::frame(0, 0, "W")));
  ASSERT_TRUE(r.d.pump([&] { return r.wan->version_state() == WanModemLogHandler::VS_KNOWN; }));
  // The first frame that qualifies settles the version; the "W" behind it does not replace it.
  EXPECT_EQ(r.wan->version(), std::vector<uint8_t>{'V'});
  EXPECT_EQ(r.wan->work_state(), LogPipeHandler::CWS_WORKING);
}

TEST(WanModemStop, CancelsALoneVersionQueryAndStopsAtOnce) {
  WanRig r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.queried());
  platform::LogCapture log;
  Client client;
  Transaction* stop = nullptr;
  // A return of 0 means the stop is already complete. The finished transaction is then handed back
  // through stop, and the caller deletes it.
  ASSERT_EQ(r.wan->stop_log(&client, Client::done, stop), 0);
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->result(), 0);
  delete stop;
  EXPECT_TRUE(log.contains("MODEM version query cancelled"));
  EXPECT_EQ(r.wan->get_log_mode(), LogConfig::LM_OFF);
  // A cancelled query goes back to VS_NONE, unlike one that timed out or gave way to a dump, which
  // ends as VS_FAILED.
  EXPECT_EQ(r.wan->version_state(), WanModemLogHandler::VS_NONE);
  EXPECT_TRUE(r.wan->trans_empty());
  EXPECT_EQ(r.wan->work_state(), LogPipeHandler::CWS_WORKING);
}

TEST(WanModemStop, WaitsItsTurnBehindOtherTransactions) {
  JumpClock clock;
  WanRig r;
  ASSERT_TRUE(r.start());
  ASSERT_TRUE(r.queried());
  Client last, stop;
  Transaction* t = nullptr;
  // A return of 1 means queued: the result comes later through the callback, and the test does not
  // delete t itself. Both calls can therefore share the one pointer.
  EXPECT_EQ(r.wan->save_last_log(&last, Client::done_delete, t), 1);
  EXPECT_EQ(r.wan->stop_log(&stop, Client::done_delete, t), 1);
  // The running version query, the last-log wait and the stop.
  EXPECT_EQ(r.wan->trans_count(), 3u);
  ASSERT_TRUE(r.answer(modem_test::frame(0, 0, "MOCKVER")));
  // The last-log wait runs next, then the stop.
  ASSERT_TRUE(r.d.pump([&] { return r.wan->version_state() == WanModemLogHandler::VS_KNOWN; }));
  EXPECT_TRUE(last.results.empty());
  EXPECT_TRUE(stop.results.empty());
  clock.jump_ms(WanModemLogHandler::kLastLogWaitMs);
  // One timer pass finishes both: the end of the last-log wait lets the stop behind it run, and
  // the stop needs no wait of its own.
  r.d.mux().timer_mgr().run();
  EXPECT_EQ(last.results, std::vector<int>{0});
  EXPECT_EQ(stop.results, std::vector<int>{0});
  EXPECT_EQ(r.wan->get_log_mode(), LogConfig::LM_OFF);
  EXPECT_TRUE(r.wan->trans_empty());
}

TEST(WanModemPowerOn, FirstTwoMinutesOfBootGoToThePoweronClass) {
  // One boot time on each side of the 120 s limit. The class decides the folder, and overwriting
  // is off only for the power-on class.
  struct Case {
    long boot_s;
    CpClass cls;
    bool overwrite;
  } cases[] = {{100, CLASS_POWERON, false}, {130, CLASS_MODEM, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.boot_s);
    // The clock is set before the pipe starts, because the class is already checked right after
    // start().
    JumpClock clock(c.boot_s);
    WanRig r;
    ASSERT_TRUE(r.start());
    EXPECT_EQ(r.wan->get_cp_class(), c.cls);
    EXPECT_EQ(r.wan->get_overwrite(), c.overwrite);
    ASSERT_TRUE(r.log("early"));
    const char* dir = c.cls == CLASS_POWERON ? "/data/vendor/murl/poweron/modem" : kModemDir;
    ASSERT_EQ(r.files(dir).size(), 1u);
    if (c.cls != CLASS_POWERON) continue;
    // Booted at 100 s, the window has 20 s left: at 119 s the class still holds, and the next 1000
    // ms reach 120 s and switch it.
    clock.jump_ms(19000);
    r.d.mux().timer_mgr().run();
    EXPECT_EQ(r.wan->get_cp_class(), CLASS_POWERON);
    clock.jump_ms(1000);
    r.d.mux().timer_mgr().run();
    EXPECT_EQ(r.wan->get_cp_class(), CLASS_MODEM);
    EXPECT_TRUE(r.wan->get_overwrite());
    ASSERT_TRUE(r.log("later"));
    ASSERT_TRUE(r.d.pump([&] { return r.files(kModemDir).size() == 1; }));
    // The switch affects later data only: "early" stays in its power-on file and "later" opens a
    // file in the modem folder.
    EXPECT_EQ(r.files(dir).size(), 1u);
  }
}

TEST(WanModemAssert, FollowsTheModemsRules) {
  enum Setup { NOT_WORKING, DUMPING, LOG_OFF, NO_SAVE_DUMP, SAVE };
  struct Case {
    const char* name;
    Setup setup;
    std::vector<std::string> events;
    bool side_files;  // IPC state, trace and mini dump
    bool dump;
  } cases[] = {
      {"not working", NOT_WORKING, {"end"}, false, false},
      {"dumping", DUMPING, {}, false, false},
      {"log off", LOG_OFF, {"end"}, true, false},
      {"dump not wanted", NO_SAVE_DUMP, {"end"}, true, false},
      {"dump saved", SAVE, {"start", "ongoing"}, true, true},
  };
  const tm t = controller_test::assert_time();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WanRig r;
    for (const char* f : {"/d/zelm/smsg", "/d/zelm/sbuf", "/d/zelm/sblock", "/d/zelm/mbox", "/dev/tmc_etb"}) {
      write_file(r.d.host(f), std::string("state of ") + f);
    }
    write_file(r.d.host("/proc/cptl/mini_dump"), "mini");
    // Appended to the phone's existing properties, and before start(), so that the daemon comes up
    // with the setting in place.
    write_file(r.d.host("/properties"), read_file(r.d.host("/properties")) +
                                            "persist.vendor.sys.modem.save_dump=" + (c.setup == NO_SAVE_DUMP ? "0" : "1") +
                                            "\n");
    ASSERT_TRUE(r.start("storage internal\nminidump enable external 50 50\nstream cp_5mode on 512 1024 50 0 on\n"));
    ASSERT_TRUE(r.queried());
    // The states are forced only after start-up and the first query, so each case departs from the
    // same working pipe.
    if (c.setup == NOT_WORKING) r.wan->set_work_state(LogPipeHandler::CWS_NOT_WORKING);
    if (c.setup == DUMPING) r.wan->set_work_state(LogPipeHandler::CWS_DUMP);
    if (c.setup == LOG_OFF) {
      r.wan->stop();
      ASSERT_TRUE(r.wan->trans_empty());
    }
    // Gives the pipe a valid time record first; otherwise the check below that the assertion
    // discards it would prove nothing.
    ASSERT_TRUE(r.time_record(5000));
    DumpEvents ev(r.wan);
    r.wan->process_assert(t);
    // An assertion during a dump is ignored without an event. Where no dump follows, "end" comes
    // alone and at once; with a dump it is held back until the dump has finished.
    EXPECT_EQ(ev.events, c.events);
    EXPECT_EQ(file_exists(r.d.host(kModemDir) + "/sbuf_20240305-060708.log"), c.side_files);
    EXPECT_EQ(file_exists(r.d.host(kModemDir) + "/etb_20240305-060708.log"), c.side_files);
    if (c.side_files) {
      std::string md = read_file(r.d.host(kModemDir) + "/minidump_20240305-060708.bin");
      // 16 bytes of time record and the 4 of "mini".
      ASSERT_EQ(md.size(), 20u);
      EXPECT_EQ(le32(md, 0), WanModemLogHandler::kTimestampMagic);
      EXPECT_EQ(md.substr(16), "mini");
      // The CP's count no longer follows the record.
      time_sync ts{};
      EXPECT_FALSE(r.wan->time_source()->get_time_sync_info(ts));
    }
    // Without a dump there may be no transaction on the diagnostic device or one of another type,
    // so the pointer is tested before its type.
    TransDiagDevice* diag_trans = r.wan->diag_trans();
    EXPECT_EQ(diag_trans && diag_trans->type() == TransModem::PM_MODEM_DUMP, c.dump);
    if (c.dump) {
      // The version query gave way to the dump and failed.
      EXPECT_EQ(r.wan->version_state(), WanModemLogHandler::VS_FAILED);
      EXPECT_EQ(r.wan->work_state(), LogPipeHandler::CWS_DUMP);
      std::string sent;
      ASSERT_TRUE(r.d.pump([&] {
        // The pty may deliver the command in pieces, so they are collected until the whole of it
        // is there.
        sent += r.diag.take();
        return sent == "3\n";
      })) << hex(sent);
      // The dump ends at the frame with the finish text, sent here in one write with the data
      // before it. Only then does the transaction go away and "end" follow.
      ASSERT_TRUE(r.answer("dump bytes" + modem_test::frame(0, 0, "\nmodem_memdump_finish")));
      ASSERT_TRUE(r.d.pump([&] { return !r.wan->diag_trans(); }));
      EXPECT_EQ(ev.events.back(), "end");
      EXPECT_EQ(r.wan->work_state(), LogPipeHandler::CWS_NOT_WORKING);
      EXPECT_TRUE(file_exists(r.d.host(kModemDir) + "/md_20240305-060708.dmp"));
    } else if (c.setup != DUMPING) {
      EXPECT_EQ(r.wan->work_state(), LogPipeHandler::CWS_NOT_WORKING);
    }
  }
}

}  // namespace
