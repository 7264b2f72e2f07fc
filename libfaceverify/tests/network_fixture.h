// Loading a network built with the stream builder in each of its forms.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "libfaceverify/engine/network.h"
#include "libfaceverify/tools/stream_builder.h"
#include "platform/testing/test_support.h"

namespace fvtest {

// Loads one and the same built network as a text file, a binary file or a block of memory, so that
// a test can loop over the forms. NetLoader writes the first two into its temporary directory and
// keeps the memory blocks itself, so it has to outlive the networks it loads. The tensor helpers
// convert between plain vectors and int16 tensors.
enum class Form { kText, kBinary, kMemory };

inline const char* form_name(Form f) {
  return f == Form::kText ? "text" : f == Form::kBinary ? "binary" : "memory";
}

// Keeps the memory streams alive as long as the networks that use them.
class NetLoader {
 public:
  int load_param(fv::Network& net, Form form, const std::string& bytes) {
    if (form == Form::kMemory) {
      // Held by pointer, so a growing vector moves the pointers and not the bytes a loaded network
      // may refer to.
      buffers_.push_back(std::make_unique<AlignedBuffer>(bytes));
      return net.load_param_mem(buffers_.back()->data(), buffers_.back()->size());
    }
    const std::string path = dir_ / ("param" + std::to_string(files_++));
    testing_support::write_file(path, bytes);
    return form == Form::kText ? net.load_param(path.c_str()) : net.load_param_bin(path.c_str());
  }
  int load(fv::Network& net, Form form, const NetBuilder& b) {
    return load_param(net, form, form == Form::kText ? b.text() : b.binary());
  }
  const std::string& dir() const { return dir_.path(); }

 private:
  testing_support::TempDir dir_;
  int files_ = 0;
  std::vector<std::unique_ptr<AlignedBuffer>> buffers_;
};

inline fv::Tensor int16_tensor(int32_t w, int32_t h, int32_t c, int32_t q, const std::vector<int16_t>& v) {
  fv::Tensor t(w, h, c, fv::ELEM_INT16, q, 1);
  // Stops at the shorter of the two: surplus values are dropped, and elements without a value are
  // not written.
  for (size_t i = 0; i < v.size() && i < t.total(); i++) t.ptr<int16_t>()[i] = v[i];
  return t;
}

inline std::vector<int16_t> int16_values(const fv::Tensor& t) {
  // A wrong element type gives an empty vector, so a comparison fails instead of reading foreign
  // bytes as int16.
  if (t.empty() || t.elemtype != fv::ELEM_INT16) return {};
  return std::vector<int16_t>(t.ptr<int16_t>(), t.ptr<int16_t>() + t.total());
}

}  // namespace fvtest
