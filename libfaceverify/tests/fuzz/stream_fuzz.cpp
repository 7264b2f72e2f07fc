// The engine's stream loaders and every layer they can make, fed one input:
// byte 0 picks the parameter form (mod 3: memory, binary, text), bytes 1-4
// are the parameter stream's length L (little-endian, cut to what remains),
// the next L bytes the parameter stream and the rest the model stream. Each
// part sits in a buffer of exactly its size, so a read past it is reported.
// A network that loads runs once with int16 inputs and once with float ones,
// with tensors capped at 64 MB and pooling windows at 32 cells a side.
#include <stdio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "libfaceverify/engine/layers/input.h"
#include "libfaceverify/engine/layers/pooling.h"
#include "libfaceverify/engine/network.h"

// A refused allocation is an answer of the engine, not a crash.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

struct Buffer {
  explicit Buffer(const uint8_t* data, size_t n) : size(n), bytes(static_cast<unsigned char*>(std::malloc(n ? n : 1))) {
    if (n) std::memcpy(bytes, data, n);
  }
  ~Buffer() { std::free(bytes); }
  size_t size;
  unsigned char* bytes;  // malloc: aligned for any word
};

int load_params(fv::Network& net, int form, const Buffer& b) {
  if (form == 0) return net.load_param_mem(b.bytes, b.size) > 0 ? 0 : -1;
  if (b.size == 0) return -1;
  FILE* f = fmemopen(b.bytes, b.size, "rb");
  if (!f) return -1;
  const int r = form == 1 ? net.load_param_bin(f) : net.load_param(f);
  std::fclose(f);
  return r;
}

// Each input's shape from its Input layer (channels, height, width in
// stream order), every side clamped to 1..32.
void set_inputs(fv::Network& net, int32_t type) {
  for (size_t i = 0; i < net.input_blobs.size(); i++) {
    int32_t c = 1, h = 4, w = 4;
    const int32_t producer = net.blobs[net.input_blobs[i]].producer;
    if (producer >= 0 && static_cast<size_t>(producer) < net.layers.size()) {
      if (const auto* in = dynamic_cast<const fv::InputLayer*>(net.layers[producer].get())) {
        c = in->shape[0], h = in->shape[1], w = in->shape[2];
      }
    }
    c = std::clamp(c, 1, 32), h = std::clamp(h, 1, 32), w = std::clamp(w, 1, 32);
    fv::Tensor t(w, h, c, type, type == fv::ELEM_INT16 ? 6 : 0, 1);
    if (t.empty()) continue;
    for (size_t k = 0; k < t.total(); k++) {
      const int32_t ramp = static_cast<int32_t>(k % 256) - 128;
      if (type == fv::ELEM_INT16) t.ptr<int16_t>()[k] = static_cast<int16_t>(ramp * 8);
      else t.ptr<float>()[k] = static_cast<float>(ramp) / 16.0f;
    }
    net.set_input(static_cast<int>(i), t);
  }
}

// Windows wider than the largest input (32 a side) clip to it and explore
// nothing narrower ones do not, yet each output cell of them scans the
// whole plane and their pad buys as many more cells: a pooling of kernel 554
// and pad 553 over a 32 × 32 input runs for seconds. Such networks are
// loaded, not run.
bool costly(const fv::Network& net) {
  for (const auto& l : net.layers) {
    const auto* pool = dynamic_cast<const fv::PoolingLayer*>(l.get());
    if (pool && !pool->whole_plane && pool->kernel_size > 32) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Parameters may describe outputs of up to 2 GB that a layer must fill;
  // 64 MB tensors explore the same code in a fraction of the time.
  fv::tensor_testing::set_storage_limit(64u << 20);
  if (size < 5) return 0;
  const int form = data[0] % 3;
  uint32_t len;
  std::memcpy(&len, data + 1, 4);
  const size_t param_len = std::min<size_t>(len, size - 5);
  const Buffer params(data + 5, param_len);
  const Buffer model(data + 5 + param_len, size - 5 - param_len);

  fv::Network net;
  if (load_params(net, form, params) != 0 || net.layers.empty()) return 0;
  if (net.load_model_mem(model.bytes, model.size) < 0 || net.layers.empty()) return 0;
  if (net.input_blobs.empty() || costly(net)) return 0;
  for (int32_t type : {fv::ELEM_INT16, fv::ELEM_FLOAT32}) {
    set_inputs(net, type);
    net.run();
    net.clear_tensors();
  }
  return 0;
}
