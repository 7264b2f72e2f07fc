// The service loop over the in-memory IPC back end.
#include <gtest/gtest.h>
#include <tee/err.h>
#include <tee/ipc.h>
#include <tee/reset.h>

#include <functional>
#include <string>
#include <vector>

#include "fingerprint/service/fp_ta_entry.h"
#include "platform/tee/testing/tee_testing.h"

using tee_testing::FakeIpc;

namespace {

// The scripts push port events under this handle, and the expected log texts spell it out as "port
// (1)" and "port 1", so the two have to change together.
constexpr teeos::handle_t kPort = 1;
constexpr uint32_t kMsg = teeos::IPC_EVENT_MSG;

// Fills len bytes with fill, then writes the command over the first four, lowest byte first.
// request(199, 8, 0x55) gives C7 00 00 00 55 55 55 55. Below four bytes only the low part of the
// command fits: request(300, 2, 0) gives 2C 01.
std::vector<uint8_t> request(uint32_t command, size_t len, uint8_t fill) {
  std::vector<uint8_t> r(len, fill);
  for (size_t i = 0; i < 4 && i < len; ++i) r[i] = static_cast<uint8_t>(command >> (8 * i));
  return r;
}

class TaLoopTest : public ::testing::Test {
 protected:
  // Resetting on both sides keeps state left by an earlier test out of this one, and this one's
  // state out of whatever runs next in the process.
  void SetUp() override { teeos::reset_all(); }
  void TearDown() override { teeos::reset_all(); }
};

// One row of the table: the script sets up the fake before the loop starts, and the other fields
// are compared with what the fake and the console recorded once it returned.
struct LoopCase {
  const char* name;
  std::function<void(FakeIpc&)> script;
  // In the table this is 1 when the port reports an error or cannot be created, and 0 when the
  // loop ends because waiting failed.
  int status;
  std::string console;  // the whole console output
  // Compared as a whole list, so an empty one also checks that the loop closed no channel.
  std::vector<teeos::handle_t> closed;
  std::vector<teeos::handle_t> answered;  // channels that got a reply, in order
};

// Once the scripted events are used up the wait fails with -13, which is what lets fp_ta_main
// return. Rows without this line stop earlier, at a port failure or at a wait failure of their
// own.
const std::string kWaitEnd = "glenvarrow: 187: wait_any returned (-13)\n";

TEST_F(TaLoopTest, EventsAndFailures) {
  const LoopCase cases[] = {
      {"port ERROR", [](FakeIpc& ipc) { ipc.push_event(kPort, 0x2); }, 1,
       "glenvarrow: 137: error event (0x2) for port (1)\n", {}, {}},
      {"port HUP", [](FakeIpc& ipc) { ipc.push_event(kPort, 0x4); }, 1,
       "glenvarrow: 137: error event (0x4) for port (1)\n", {}, {}},
      {"port MSG", [](FakeIpc& ipc) { ipc.push_event(kPort, 0x8); }, 1,
       "glenvarrow: 137: error event (0x8) for port (1)\n", {}, {}},
      {"port SEND_UNBLOCKED", [](FakeIpc& ipc) { ipc.push_event(kPort, 0x10); }, 1,
       "glenvarrow: 137: error event (0x10) for port (1)\n", {}, {}},
      {"port READY with ERROR", [](FakeIpc& ipc) { ipc.push_event(kPort, 0x3); }, 1,
       "glenvarrow: 137: error event (0x3) for port (1)\n", {}, {}},
      {"port cannot be created", [](FakeIpc& ipc) { ipc.fail(FakeIpc::kPortCreate, 0, -14); }, 1,
       "glenvarrow: 163: Failed (-14) to create port com.android.trusty.qofp\n", {}, {}},
      {"wait fails", [](FakeIpc& ipc) { ipc.push_wait_failure(-3); }, 0,
       "glenvarrow: 187: wait_any returned (-3)\n", {}, {}},
      {"failed accept, then a client",
       [](FakeIpc& ipc) {
         // The failure hits the first READY only. The single log line and the reply on channel 10
         // show that a failed accept does not end the loop and that the next client is still
         // taken.
         ipc.fail(FakeIpc::kAccept, kPort, -5);
         ipc.push_event(kPort, teeos::IPC_EVENT_READY);
         ipc.push_event(kPort, teeos::IPC_EVENT_READY);
         ipc.queue_message(10, request(7, 16, 0));
         ipc.push_event(10, kMsg);
       },
       0, "glenvarrow: 145: failed (-5) to accept on port 1\n" + kWaitEnd, {}, {10}},
      {"MSG but no message",
       [](FakeIpc& ipc) {
         ipc.add_channel(10);
         // A MSG event with nothing queued counts as no error: nothing is logged and the channel
         // stays open.
         ipc.push_event(10, kMsg);
       },
       0, kWaitEnd, {}, {}},
      {"get_msg fails",
       [](FakeIpc& ipc) {
         ipc.add_channel(10);
         ipc.queue_message(10, request(7, 16, 0));
         // A failing step logs twice, once where it happens and once in the channel's event
         // handling, with the same code, and then the channel is closed.
         ipc.fail(FakeIpc::kGetMsg, 10, -7);
         ipc.push_event(10, kMsg);
       },
       0,
       "glenvarrow: 64: failed (-7) to get_msg for chan (10)\n"
       "glenvarrow: 111: failed (-7) to handle event on channel 10\n" +
           kWaitEnd,
       {10}, {}},
      {"read_msg fails on one of two channels",
       [](FakeIpc& ipc) {
         ipc.add_channel(10);
         ipc.add_channel(11);
         ipc.queue_message(10, request(7, 16, 0));
         ipc.queue_message(11, request(7, 16, 0));
         // Channel 10 fails first and 11 comes after it, so the reply on 11 shows that closing one
         // channel leaves the other in service.
         ipc.fail(FakeIpc::kReadMsg, 10, -20);
         ipc.push_event(10, kMsg);
         ipc.push_event(11, kMsg);
       },
       0,
       "glenvarrow: 71: failed (-20) to read_msg for chan (10)\n"
       "glenvarrow: 111: failed (-20) to handle event on channel 10\n" +
           kWaitEnd,
       {10}, {11}},
      {"send_msg fails on one of two channels",
       [](FakeIpc& ipc) {
         ipc.add_channel(10);
         ipc.add_channel(11);
         ipc.queue_message(10, request(7, 16, 0));
         ipc.queue_message(11, request(7, 16, 0));
         ipc.fail(FakeIpc::kSendMsg, 11, -9);
         // The failing channel's event is pushed first here too; otherwise the reply on 10 would
         // say nothing about the loop going on after the failure.
         ipc.push_event(11, kMsg);
         ipc.push_event(10, kMsg);
       },
       0,
       "glenvarrow: 84: failed (-9) to send_msg for chan (11)\n"
       "glenvarrow: 111: failed (-9) to handle event on channel 11\n" +
           kWaitEnd,
       {11}, {10}},
      {"put_msg fails after the reply",
       [](FakeIpc& ipc) {
         ipc.add_channel(10);
         ipc.add_channel(11);
         ipc.queue_message(10, request(7, 16, 0));
         ipc.queue_message(11, request(7, 16, 0));
         // The reply has already gone out when this step fails, so 10 appears among both the
         // answered and the closed channels.
         ipc.fail(FakeIpc::kPutMsg, 10, -2);
         ipc.push_event(10, kMsg);
         ipc.push_event(11, kMsg);
       },
       0,
       "glenvarrow: 92: failed (-2) to put_msg for chan (10)\n"
       "glenvarrow: 111: failed (-2) to handle event on channel 10\n" +
           kWaitEnd,
       {10}, {10, 11}},
      {"message longer than the buffer",
       [](FakeIpc& ipc) {
         ipc.add_channel(10);
         // 1025 bytes is one more than the port's 1024-byte buffer. No failure is injected, so -25
         // comes from reading the message itself.
         ipc.queue_message(10, request(7, 1025, 0));
         ipc.push_event(10, kMsg);
       },
       0,
       "glenvarrow: 71: failed (-25) to read_msg for chan (10)\n"
       "glenvarrow: 111: failed (-25) to handle event on channel 10\n" +
           kWaitEnd,
       {10}, {}},
      {"client hangs up",
       [](FakeIpc& ipc) {
         ipc.add_channel(10);
         ipc.push_event(10, teeos::IPC_EVENT_HUP);
       },
       0, "glenvarrow: 118: warning warning warning warning warning warning warning \n" + kWaitEnd, {10}, {}},
      {"MSG before HUP in one event",
       [](FakeIpc& ipc) {
         ipc.add_channel(10);
         ipc.queue_message(10, request(7, 16, 0));
         // With both bits set the request is answered and the HUP bit is not acted on in that
         // round: there is no hang-up line and no close.
         ipc.push_event(10, kMsg | teeos::IPC_EVENT_HUP);
       },
       0, kWaitEnd, {}, {10}},
      {"other bits on a channel are ignored",
       [](FakeIpc& ipc) {
         ipc.add_channel(10);
         ipc.push_event(10, teeos::IPC_EVENT_READY | teeos::IPC_EVENT_SEND_UNBLOCKED);
       },
       0, kWaitEnd, {}, {}},
  };
  for (const LoopCase& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, so each row needs its own reset, a new fake and a new
    // console capture to be independent of the rows before it.
    teeos::reset_all();
    FakeIpc ipc;
    tee_testing::ConsoleCapture console;
    c.script(ipc);
    EXPECT_EQ(fp_ta_main(), c.status);
    EXPECT_EQ(console.text(), c.console);
    EXPECT_EQ(ipc.closed(), c.closed);
    std::vector<teeos::handle_t> answered;
    for (const auto& s : ipc.sent()) answered.push_back(s.channel);
    EXPECT_EQ(answered, c.answered);
  }
}

TEST_F(TaLoopTest, OpensThePortForNormalWorldClients) {
  FakeIpc ipc;
  tee_testing::ConsoleCapture console;
  // With no event scripted the loop ends at its first wait, and the status is of no interest: the
  // checks look at the arguments with which the port was created.
  fp_ta_main();
  EXPECT_EQ(ipc.port_name(), "com.android.trusty.qofp");
  EXPECT_EQ(ipc.port_buf_size(), 1024u);
  EXPECT_EQ(ipc.port_flags(), teeos::IPC_PORT_ALLOW_NS_CONNECT);
}

TEST_F(TaLoopTest, RepliesWithTheWholeBufferAndNothingOfEarlierRequests) {
  FakeIpc ipc;
  tee_testing::ConsoleCapture console;
  ipc.add_channel(10);
  ipc.add_channel(11);
  // This request leaves 0xAA in all 1020 bytes after the command word, so any byte not cleared
  // before the shorter requests would show up in their replies.
  ipc.queue_message(10, request(199, 1024, 0xAA));
  ipc.queue_message(11, request(199, 8, 0x55));
  ipc.queue_message(11, request(300, 2, 0x00));
  ipc.push_event(10, kMsg);
  ipc.push_event(11, kMsg);
  ipc.push_event(11, kMsg);
  EXPECT_EQ(fp_ta_main(), 0);
  std::vector<FakeIpc::Sent> sent = ipc.sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].bytes, request(199, 1024, 0xAA));  // the stand-in dispatcher changes nothing
  std::vector<uint8_t> second(1024, 0);
  // 0xC7 is 199. Bytes 1 to 3 stay zero as the upper part of the command, 4 to 7 carry the fill,
  // and the remaining 1016 must be zero.
  second[0] = 0xC7;
  for (int i = 4; i < 8; ++i) second[i] = 0x55;
  EXPECT_EQ(sent[1].bytes, second);
  // Two bytes name no command: refused, with -1 in payload words 0 and 1.
  std::vector<uint8_t> third(1024, 0);
  // The two bytes received come back at the start, 2C 01 for 300, and bytes 2 and 3 are zero.
  third[0] = 300 & 0xFF;
  third[1] = 300 >> 8;
  for (int i = 4; i < 12; ++i) third[i] = 0xFF;
  EXPECT_EQ(sent[2].bytes, third);
  EXPECT_EQ(ipc.queued(11), 0u);  // each request retired after its reply
  EXPECT_EQ(ipc.closed(), std::vector<teeos::handle_t>{});
}

TEST_F(TaLoopTest, MessageShorterThanTheCommandWordIsRefusedAndTheChannelStays) {
  for (size_t len : {0, 1, 2, 3}) {
    SCOPED_TRACE(len);
    teeos::reset_all();
    FakeIpc ipc;
    tee_testing::ConsoleCapture console;
    ipc.add_channel(10);
    // 0xFB alone would otherwise select command 251, the driver's release.
    ipc.queue_message(10, std::vector<uint8_t>(len, 0xFB));
    // A valid request behind the short one on the same channel: its reply proves that the refusal
    // neither closed the channel nor blocked its queue.
    ipc.queue_message(10, request(199, 8, 0x33));
    ipc.push_event(10, kMsg);
    ipc.push_event(10, kMsg);
    EXPECT_EQ(fp_ta_main(), 0);
    std::vector<FakeIpc::Sent> sent = ipc.sent();
    ASSERT_EQ(sent.size(), 2u);
    // For len 2 the expected reply is FB FB 00 00, then eight bytes of FF, then zeros up to 1024.
    std::vector<uint8_t> refused(1024, 0);
    for (size_t i = 0; i < len; ++i) refused[i] = 0xFB;
    for (size_t i = 4; i < 12; ++i) refused[i] = 0xFF;
    EXPECT_EQ(sent[0].bytes, refused);
    std::vector<uint8_t> answered = request(199, 8, 0x33);
    answered.resize(1024, 0);
    EXPECT_EQ(sent[1].bytes, answered);
    EXPECT_EQ(ipc.closed(), std::vector<teeos::handle_t>{});
    // The refusal itself logs nothing; only the end of the wait is on the console.
    EXPECT_EQ(console.text(), kWaitEnd);
  }
}

}  // namespace
