// Parameter blocks and files by field name: a builder for tests, tools and
// the next layers of the library, and the table of every named field of the
// block (name, offset, type, count).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/input_file.h"
#include "smart_amp/include/smart_amp.h"

namespace smart_amp_test {

enum class FieldType { kI16, kU16, kI32 };

struct Field {
  const char* name;
  size_t offset;
  FieldType type;
  int count;  // elements (words of a coefficient set)
};

// Every named field, in block order.
const std::vector<Field>& param_fields();
// Null for an unknown name.
const Field* find_field(const std::string& name);

class ParamBlock {
 public:
  ParamBlock();
  explicit ParamBlock(const ISC_PARA_BLOCK& raw) : raw_(raw) {}

  // Sets element index of a named field; throws std::invalid_argument for an
  // unknown name or an index outside the field.
  ParamBlock& set(const std::string& name, int64_t value, int index = 0);
  // Sets consecutive elements from index 0.
  ParamBlock& set_all(const std::string& name, const std::vector<int32_t>& values);
  int64_t get(const std::string& name, int index = 0) const;

  ISC_PARA_BLOCK& raw() { return raw_; }
  const ISC_PARA_BLOCK& raw() const { return raw_; }
  std::string bytes() const;

 private:
  ISC_PARA_BLOCK raw_;
};

struct ParamMode {
  std::string name;
  std::vector<ParamBlock> channels;  // one block per channel
};

// A parameter file: the 48-byte header, then per mode its 16-byte name and
// its blocks.
struct ParamFile {
  // The largest file the library reads: three modes of two channels. What
  // follows them is never read.
  static constexpr size_t kLargestBytes =
      ISC_FILE_HEADER_SIZE + ISC_MAX_MODES * (ISC_MODE_NAME_SIZE + ISC_MAX_CHANNELS * ISC_PARA_BLOCK_SIZE);
  // A parameter file as an input read whole.
  static constexpr platform::InputFormat kInputFormat{"amplifier parameter file", kLargestBytes};

  int16_t header_value = 0;
  int channels = 1;
  std::vector<ParamMode> modes;

  std::string bytes() const;
  // Reads a file's bytes back; false when they do not form a whole file.
  static bool parse(const std::string& bytes, ParamFile* out);
};

}  // namespace smart_amp_test
