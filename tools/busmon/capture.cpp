/*
 * Turns fixed-size binary records into comma-separated text, holding one record at a time: convert
 * writes the header, then passes each full buffer through decode_record and csv_line. Names and
 * values are paired only by position, so csv_header and csv_line must walk ports and counters in
 * the same order.
 */
#include "tools/busmon/capture.h"

namespace busmon {
namespace {

constexpr const char* kPortNames[kPortCount] = {"WCN/AON", "GPU", "DISP/ISP", "CA7", "CP", "VSP", "AP"};
constexpr const char* kCounterNames[6] = {"rt", "rb", "rl", "wt", "wb", "wl"};
constexpr size_t kPortsOffset = 20;
constexpr size_t kPortSize = 24;

// Built byte by byte, so host byte order and buffer alignment don't matter; widening before the
// shift keeps a top byte of 0x80 or more out of int's sign bit.
uint32_t word_at(const uint8_t* bytes, size_t offset) {
  const uint8_t* p = bytes + offset;
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The division drops the fraction: 7 over 2 gives 3.
uint32_t mean(uint32_t total, uint32_t transactions) {
  return transactions != 0 ? total / transactions : total;
}

}  // namespace

Record decode_record(const uint8_t* bytes) {
  Record r;
  r.count = static_cast<int32_t>(word_at(bytes, 0));
  r.t_start = word_at(bytes, 4);
  r.t_stop = word_at(bytes, 8);
  r.time = static_cast<int32_t>(word_at(bytes, 12));
  for (int p = 0; p < kPortCount; ++p) {
    // Port 6 starts at 20 + 24 * 6 = 164, and its last word ends at 188.
    size_t at = kPortsOffset + kPortSize * static_cast<size_t>(p);
    PortCounters& c = r.port[p];
    c.rt = word_at(bytes, at);
    c.rb = word_at(bytes, at + 4);
    c.rl = word_at(bytes, at + 8);
    c.wt = word_at(bytes, at + 12);
    c.wb = word_at(bytes, at + 16);
    c.wl = word_at(bytes, at + 20);
  }
  return r;
}

std::string csv_header() {
  std::string line = "count,time,t_start,t_stop";
  for (const char* port : kPortNames) {
    for (const char* counter : kCounterNames) {
      line += ',';
      line += port;
      line += ' ';
      line += counter;
    }
  }
  return line + '\n';
}

std::string csv_line(const Record& r) {
  std::string line = std::to_string(r.count) + ',' + std::to_string(r.time) + ',' + std::to_string(r.t_start) +
                     ',' + std::to_string(r.t_stop);
  for (const PortCounters& c : r.port) {
    for (uint32_t v : {c.rt, c.rb, mean(c.rl, c.rt), c.wt, c.wb, mean(c.wl, c.wt)}) {
      line += ',';
      line += std::to_string(v);
    }
  }
  return line + '\n';
}

int convert(FILE* in, FILE* out, FILE* err) {
  bool written = fputs(csv_header().c_str(), out) != EOF;
  uint8_t bytes[kRecordSize];
  // A lost line cannot be told from a short capture afterwards: stop at once.
  while (written && fread(bytes, 1, kRecordSize, in) == kRecordSize) {
    written = fputs(csv_line(decode_record(bytes)).c_str(), out) != EOF;
  }
  // Text may still sit in the stream's buffer, so the flush comes before success is judged.
  written = fflush(out) == 0 && written && !ferror(out);
  if (!written) {
    fputs("file write failed!\n", err);
    return 1;
  }
  // A short fread means either the end or an error; ferror tells which.
  if (ferror(in)) {
    fputs("file read failed!\n", err);
    return 1;
  }
  return 0;
}

}  // namespace busmon
