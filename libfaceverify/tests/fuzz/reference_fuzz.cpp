// The double-precision reference's stream reader on hostile bytes, in the
// stream fuzzer's input form (byte 0 unused here, bytes 1-4 the parameter
// stream's length, then the parameter stream and the model stream), so both
// targets share one corpus. A network that loads runs on a small input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "libfaceverify/training/float_reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  uint32_t param_len = 0;
  std::memcpy(&param_len, data + 1, 4);
  const size_t rest = size - 5;
  if (param_len > rest) param_len = static_cast<uint32_t>(rest);
  // Exact-size copies, so that a read past either stream is caught.
  const std::string params(reinterpret_cast<const char*>(data + 5), param_len);
  const std::string model(reinterpret_cast<const char*>(data + 5 + param_len), rest - param_len);
  fvref::Network net;
  std::string error;
  if (!net.load(params.data(), params.size(), model.data(), model.size(), &error)) return 0;
  for (const fvref::Layer& l : net.layers()) {
    // Keep each run small: the fuzzer looks for faults, not for long sums.
    if (l.type == fvref::kConvolution && l.weights.values.size() > 200000) return 0;
    if (l.type == fvref::kConvolution && l.num_output() > 4096) return 0;
  }
  fvref::Planes in{12, 12, 3, std::vector<double>(12 * 12 * 3, 0.25)};
  net.run(in);
  return 0;
}
