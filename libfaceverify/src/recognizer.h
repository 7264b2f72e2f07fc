// The recogniser behind a handle: its arena, the network loaded from the
// embedded streams, and one feature extraction.
#pragma once

#include <cstdint>

#include "face_common/face_kit.h"
#include "libfaceverify/engine/network.h"
#include "libfaceverify/src/embedded_streams.h"
#include "libfaceverify/src/image_prep.h"

namespace fv {

struct Recognizer {
  Memblock arena;   // empty until the first extraction, then only grows
  Network* network;
  int32_t threadNum;
};

// Loads the streams and checks every layer's records (int16 weights and
// biases of the network's counts, weight q 12..15 and mult 3..5, bias q
// 7..14 and mult 1, finite slopes). 0 with *out set; −1 ("Invalid model
// stream.") or −2 with *out null and nothing kept.
int Recognizer_create(Recognizer** out, int32_t threadNum, const ModelStreams& streams);
// Frees everything and sets *hFV to null.
void Recognizer_release(Recognizer** hFV);

// The steps of one extraction, kept apart so that tests can look at them.
struct Extraction {
  Image* half = nullptr;
  Image* crop = nullptr;
  Tensor input;
};

// layout 0 semi-planar, 1 three-plane (only for the reports). 0 with 512
// values in featureVector; otherwise the code, nothing written, the arena
// cleared. With steps, the arena is left as it is after the crop (the
// caller clears it) and the input tensor is kept.
int fvExtractFeature(Recognizer* recognizer, const YuvPlanes& image, int layout, const FV_FACEINFO& face,
                     int16_t* featureVector, Extraction* steps = nullptr);

// Σ a[i] × b[i], each product in 32 bits, summed in 64.
int64_t dot_product64(const int16_t* a, const int16_t* b, int n);

}  // namespace fv
