// The bus monitor's capture format and its comma-separated form. A capture
// is a plain sequence of 284-byte records of little-endian 32-bit words,
// with no file header; each record holds the read and write counters of
// seven bus ports over one sampling interval.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>

namespace busmon {

constexpr size_t kRecordSize = 284;
constexpr int kPortCount = 7;

// Transactions, bytes and summed latency, for reads and for writes.
struct PortCounters {
  uint32_t rt, rb, rl, wt, wb, wl;
};

struct Record {
  int32_t count;
  uint32_t t_start;
  uint32_t t_stop;
  int32_t time;
  PortCounters port[kPortCount];
};

// Decodes kRecordSize bytes. The word at offset 16 and the bytes from
// offset 188 are not part of the record's meaning and are not read.
Record decode_record(const uint8_t* bytes);

// The 46 column names, comma-separated, with the line end.
std::string csv_header();

// The record's line with the line end; each latency total is shown as its
// mean per transaction (as read when there were no transactions).
std::string csv_line(const Record& record);

// Converts a whole capture: the header, then one line per whole record; a
// trailing partial record is dropped. Returns 0, or 1 after a read error,
// which stops the conversion with "file read failed!" on err (the lines
// already written stand), or after a failed write to out (a full disk),
// which stops it with "file write failed!" on err.
int convert(FILE* in, FILE* out, FILE* err);

}  // namespace busmon
