// The deterministic calibrated weight generator of the face network: He-style
// random weights per convolution, scaled layer by layer on its own
// calibration crops (running the engine's layers) so that each
// convolution's int16 output has an RMS near 4,096, at most 0.1 % of outputs
// saturated and no 32-bit accumulator wrap. Not trained: its features do not
// tell people apart.
#pragma once

#include <cstdint>
#include <string>

namespace fvmodel {

// The weight stream for the seed, or an empty string when a layer breaks a
// bound. The per-layer figures (and the reason of a refusal) go to *log.
std::string generate_weights(uint64_t seed, std::string* log);

}  // namespace fvmodel
