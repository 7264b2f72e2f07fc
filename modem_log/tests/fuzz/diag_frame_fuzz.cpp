// The diagnostic stream decoder fed a byte stream in reads of many sizes.
// Every frame it gives back is encoded again and must decode to the same
// bytes, so the decoder and the encoders agree on every header and payload.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "modem_log/src/storage/diag_frame.h"
#include "modem_log/tests/fuzz/fuzz_phone.h"

namespace {

std::vector<std::string> decode(DiagStreamParser& parser, const std::string& read) {
  std::vector<std::string> frames;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(read.data());
  size_t left = read.size();
  while (left) {
    uint8_t* frame;
    size_t frame_len = 0, used = 0;
    int got = parser.unescape(p, left, frame, frame_len, used);
    if (used > left || (got && frame_len > DiagStreamParser::kBufferSize)) abort();
    if (got) frames.emplace_back(reinterpret_cast<const char*>(frame), frame_len);
    if (!got && used != left) abort();
    p += used;
    left -= used;
  }
  return frames;
}

// A decoded frame of at least a header, framed again from its parts.
void round_trip(const std::string& f) {
  if (f.size() < 8) return;
  const auto* b = reinterpret_cast<const uint8_t*>(f.data());
  const uint32_t seq = b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24;
  size_t out_len = 0;
  std::unique_ptr<uint8_t[]> out(DiagStreamParser::frame(seq, b[6], b[7], b + 8, f.size() - 8, out_len));
  if (out_len > 2 * (f.size() - 8) + 18) abort();
  auto parser = std::make_unique<DiagStreamParser>();
  std::vector<std::string> again = decode(*parser, std::string(reinterpret_cast<char*>(out.get()), out_len));
  if (again.size() != 1) abort();
  // The length field is the encoder's own, the rest must match.
  if (again[0].size() != f.size() || memcmp(again[0].data(), f.data(), 4) ||
      again[0].compare(6, std::string::npos, f, 6, std::string::npos))
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto parser = std::make_unique<DiagStreamParser>();
  for (const std::string& read : modemlog_fuzz::reads_of(data, size)) {
    for (const std::string& f : decode(*parser, read)) round_trip(f);
  }
  return 0;
}
