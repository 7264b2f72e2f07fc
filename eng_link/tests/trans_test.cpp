// The transfer loop with a scripted handler chain: what the source and the
// destination receive for each result, AT replies in frames, pending
// replies, audio-DSP records and the write interfaces.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eng_link/data.h"
#include "eng_link/module_mgr.h"
#include "eng_link/port.h"
#include "eng_link/tests/fake_port_sys.h"
#include "eng_link/tests/port_harness.h"
#include "platform/log_capture.h"

namespace {

using namespace std::chrono_literals;
using testing_support::wait_until;
using tolvd_test::B;
using tolvd_test::FakePortSys;
using tolvd_test::fast_timing;
using tolvd_test::hex;
using tolvd_test::kATI;
using tolvd_test::kD5;
using tolvd_test::kOK;
using tolvd_test::kReplyOK;
using tolvd_test::read_exact;
using tolvd_test::read_until_quiet;
using tolvd_test::write_all;

// Sentinels: a frame the script answers to the source only, and one it forwards only.
const std::string kToSrc = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x00, 0x7E});
// Differs from the request in its last body byte, so an answer cannot be mistaken for an echoed
// request.
const std::string kToSrcAnswer = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x01, 0x01, 0x7E});
const std::string kToDst = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x02, 0x00, 0x7E});

// What one call of the scripted chain gives back. The result is kept apart from the text on
// purpose: a script can return 0 with text in the buffer, or a length greater than the text it
// supplies.
struct Answer {
  int result = 0;
  std::string text;
  int forward = 0;
};

// A handler chain whose answers the test scripts.
class ScriptedModMgr : public CModuleMgr {
 public:
  ScriptedModMgr() : CModuleMgr("/none") {}
  // Called without a lock, on the transfer's thread once a transfer runs, so it has to be set
  // before run().
  std::function<Answer(int dataType, const std::string& req)> script;

  int process(int dataType, char* req, int len, char* rsp, int rspSize, int* forward, CTrans*) override {
    std::string request(req, static_cast<size_t>(len));
    {
      // Held only while the request is stored. The script runs after the lock is released, so it
      // could call requests() itself without a deadlock.
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    Answer a = script ? script(dataType, request) : Answer();
    // The text is cut to the buffer but the result is not, so a script can report 65537 bytes
    // while no more than rspSize are written. No terminating zero is added.
    memcpy(rsp, a.text.data(), std::min(a.text.size(), static_cast<size_t>(rspSize)));
    *forward = a.forward;
    return a.result;
  }
  // Only records the flag, so that a test can see for each handled frame whether the transfer
  // asked for the following data to be kept.
  void setNextData(CTrans*, bool keep) override {
    std::lock_guard<std::mutex> lock(mutex_);
    nextData_.push_back(keep);
  }
  std::vector<std::string> requests() const {
    // Returns a copy made under the lock, since the transfer may still be adding requests.
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::vector<bool> nextData() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nextData_;
  }
  // The manager outlives the single transfers of a table test. Clear it between rows, or index 0
  // still belongs to the first row.
  void forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    nextData_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::vector<bool> nextData_;
};

// Answers the two sentinels and leaves the rest to `then`.
std::function<Answer(int, const std::string&)> withSentinels(std::function<Answer(const std::string&)> then) {
  // `then` is captured by value because the returned function is used long after this call has
  // ended.
  return [then](int, const std::string& req) {
    // 10 is the length of kToSrcAnswer in bytes, flags included.
    if (req == kToSrc) return Answer{10, kToSrcAnswer, 0};
    if (req == kToDst) return Answer{0, "", 0};
    return then(req);
  };
}

// A source and a destination port on sockets, and a transfer running between them.
class TransTest : public ::testing::Test {
 protected:
  platform::LogCapture log;
  FakePortSys sys;
  ScriptedModMgr mods;
  // The transfer works on raw pointers to these ports, so they must stay in place until its thread
  // has been joined.
  std::unique_ptr<CPort> src, dst;
  int srcPeer = -1, dstPeer = -1;
  std::unique_ptr<CTrans> trans;
  // A std::thread that is destroyed while still joinable ends the whole process, which is why
  // TearDown has to join it on every path.
  std::thread loop;

  // Replaces both ports and queues one socket for each path; the test keeps the other ends in
  // srcPeer and dstPeer. Call it before run(), and again only after TearDown, when no transfer
  // uses the old ports.
  void ports(const char* srcType = "GSER", const char* dstType = "COM") {
    src = std::make_unique<CPort>("pc", "COM_SRC", srcType, "/dev/src", "DATA_DIAG", "", "", fast_timing(), &sys);
    dst = std::make_unique<CPort>("cp", "COM_DST", dstType, "/dev/dst", "DATA_DIAG", "", "", fast_timing(), &sys);
    srcPeer = sys.queue_open("/dev/src");
    dstPeer = sys.queue_open("/dev/dst");
  }
  // Runs the transfer on its own thread until TearDown.
  template <class T>
  T& run(std::unique_ptr<T> owned, int dataType = DATA_DIAG, int ap = 1) {
    // Taken before the pointer moves into trans. The object itself does not move, so the reference
    // holds for the caller and for the thread until TearDown destroys the transfer.
    T& t = *owned;
    trans = std::move(owned);
    t.init("chan", src.get(), dst.get(), dataType, ap);
    loop = std::thread([&t] { t.trans(); });
    return t;
  }
  // Stops the source port so that the loop comes to its end, then joins the thread, and only then
  // destroys the transfer it ran on. Table tests call this after each row; the later call by the
  // framework finds nothing joinable and does no harm.
  void TearDown() override {
    if (loop.joinable()) {
      src->stop();
      loop.join();
    }
    trans.reset();
  }
  // Sends the two sentinels and returns what each side got before them.
  std::pair<std::string, std::string> before_sentinels() {
    // Frames are handled in order, so once the sentinel's answer is back, whatever came before it
    // belongs to the earlier requests. That shows that nothing more was sent without waiting for
    // silence. The script must be wrapped in withSentinels for this to work.
    EXPECT_TRUE(write_all(srcPeer, kToSrc));
    std::string fromSrc = read_until_suffix(srcPeer, kToSrcAnswer);
    EXPECT_TRUE(write_all(srcPeer, kToDst));
    std::string toDst = read_until_suffix(dstPeer, kToDst);
    return {fromSrc, toDst};
  }
  // Reads byte by byte so that nothing behind the suffix is taken from the socket; the next call
  // starts exactly there.
  static std::string read_until_suffix(int fd, const std::string& suffix) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + testing_support::kPatience;
    // compare() gives 0 when the end of the text is the suffix, so the loop goes on while it gives
    // anything else, up to the deadline.
    while (std::chrono::steady_clock::now() < deadline &&
           (got.size() < suffix.size() || got.compare(got.size() - suffix.size(), suffix.size(), suffix))) {
      got += read_exact(fd, 1, 1s);
    }
    EXPECT_GE(got.size(), suffix.size());
    return got.size() >= suffix.size() ? got.substr(0, got.size() - suffix.size()) : got;
  }
};

// The loop's actions by result code, on a transfer whose process is scripted.
class CodeTrans : public CProtol {
 public:
  int code = 0;
  // Counted on the transfer's thread and read by the test, hence atomic.
  std::atomic<int> handled{0};
  int process(char* req, int len, char* rsp, int, int* rspLen) override {
    // Counted on entry, before the answer is sent. A count of 1 says that the request was taken,
    // not that its output has arrived.
    ++handled;
    std::string answer = "A:" + std::string(req, static_cast<size_t>(len));
    memcpy(rsp, answer.data(), answer.size());
    *rspLen = static_cast<int>(answer.size());
    // "Z" ignores the row's code and goes to both sides, which makes it an end mark for the source
    // and the destination alike.
    return std::string(req, static_cast<size_t>(len)) == "Z" ? RET_ANSWER_AND_FORWARD : code;
  }
};

TEST_F(TransTest, LoopActsOnEachResultCode) {
  struct Row {
    int code;
    std::string src, dst;
  };
  // Code 0 passes the request on, 1 answers the source, 2 does both, and 4 sends the answer to the
  // destination in place of the request. For code 2 the source reads "A:REQA:Z" and the
  // destination "REQZ"; what precedes the end mark is compared with the row.
  const Row rows[] = {{0, "", "REQ"},    {1, "A:REQ", ""}, {2, "A:REQ", "REQ"},
                      {3, "", ""},       {4, "", "A:REQ"}, {9, "", ""}};
  for (const Row& r : rows) {
    ports();
    auto owned = std::make_unique<CodeTrans>();
    owned->code = r.code;
    CodeTrans& t = run(std::move(owned), DATA_DIAG, 1);
    ASSERT_TRUE(write_all(srcPeer, "REQ"));
    // Without this wait "REQ" and "Z" could arrive in one read and be handled as the single
    // request "REQZ".
    ASSERT_TRUE(wait_until([&] { return t.handled.load() == 1; }));
    // "Z" is answered and forwarded: what comes before it belongs to REQ.
    ASSERT_TRUE(write_all(srcPeer, "Z"));
    EXPECT_EQ(read_until_suffix(srcPeer, "A:Z"), r.src) << r.code;
    EXPECT_EQ(read_until_suffix(dstPeer, "Z"), r.dst) << r.code;
    TearDown();
  }
}

TEST_F(TransTest, HandlerResultsDecideWhatEachSideGets) {
  struct Row {
    const char* what;
    Answer answer;
    std::string src, dst;
  };
  // Text in the buffer counts as an answer even when the result is 0. With the forward flag set,
  // the request also goes to the destination, and the source gets a second kD5 and kOK after the
  // reply.
  const Row rows[] = {
      {"no handler", {0, "", 0}, "", kATI},
      {"declined", {CTrans::kDeclined, "", 0}, "", kATI},
      {"handled without answer", {CTrans::kHandledNoAnswer, "", 0}, "", ""},
      {"answered", {4, "OK\r\n", 0}, kD5 + kReplyOK + kOK, ""},
      {"answer left as text", {0, "OK\r\n", 0}, kD5 + kReplyOK + kOK, ""},
      {"answered and forwarded", {4, "OK\r\n", 1}, kD5 + kReplyOK + kOK + kD5 + kOK, kATI},
  };
  for (const Row& r : rows) {
    ports();
    mods.script = withSentinels([&r](const std::string&) { return r.answer; });
    run(std::make_unique<CDataDiag>(&mods));
    ASSERT_TRUE(write_all(srcPeer, kATI));
    auto got = before_sentinels();
    EXPECT_EQ(hex(got.first), hex(r.src)) << r.what;
    EXPECT_EQ(hex(got.second), hex(r.dst)) << r.what;
    TearDown();
  }
}

// A reply that ends in an empty line and PENDING is sent without those lines. "+P: 1" with its
// line end is 7 bytes, and 8 bytes of header make the length 0x0F. An ERROR reply or a lower-case
// "pending" is sent whole: 18 bytes of text and 8 of header, 0x1A.
TEST_F(TransTest, PendingReplyLosesItsPendingLines) {
  struct Row {
    std::string reply;
    std::string frame;
    bool pending;
  };
  const Row rows[] = {
      {"+P: 1\r\n\r\nPENDING\r\n",
       B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x9C, 0x00, 0x2B, 0x50, 0x3A, 0x20, 0x31, 0x0D, 0x0A, 0x7E}), true},
      {"ERROR\r\n\r\nPENDING\r\n",
       B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x9C, 0x00}) + "ERROR\r\n\r\nPENDING\r\n" + B({0x7E}), false},
      {"+P: 1\r\n\r\npending\r\n",
       B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x9C, 0x00}) + "+P: 1\r\n\r\npending\r\n" + B({0x7E}), false},
  };
  for (const Row& r : rows) {
    ports();
    mods.forget();
    mods.script = withSentinels([&r](const std::string&) { return Answer{static_cast<int>(r.reply.size()), r.reply, 0}; });
    run(std::make_unique<CDataDiag>(&mods));
    ASSERT_TRUE(write_all(srcPeer, kATI));
    EXPECT_EQ(hex(before_sentinels().first), hex(kD5 + r.frame + kOK)) << r.reply;
    // The first flag belongs to the request under test, as the sentinels are sent after it.
    ASSERT_FALSE(mods.nextData().empty());
    EXPECT_EQ(mods.nextData()[0], r.pending) << r.reply;
    EXPECT_FALSE(mods.nextData().back());  // the sentinels drop it again
    TearDown();
  }
}

TEST_F(TransTest, FramesOfOneReadAreHandledOneByOne) {
  ports();
  mods.script = withSentinels([](const std::string&) { return Answer{4, "OK\r\n", 0}; });
  run(std::make_unique<CDataDiag>(&mods));
  // Two frames and a stray byte in one write: each frame has to be answered separately.
  ASSERT_TRUE(write_all(srcPeer, kATI + kATI + B({0x42})));
  // Keeps the second write out of the first one's read, so that 0x42 stays behind a frame and 0x43
  // comes before one.
  ASSERT_TRUE(wait_until([&] { return log.contains("[chan] r_cnt = 1"); }));
  // Two bytes between the flags, where a full header takes eight.
  std::string shortFrame = B({0x7E, 0x01, 0x02, 0x7E});
  ASSERT_TRUE(write_all(srcPeer, B({0x43}) + shortFrame));
  auto got = before_sentinels();
  EXPECT_EQ(hex(got.first), hex(kD5 + kReplyOK + kOK + kD5 + kReplyOK + kOK));
  // A byte behind the last frame is no frame and goes on as read; text before
  // a flag is dropped; a frame without a full header goes on as read.
  EXPECT_EQ(hex(got.second), hex(B({0x42}) + shortFrame));
  auto seen = mods.requests();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(hex(seen[0]), hex(kATI));
  EXPECT_EQ(hex(seen[1]), hex(kATI));
  // The sentinel comes directly after the two requests: neither the stray byte nor the short frame
  // was shown to the handlers.
  EXPECT_EQ(hex(seen[2]), hex(kToSrc));
}

TEST_F(TransTest, WithoutProcessingEverythingIsForwardedRaw) {
  ports();
  // The last argument, 0, switches processing off, so the frame passes by the handler chain.
  run(std::make_unique<CDataDiag>(&mods), DATA_DIAG, 0);
  ASSERT_TRUE(write_all(srcPeer, kATI));
  EXPECT_EQ(hex(read_exact(dstPeer, kATI.size())), hex(kATI));
  EXPECT_TRUE(mods.requests().empty());
}

TEST_F(TransTest, LoopDestinationGetsNothingButAnswersStillGoOut) {
  ports("GSER", "LOOP");
  mods.script = [](int, const std::string& req) {
    return req == kATI ? Answer{4, "OK\r\n", 0} : Answer{0, "", 0};
  };
  run(std::make_unique<CDataDiag>(&mods));
  ASSERT_TRUE(write_all(srcPeer, kToDst));  // forwarded: to nowhere
  // Nothing can be read at a LOOP destination, so the log line is the only sign that the frame was
  // dealt with. For the same reason this test cannot use before_sentinels.
  ASSERT_TRUE(wait_until([&] { return log.contains("write...: portType = LOOP"); }));
  ASSERT_TRUE(write_all(srcPeer, kATI));
  EXPECT_EQ(hex(read_exact(srcPeer, kD5.size() + kReplyOK.size() + kOK.size())), hex(kD5 + kReplyOK + kOK));
  // The loop must not try to write through a port that was not opened.
  EXPECT_FALSE(log.contains("[cp: COM_DST] invalid  fd! please open first."));
}

TEST_F(TransTest, LongestAnswerGoesOutWholeAndLongerIsDropped) {
  ports("CHR", "COM");
  mods.script = [](int, const std::string& req) {
    if (req == kToSrc) return Answer{65537, std::string(65536, 'x'), 0};
    // The worst case for escaping: every byte of the longest answer is 0x7E. The first and last
    // stay as the frame's flags and the 65534 between them double, so 131070 bytes go out.
    return Answer{65536, std::string(65536, '\x7E'), 0};
  };
  run(std::make_unique<CDataDiag>(&mods));
  ASSERT_TRUE(write_all(srcPeer, kToDst));
  std::string expected = B({0x7E});
  for (int i = 0; i < 65534; ++i) expected += B({0x7D, 0x5E});
  expected += B({0x7E});
  std::string got = read_exact(srcPeer, expected.size());
  EXPECT_EQ(got.size(), expected.size());
  // Compared as a truth value so that a failure does not print both long texts.
  EXPECT_TRUE(got == expected);

  ASSERT_TRUE(write_all(srcPeer, kToSrc));
  // The drop is logged first; the silence checked afterwards then means a dropped answer and not a
  // slow loop.
  ASSERT_TRUE(wait_until([&] { return log.contains("answer of 65537 bytes is longer than 65536, dropped"); }));
  EXPECT_EQ(read_until_quiet(srcPeer, 200ms), "");
}

TEST_F(TransTest, AtReplyLongerThanAFrameIsDropped) {
  ports("CHR", "COM");
  mods.script = withSentinels([](const std::string&) {
    static int calls = 0;
    // The 8 header bytes count in the 16-bit length: 65527 + 8 = 65535 still fits, 65528 + 8 =
    // 65536 does not. The sentinels do not reach this lambda, so the counter sees only the two ATI
    // requests.
    size_t n = ++calls == 1 ? 65527 : 65528;  // a frame length of 65535, then 65536
    return Answer{static_cast<int>(n), std::string(n, 'a'), 0};
  });
  run(std::make_unique<CDataDiag>(&mods));
  ASSERT_TRUE(write_all(srcPeer, kATI));
  // 65535 bytes and the two flags make 65537.
  std::string got = read_exact(srcPeer, kD5.size() + 65537 + kOK.size());
  ASSERT_EQ(got.size(), kD5.size() + 65537 + kOK.size());
  EXPECT_EQ(hex(got.substr(kD5.size(), 9)), "7E 00 00 00 00 FF FF 9C 00");
  ASSERT_TRUE(write_all(srcPeer, kATI));
  ASSERT_TRUE(wait_until([&] { return log.contains("AT reply of 65528 bytes does not fit a frame, dropped"); }));
  auto rest = before_sentinels();
  EXPECT_EQ(rest.first, "");
  EXPECT_EQ(rest.second, "");
}

// A header takes 20 bytes, so a read is cut at 65516 bytes of data to keep a record within 65536.
// The 65520 bytes sent therefore come out as records of 65516 and 4 bytes, numbered 0 and 1.
TEST_F(TransTest, AgdspReadsAreCutToFitTheirHeader) {
  src = std::make_unique<CPort>("cp", "COM_AGDSP", "CHR", "/dev/src", "DATA_AGDSP_PCM", "", "", fast_timing(), &sys);
  dst = std::make_unique<CPort>("pc", "COM_AGDSP", "CHR", "/dev/dst", "DATA_AGDSP_PCM", "", "", fast_timing(), &sys);
  srcPeer = sys.queue_open("/dev/src");
  dstPeer = sys.queue_open("/dev/dst");
  std::string data(65520, '\0');
  // A changing pattern, so that lost or shifted bytes at the cut would show.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(write_all(srcPeer, data));  // all waiting before the first read
  run(std::make_unique<CDataAgdsp>(&mods), DATA_AGDSP_PCM, 1);
  std::string out = read_exact(dstPeer, 20 + 65516 + 20 + 4);
  ASSERT_EQ(out.size(), 20u + 65516 + 20 + 4);
  // Builds the expected 20 bytes, low byte first. The length leaves out the four flags: for 4
  // bytes of data it is 20, and the inner length is 12. The number is written as a single byte,
  // enough for the two records here.
  auto header = [](uint16_t payload, uint32_t seq) {
    uint16_t len = payload + 16;
    uint16_t sum = CProtolSmp::checksum(len, 0, 0);
    return B({0x7E, 0x7E, 0x7E, 0x7E, len & 0xFF, len >> 8, 0, 0, 0x5A, 0x5A, sum & 0xFF, sum >> 8,
              static_cast<int>(seq), 0, 0, 0, (payload + 8) & 0xFF, (payload + 8) >> 8, 0x9D, 0x41});
  };
  EXPECT_EQ(hex(out.substr(0, 20)), hex(header(65516, 0)));
  EXPECT_TRUE(out.substr(20, 65516) == data.substr(0, 65516));
  EXPECT_EQ(hex(out.substr(20 + 65516, 20)), hex(header(4, 1)));
  EXPECT_EQ(hex(out.substr(40 + 65516)), hex(data.substr(65516)));
  // Audio data does not go through the handler chain even with processing switched on.
  EXPECT_TRUE(mods.requests().empty());
}

TEST_F(TransTest, EndedTransferClosesOnlyWhatItOpened) {
  ports();
  ASSERT_EQ(dst->open(), 0);  // another user holds the destination
  dst->enable(false, true);   // and this transfer cannot open it
  run(std::make_unique<CDataDiag>(&mods));
  ASSERT_TRUE(wait_until([&] { return log.contains("open dst fail: COM_DST"); }));
  // Stop only once the loop is reading; the failed destination must not have ended it.
  ASSERT_TRUE(wait_until([&] { return src->isReading(); }));
  src->stop();
  // Joined here so that the ports can be checked after the end; TearDown then skips its own stop
  // and join.
  loop.join();
  EXPECT_EQ(src->fd(), -1);
  EXPECT_NE(dst->fd(), -1);
  // The one client left is the test's own open, which the transfer must not undo.
  EXPECT_EQ(dst->clients(), 1);
}

TEST_F(TransTest, WriteInterfacesNeedTheModuleManager) {
  // The 7E and 7D before the closing flag are data and have to be escaped. The cast is needed
  // because 0xFF does not fit a signed char and braces reject the narrowing.
  char frame[] = {0x7E, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x33, static_cast<char>(0xFF), 0x7E, 0x7D, 0x7E};
  CModuleMgr::setInstance(nullptr);
  EXPECT_EQ(write_to_host_diag(frame, sizeof(frame)), 0);
  EXPECT_EQ(chnl_send_diag_interface(frame, sizeof(frame)), 0);

  CModuleMgr::setInstance(&mods);
  EXPECT_EQ(write_to_host_diag(frame, sizeof(frame)), 0);
  EXPECT_TRUE(log.contains("write_to_host_diag fail: g_lpModMgr = NULL or s_lpModMgr->m_lpHostDiagPort = NULL"));

  ports();
  ASSERT_EQ(src->open(), 0);
  mods.setHostDiagPort(src.get());
  std::string wire = B({0x7E, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x33, 0xFF, 0x7D, 0x5E, 0x7D, 0x5D, 0x7E});
  // The result counts bytes on the wire: 12 bytes go in, two of them double, and 14 are reported.
  EXPECT_EQ(write_to_host_diag(frame, sizeof(frame)), static_cast<int>(wire.size()));
  EXPECT_EQ(hex(read_exact(srcPeer, wire.size())), hex(wire));

  std::vector<int> types;
  // No transfer is running, so the script is called on the test's own thread and can fill the
  // vector without a lock. Its -255 must come back unchanged.
  mods.script = [&types](int type, const std::string&) {
    types.push_back(type);
    return Answer{-255, "", 0};
  };
  char at[] = "AT+DIAGOPEN";
  EXPECT_EQ(chnl_send_at_interface(at, 11), -255);
  EXPECT_EQ(chnl_send_diag_interface(frame, sizeof(frame)), -255);
  EXPECT_EQ(types, (std::vector<int>{DATA_AT, DATA_DIAG}));
  // mods is destroyed with the fixture, so the global pointer must not outlive it.
  CModuleMgr::setInstance(nullptr);
}

TEST_F(TransTest, AtChannelsAnswerTextAndForwardTheRest) {
  ports("GSER", "COM");
  mods.script = [](int type, const std::string& req) {
    EXPECT_EQ(type, DATA_WCN_AT);
    if (req == "AT+A\r\n") return Answer{0, "\r\nOK\r\n", 0};
    return Answer{0, "", 0};
  };
  // On an AT channel the reply goes back as plain text, without the frames of a diagnostic
  // channel. The script also checks that the data type given here reaches the handlers.
  run(std::make_unique<CDataAT>(&mods), DATA_WCN_AT, 1);
  ASSERT_TRUE(write_all(srcPeer, "AT+A\r\n"));
  EXPECT_EQ(read_exact(srcPeer, 6), "\r\nOK\r\n");
  ASSERT_TRUE(write_all(srcPeer, "AT+B\r\n"));
  EXPECT_EQ(read_exact(dstPeer, 6), "AT+B\r\n");
}

TEST_F(TransTest, ShorterRequestReachesTheHandlersWithoutTheRestOfALongerOne) {
  ports("GSER", "COM");
  mods.script = [](int, const std::string&) { return Answer{0, "", 0}; };
  run(std::make_unique<CDataAT>(&mods), DATA_AT, 1);
  ASSERT_TRUE(write_all(srcPeer, "AT+LONGER\r\n"));
  // Waiting for the first request at the destination keeps the two from being joined in one read.
  EXPECT_EQ(read_exact(dstPeer, 11), "AT+LONGER\r\n");
  ASSERT_TRUE(write_all(srcPeer, "AT+B\r\n"));
  EXPECT_EQ(read_exact(dstPeer, 6), "AT+B\r\n");
  // Were the old bytes still counted, the second request would end in "GER\r\n", the tail of the
  // first.
  EXPECT_EQ(mods.requests(), (std::vector<std::string>{"AT+LONGER\r\n", "AT+B\r\n"}));
}

}  // namespace
