/*
 * Turns a network described in code into parameter and model streams, and encodes single weight
 * records and aligned copies of bytes. Each add stores a layer and numbers its blobs; text, binary
 * and model then walk the layers in the order added, so the streams agree on it. Binary values are
 * the host's own bytes, little-endian on a little-endian machine.
 */
#include "libfaceverify/tools/stream_builder.h"

#include <cstdio>
#include <cstring>

namespace fvtest {

namespace {

template <typename T>
void append(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

template <typename T>
std::string record(int32_t kind, const std::vector<T>& values, size_t pad, const std::string& extra) {
  std::string body = extra;
  for (const T& v : values) append(body, v);
  // The count covers the 12-byte header itself, extra and pad, while the header's third word
  // counts values alone: a codebook record of 5 indices and pad 3 has 12 + 1024 + 5 + 3 = 1044
  // bytes and a count of 5.
  const int32_t byte_count = static_cast<int32_t>(12 + body.size() + pad);
  std::string out = words({byte_count, kind, static_cast<int32_t>(values.size())});
  return out + body + std::string(pad, '\0');
}

}  // namespace

NetBuilder& NetBuilder::add(const std::string& type, int32_t typeindex, const std::string& name,
                            const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                            const std::vector<Param>& params, const std::string& weights) {
  layers_.push_back({type, typeindex, name, inputs, outputs, params, weights});
  for (const auto& b : inputs) blob_index(b);
  for (const auto& b : outputs) blob_index(b);
  return *this;
}

// An unknown name is appended, so a lookup can also register; numbers already given never change.
int32_t NetBuilder::blob_index(const std::string& name) {
  for (size_t i = 0; i < blob_names_.size(); i++) {
    if (blob_names_[i] == name) return static_cast<int32_t>(i);
  }
  blob_names_.push_back(name);
  return static_cast<int32_t>(blob_names_.size() - 1);
}

std::string NetBuilder::text() const {
  std::string out = std::to_string(layers_.size()) + " " + std::to_string(blob_names_.size()) + "\n";
  for (const LayerDesc& l : layers_) {
    out += l.type + " " + l.name + " " + std::to_string(l.inputs.size()) + " " + std::to_string(l.outputs.size());
    for (const auto& b : l.inputs) out += " " + b;
    for (const auto& b : l.outputs) out += " " + b;
    for (const Param& p : l.params) {
      // Nine significant digits bring a float back exactly; the longest text, such as "
      // -1.17549435e-38", takes 16 characters and fits.
      char buf[32];
      if (p.is_float) std::snprintf(buf, sizeof buf, " %.9g", static_cast<double>(p.f));
      else std::snprintf(buf, sizeof buf, " %d", p.i);
      out += buf;
    }
    out += "\n";
  }
  return out;
}

std::string NetBuilder::binary() const {
  // blob_index may add a name and so is not const; the lookups go to a copy. add has already
  // registered every name, so the numbers match blob_count.
  NetBuilder names(*this);
  std::string out = words({static_cast<int32_t>(layers_.size()), blob_count()});
  for (const LayerDesc& l : layers_) {
    out += words({l.typeindex, static_cast<int32_t>(l.inputs.size()), static_cast<int32_t>(l.outputs.size())});
    for (const auto& b : l.inputs) out += words({names.blob_index(b)});
    for (const auto& b : l.outputs) out += words({names.blob_index(b)});
    for (const Param& p : l.params) {
      if (p.is_float) append(out, p.f);
      else append(out, p.i);
    }
  }
  return out;
}

std::string NetBuilder::model() const {
  std::string out;
  for (const LayerDesc& l : layers_) out += l.weights;
  return out;
}

std::string words(std::initializer_list<int32_t> values) {
  std::string out;
  for (int32_t v : values) append(out, v);
  return out;
}

std::string words(const std::vector<int32_t>& values) {
  std::string out;
  for (int32_t v : values) append(out, v);
  return out;
}

std::string weight_float(const std::vector<float>& values, size_t pad) { return record(0, values, pad, ""); }
std::string weight_half(const std::vector<uint16_t>& values, size_t pad) { return record(1, values, pad, ""); }

std::string weight_codebook(const std::vector<float>& book, const std::vector<uint8_t>& indices, size_t pad) {
  std::string table;
  // The table is always 256 floats: a shorter book is filled up with zeros, and entries past 256
  // are dropped.
  for (size_t i = 0; i < 256; i++) append(table, i < book.size() ? book[i] : 0.0f);
  return record(2, indices, pad, table);
}

std::string weight_int16(int32_t q, int32_t mult, const std::vector<int16_t>& values, size_t pad) {
  return record(3, values, pad, words({q, mult}));
}

std::string weight_int8(int32_t q, int32_t mult, const std::vector<int8_t>& values, size_t pad) {
  return record(4, values, pad, words({q, mult}));
}

std::string weight_raw(int32_t byte_count, int32_t kind, int32_t count, const std::string& rest) {
  return words({byte_count, kind, count}) + rest;
}

AlignedBuffer::AlignedBuffer(const std::string& bytes, size_t offset)
    : storage_(new unsigned char[bytes.size() + offset + 16]), size_(bytes.size()) {
  // Rounding up skips at most 15 bytes, which the 16 spare ones cover: storage at 0x1008 gives
  // 0x1010, and offset 1 then puts the data at 0x1011, deliberately off alignment.
  uintptr_t at = (reinterpret_cast<uintptr_t>(storage_.get()) + 15) & ~uintptr_t{15};
  data_ = reinterpret_cast<unsigned char*>(at) + offset;
  if (!bytes.empty()) std::memcpy(data_, bytes.data(), bytes.size());
}

}  // namespace fvtest
