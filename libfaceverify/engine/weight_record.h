// Weight records of a model stream: a little-endian header (byte_count, kind,
// count, and q and mult for the fixed-point kinds) and a payload, read into
// tensors from a file or from memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "libfaceverify/engine/mem_cursor.h"
#include "libfaceverify/engine/tensor.h"

namespace fv {

enum WeightKind : int32_t {
  WEIGHT_FLOAT32 = 0,
  WEIGHT_HALF = 1,
  WEIGHT_CODEBOOK = 2,
  WEIGHT_INT16 = 3,
  WEIGHT_INT8 = 4,
};

// The record header as it lies in the stream (read with memcpy, never in place).
struct WeightRecord {
  int32_t byte_count;  // whole record, header included
  int32_t kind;
  int32_t count;       // elements
  int32_t q;           // kinds 3 and 4 only
  int32_t mult;        // kinds 3 and 4 only
};
static_assert(offsetof(WeightRecord, byte_count) == 0, "record layout");
static_assert(offsetof(WeightRecord, kind) == 4, "record layout");
static_assert(offsetof(WeightRecord, count) == 8, "record layout");
static_assert(offsetof(WeightRecord, q) == 12, "record layout");
static_assert(offsetof(WeightRecord, mult) == 16, "record layout");

constexpr size_t kWeightHeaderBytes = 12;
constexpr size_t kWeightFixedHeaderBytes = 20;
constexpr size_t kCodebookEntries = 256;

// IEEE 754 binary16 widened exactly to single precision (NaN payloads kept).
float half_to_float(uint16_t h);

// The record at the cursor into out. With share 1, float, int16 and int8
// payloads that are aligned for their type become views of the stream;
// otherwise copies. 0 for a well-formed record, the cursor advanced by
// byte_count (out empty when the record holds no values or is of an unknown
// kind); −1 for a malformed record (negative count, byte_count below header
// plus payload or past the stream's end), out empty and the cursor where it
// was; −100 when a copy cannot be allocated.
int read_weight_record_mem(MemCursor& cursor, int share, Tensor& out);
// The same, answering only the tensor: empty for every failure above.
Tensor read_weight_record_mem(MemCursor& cursor, int share);
Tensor read_weight_record_mem(const unsigned char** cursor, int share);

// The record at the file's position, always copied; codes as the memory
// form's, a record cut short by the file's end being malformed.
int read_weight_record(FILE* file, Tensor& out);
Tensor read_weight_record(FILE* file);

}  // namespace fv
