// Fuzz target: any bytes as a bus-monitor capture, through the converter's
// stream reading and through the record decoder and line format directly.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>

#include "tools/busmon/capture.h"

namespace {

// Every line of the conversion has the header's 46 columns.
void check_line(const std::string& line) {
  if (line.empty() || line.back() != '\n' || std::count(line.begin(), line.end(), ',') != 45) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t whole = size / busmon::kRecordSize;
  for (size_t i = 0; i < whole; ++i) check_line(busmon::csv_line(busmon::decode_record(data + i * busmon::kRecordSize)));

  static FILE* sink = fopen("/dev/null", "w");
  if (size > 0 && sink) {
    FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "r");
    if (in) {
      if (busmon::convert(in, sink, sink) != 0) abort();  // memory never fails to read
      fclose(in);
    }
  }
  return 0;
}
