// Every frame tolvd encodes for the PC, fed through the modem log daemon's
// stream decoder: each comes back as its unescaped header and payload. The
// two daemons keep their own codecs; this checks that they speak one format.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "eng_link/data.h"
#include "eng_link/protol.h"
#include "eng_link/tests/port_harness.h"
#include "eng_link/time_sync.h"
#include "modem_log/src/storage/diag_frame.h"

namespace {

using tolvd_test::B;
using tolvd_test::hex;

// An AT reply or a handler's frame as the transfer encodes it.
class Encoder : public CProtolDiag {
 public:
  std::string encode_reply(const std::string& text, bool at) {
    m_nLastRet = RET_ANSWER;
    m_bAT = at;
    m_bPending = false;
    std::vector<char> buf(2 * text.size() + 32, '\0');
    memcpy(buf.data(), text.data(), text.size());
    int n = encode(buf.data(), static_cast<int>(text.size()));
    return std::string(buf.data(), static_cast<size_t>(n));
  }
};

// What write_to_host_diag puts on the wire for an unescaped frame.
std::string to_wire(const std::string& frame) {
  std::vector<char> out(2 * frame.size() + 2);
  int n = CProtolDiag::translate_packet(out.data(), frame.data() + 1, static_cast<int>(frame.size()) - 2);
  return std::string(out.data(), static_cast<size_t>(n));
}

// The frames the decoder finds in the bytes.
std::vector<std::string> decode(const std::string& wire) {
  DiagStreamParser parser;
  std::vector<std::string> frames;
  const auto* p = reinterpret_cast<const uint8_t*>(wire.data());
  size_t left = wire.size();
  while (left > 0) {
    uint8_t* frame = nullptr;
    size_t len = 0, used = 0;
    if (parser.unescape(p, left, frame, len, used) == 1) frames.emplace_back(reinterpret_cast<char*>(frame), len);
    p += used;
    left -= used;
    if (used == 0) break;
  }
  return frames;
}

std::string header(int length, int type, int subtype) {
  return B({0, 0, 0, 0, length & 0xFF, length >> 8, type, subtype});
}

TEST(FrameCrossCheck, TolvdFramesDecodeInTheModemLogDaemon) {
  Encoder enc;
  modem_timestamp plain = {0x6553F100, 500000, 128456};
  modem_timestamp flagged = {0x00007D7E, 0x7E7E7E7E, 0x0001F57E};
  char cp[kCpEventFrameSize], t1[kTimeSyncFrameSize], t2[kTimeSyncFrameSize];
  cp_event_frame(cp);
  time_sync_frame(plain, t1);
  time_sync_frame(flagged, t2);
  auto stamp = [](const modem_timestamp& ts) {
    std::string s = B({0x00, 0x00, 0x0C, 0x00});
    for (uint32_t v : {ts.tv_sec, ts.tv_usec, ts.sys_cnt}) {
      for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return s;
  };
  std::string handlerFrame = B({0x7E, 0, 0, 0, 0, 0x0A, 0, 0x62, 0x00, 0x00, 0x7E, 0x7E});
  std::string longText(0x7E - 8, 'x');  // a length field of 0x7E

  struct Row {
    const char* what;
    std::string wire;
    std::string content;  // header and payload
  } rows[] = {
      {"AT reply", enc.encode_reply("OK\r\n", true), header(12, 0x9C, 0) + "OK\r\n"},
      {"AT reply with flag bytes", enc.encode_reply("A~}B", true), header(12, 0x9C, 0) + "A~}B"},
      {"AT reply with a length of 0x7E", enc.encode_reply(longText, true), header(0x7E, 0x9C, 0) + longText},
      {"handler frame", enc.encode_reply(handlerFrame, false), header(10, 0x62, 0) + B({0x00, 0x7E})},
      {"empty 0xD5", std::string(kFrameD5, sizeof(kFrameD5)), header(8, 0xD5, 0)},
      {"\\r\\nOK\\r\\n", std::string(kFrameOK, sizeof(kFrameOK)), header(14, 0x9C, 0) + "\r\nOK\r\n"},
      {"CP event", to_wire(std::string(cp, sizeof(cp))), header(10, 0x33, 0xFF) + B({0x01, 0x02})},
      {"time", to_wire(std::string(t1, sizeof(t1))), header(24, 0x05, 0x11) + stamp(plain)},
      {"time with flag bytes", to_wire(std::string(t2, sizeof(t2))), header(24, 0x05, 0x11) + stamp(flagged)},
  };
  std::string all;
  std::vector<std::string> contents;
  for (const Row& r : rows) {
    std::vector<std::string> frames = decode(r.wire);
    ASSERT_EQ(frames.size(), 1u) << r.what << ": " << hex(r.wire);
    EXPECT_EQ(hex(frames[0]), hex(r.content)) << r.what;
    all += r.wire;
    contents.push_back(r.content);
  }
  // Back to back, as they reach the PC.
  std::vector<std::string> frames = decode(all);
  ASSERT_EQ(frames.size(), contents.size());
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(hex(frames[i]), hex(contents[i])) << rows[i].what;
}

}  // namespace
