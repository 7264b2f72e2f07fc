// Engine streams built from one description in code: a network (layers by
// type name and index, blobs by name, parameters, weights) written as a text,
// binary or memory parameter stream and a model stream, and weight records of
// every kind, well formed or not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace fvtest {

// One parameter: "%d" or a float in text, its 4 bytes in binary.
struct Param {
  Param(int32_t v) : is_float(false), i(v) {}  // NOLINT: a list of values reads as parameters
  Param(float v) : is_float(true), f(v) {}     // NOLINT
  bool is_float;
  int32_t i = 0;
  float f = 0.0f;
};

class NetBuilder {
 public:
  // Adds a layer; blobs are numbered in the order their names first appear.
  NetBuilder& add(const std::string& type, int32_t typeindex, const std::string& name,
                  const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                  const std::vector<Param>& params = {}, const std::string& weights = "");

  std::string text() const;    // text parameter stream
  std::string binary() const;  // binary parameter stream, also the memory stream's bytes
  std::string model() const;   // every layer's weights in layer order

  int32_t blob_count() const { return static_cast<int32_t>(blob_names_.size()); }
  int32_t blob_index(const std::string& name);

 private:
  struct LayerDesc {
    std::string type;
    int32_t typeindex;
    std::string name;
    std::vector<std::string> inputs, outputs;
    std::vector<Param> params;
    std::string weights;
  };
  std::vector<LayerDesc> layers_;
  std::vector<std::string> blob_names_;
};

// Little-endian 32-bit words.
std::string words(std::initializer_list<int32_t> values);
std::string words(const std::vector<int32_t>& values);

// Weight records; pad adds that many zero bytes inside byte_count.
std::string weight_float(const std::vector<float>& values, size_t pad = 0);
std::string weight_half(const std::vector<uint16_t>& values, size_t pad = 0);
std::string weight_codebook(const std::vector<float>& book, const std::vector<uint8_t>& indices, size_t pad = 0);
std::string weight_int16(int32_t q, int32_t mult, const std::vector<int16_t>& values, size_t pad = 0);
std::string weight_int8(int32_t q, int32_t mult, const std::vector<int8_t>& values, size_t pad = 0);
// A header as given, followed by rest (for malformed records).
std::string weight_raw(int32_t byte_count, int32_t kind, int32_t count, const std::string& rest = "");

// A copy of bytes at a 16-byte aligned address plus offset, for memory streams.
class AlignedBuffer {
 public:
  explicit AlignedBuffer(const std::string& bytes, size_t offset = 0);
  const unsigned char* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  unsigned char* data_;
  size_t size_;
};

}  // namespace fvtest
