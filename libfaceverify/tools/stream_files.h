// The largest parameter and model streams the developer tools read from a
// file they are given (the engine's own loaders take a stream of any size):
// reading stops one byte past these, so an endless file (/dev/zero) or a
// huge one costs no more than the largest stream that can be meant.
#pragma once

#include <cstdint>

#include "platform/input_file.h"

namespace fvtest {

// The engine takes at most 65,536 layers; 256 bytes a layer hold any layer's
// names, blob references and fields in the text form, and more in the binary
// ones (the face network's whole stream is 2,380 bytes).
constexpr uint64_t kMaxParamStreamBytes = 65536ull * 256;
// 33 million float32 weights: forty-six times the face network's float
// weights, more than any network this engine is meant to run on a phone.
constexpr uint64_t kMaxModelStreamBytes = 128ull << 20;

constexpr platform::InputFormat kParamStreamFile{"parameter stream", kMaxParamStreamBytes};
// A network of layers without weights has an empty model stream.
constexpr platform::InputFormat kModelStreamFile{"model stream", kMaxModelStreamBytes,
                                                 platform::EmptyInput::kAllowed};

}  // namespace fvtest
