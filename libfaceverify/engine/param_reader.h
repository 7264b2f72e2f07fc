// The three parameter sources of a layer: a text file read with scanf-style
// conversions, a binary file and a memory cursor, both of little-endian 32-bit
// values. A layer type declares its parameter fields once, as a ParamList
// (name, type, default, check, in stream order); these readers read every
// form from that list, so the forms cannot drift apart.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "libfaceverify/engine/mem_cursor.h"

namespace fv {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "streams are read in host order");

// n 32-bit values in order; false on a short read (what arrived is kept).
bool read_words(FILE* file, void* out, size_t n);
bool read_words(MemCursor& cursor, void* out, size_t n);

enum class ParamType : uint8_t { kInt, kFloat };

constexpr int64_t kAnyValue = INT64_MIN;

// One 32-bit parameter: "%d" or "%f" in text, its 4 bytes in the binary and
// memory forms.
struct ParamField {
  const char* name;
  ParamType type;
  void* at;               // the field in its layer; the readers write it
  uint32_t default_bits;  // the field's value before any reader sets it
  int64_t min;            // an int field below it is refused (−1); kAnyValue: no check
  // Text only: a field with its own label starts a new scan whose shortfall
  // is reported under that label (null: the list's).
  const char* label;
};

ParamField int_param(const char* name, const int32_t& field, int32_t default_value = 0, int64_t min = kAnyValue,
                     const char* label = nullptr);
ParamField float_param(const char* name, const float& field, float default_value = 0.0f);

struct ParamList {
  // The name the text reader's message starts with: "<type> load_param
  // failed %d", %d the scan's result (−1 at the end of the file) ...
  const char* type;
  std::vector<ParamField> fields;
  // ... or, for the types whose text reader reports the number of values
  // converted, never below 0.
  bool reports_converted = false;
};

// Every field takes its default.
void set_param_defaults(const ParamList& list);
// 0, or −1 when an int field is below its minimum.
int check_param_fields(const ParamList& list);

// The text form: one scan per label, each checked as soon as it is read.
// 0; −1 after the label's message when values are missing, or for a value
// below its minimum (no message).
int read_params(FILE* file, const ParamList& list);
// The binary form: 0; −1 when the file ends before the last field (the
// fields whose words arrived keep them) or for a value below its minimum.
int read_params_bin(FILE* file, const ParamList& list);
// The memory form: 0; −1, nothing changed and the cursor unmoved, when the
// stream holds fewer words than fields; −1 for a value below its minimum.
int read_params(MemCursor& cursor, const ParamList& list);

}  // namespace fv
