/*
 * Holds a network and a memory arena per recogniser and turns a frame with its face points into
 * 512 int16 values. Creation loads both streams and checks the records against the graph before
 * the object is handed out. An extraction halves the frame, crops the face, normalises the crop
 * and runs the network. The images live in the arena, which is kept between calls and replaced
 * when a frame needs more. Both calls turn an allocation exception into an error code. Extractions
 * change the arena and the network without a lock, so a recogniser serves one call at a time.
 */
#include "libfaceverify/src/recognizer.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "libfaceverify/engine/layers/convolution.h"
#include "libfaceverify/engine/layers/prelu.h"

namespace fv {

namespace {

const char kFile[] = "libfaceverify/src/recognizer.cpp";
constexpr int kFeatureLength = 512;

// The q and mult a weight record of the embedded model may carry, both
// ends included.
struct RecordRange {
  int32_t q_min, q_max, mult_min, mult_max;
};
// These ranges have to include every q and mult the generator in weight_gen.cpp may choose.
constexpr RecordRange kConvWeightRange = {12, 15, 3, 5};
constexpr RecordRange kConvBiasRange = {7, 14, 1, 1};
constexpr int64_t kInputChannels = 3;  // the BGR crop

bool int16_record(const Tensor& t, size_t count, const RecordRange& r) {
  return t.elemtype == ELEM_INT16 && t.total() == count && t.q >= r.q_min && t.q <= r.q_max && t.mult >= r.mult_min &&
         t.mult <= r.mult_max;
}

// Channel counts follow the graph from the input; each convolution's records
// must match them and keep their ranges.
bool model_is_valid(const Network& net) {
  // One count per blob, filled in as layers are visited, so a layer must come after those that
  // produce its inputs.
  std::vector<int64_t> channels(net.blobs.size(), 0);
  for (const auto& layer : net.layers) {
    if (!layer) return false;
    int64_t in = 0;
    // For a Concat the sum is the output count: 64 and 64 channels make 128.
    for (int32_t b : layer->inputs) in += channels[static_cast<size_t>(b)];
    int64_t out = layer->inputs.empty() ? kInputChannels : in;
    if (const auto* conv = dynamic_cast<const ConvolutionLayer*>(layer.get())) {
      // For example, 64 outputs of a 3 × 3 kernel over 3 channels need exactly 1728 weights.
      const size_t count = static_cast<size_t>(conv->num_output) * conv->kernel_size * conv->kernel_size * in;
      if (!int16_record(conv->weight_data, count, kConvWeightRange) ||
          !int16_record(conv->bias_data, static_cast<size_t>(conv->num_output), kConvBiasRange)) {
        return false;
      }
      out = conv->num_output;
    } else if (const auto* prelu = dynamic_cast<const PReLULayer*>(layer.get())) {
      if (prelu->slope_data.elemtype != ELEM_FLOAT32 || static_cast<int64_t>(prelu->slope_data.total()) != in ||
          prelu->num_slope != in) {
        return false;
      }
      for (size_t i = 0; i < prelu->slope_data.total(); ++i) {
        if (!std::isfinite(prelu->slope_data.ptr<float>()[i])) return false;
      }
    }
    if (layer->inputs.size() > 1 && layer->outputs.size() == 1) out = in;  // Concat
    if (layer->inputs.size() == 1 && layer->outputs.size() > 1) out = in;  // Split
    for (int32_t b : layer->outputs) channels[static_cast<size_t>(b)] = out;
  }
  return true;
}

int load(Network& net, const ModelStreams& s) {
  // The sizes are compared as int below, so larger ones must be refused before the casts.
  if (s.param_bytes > INT32_MAX || s.weight_bytes > INT32_MAX) return FACE_ERR_FAILED;
  if (net.load_param_mem(s.params, s.param_bytes) != static_cast<int>(s.param_bytes) || net.layers.empty()) {
    return FACE_ERR_FAILED;
  }
  // The parameter stream goes first because it creates the layers that these weights fill.
  if (net.load_model_mem(s.weights, s.weight_bytes) != static_cast<int>(s.weight_bytes)) return FACE_ERR_FAILED;
  return model_is_valid(net) ? FACE_OK : FACE_ERR_FAILED;
}

int inner_failed(const char* function, int code, int line) {
  fdError(code, function, "Inner function failed.", kFile, line);
  return code;
}

}  // namespace

int Recognizer_create(Recognizer** out, int32_t threadNum, const ModelStreams& streams) {
  *out = nullptr;
  Recognizer* r = new (std::nothrow) Recognizer{};
  Network* net = r != nullptr ? new (std::nothrow) Network : nullptr;
  // net is null when either allocation failed; deleting a null r is harmless.
  if (net == nullptr) {
    delete r;
    fdError(FACE_ERR_NO_MEMORY, "Recognizer_create", "Out of memory.", kFile, __LINE__);
    return FACE_ERR_NO_MEMORY;
  }
  // Must precede load, since a failure there releases the arena through Recognizer_release.
  Memblock_init(&r->arena);
  r->threadNum = threadNum;
  r->network = net;
  int code;
  try {
    code = load(*net, streams);
  } catch (const std::bad_alloc&) {
    code = FACE_ERR_NO_MEMORY;
  }
  if (code != FACE_OK) {
    Recognizer_release(&r);
    fdError(code, "Recognizer_create", code == FACE_ERR_NO_MEMORY ? "Out of memory." : "Invalid model stream.", kFile,
            __LINE__);
    return code;
  }
  net->set_thread_count(threadNum);
  *out = r;
  return FACE_OK;
}

// Accepts a null recogniser, but hFV itself must point to a variable.
void Recognizer_release(Recognizer** hFV) {
  Recognizer* r = *hFV;
  if (r == nullptr) return;
  Memblock_release(&r->arena);
  delete r->network;
  delete r;
  *hFV = nullptr;
}

namespace {

// The engine's answer as the extraction's code.
int engine_code(int answer) { return answer == -100 ? FACE_ERR_NO_MEMORY : FACE_ERR_FAILED; }

int run_network(Network& net, const Tensor& input, int16_t* featureVector) {
  // The first nonzero answer skips the remaining steps and is the one translated.
  int answer = net.set_input(0, input);
  if (answer == 0) answer = net.run();
  Tensor feature;
  if (answer == 0) answer = net.get_output(0, feature);
  if (answer != 0) return engine_code(answer);
  // The copy below reads 512 values, so type and shape must be confirmed first.
  if (feature.elemtype != ELEM_INT16 || feature.w != 1 || feature.h != 1 || feature.c != kFeatureLength) {
    return FACE_ERR_FAILED;
  }
  std::copy_n(feature.ptr<int16_t>(), kFeatureLength, featureVector);
  return FACE_OK;
}

int extract(Recognizer* r, const YuvPlanes& image, const FV_FACEINFO& face, int16_t* featureVector,
            Extraction& steps) {
  // A 640 × 480 frame asks for 409,600 bytes, of which the half-size image takes 230,400 and the
  // crop 27,648.
  const int64_t need = int64_t{image.width} * image.height + 102400;
  // An arena that is large enough is reused, and a smaller frame does not shrink it.
  if (r->arena.base == nullptr || r->arena.size < need) {
    Memblock_release(&r->arena);
    const int code = Memblock_create(&r->arena, static_cast<int>(need));
    if (code != FACE_OK) return inner_failed("fvExtractFeature", code, __LINE__);
  }
  int code = Image_create(&r->arena, &steps.half, 3, image.width / 2, image.height / 2, image.width / 2);
  if (code != FACE_OK) return inner_failed("fvExtractFeature", code, __LINE__);
  yuv_to_half_bgr(image, steps.half);
  code = affineCropFaceImage(&r->arena, steps.half, halve_points(face), &steps.crop);
  if (code != FACE_OK) return inner_failed("fvExtractFeature", code, __LINE__);
  code = crop_to_input(*steps.crop, steps.input);
  if (code != FACE_OK) return inner_failed("fvExtractFeature", code, __LINE__);
  code = run_network(*r->network, steps.input, featureVector);
  // Runs before the code is tested, so the tensors are dropped after a failed run too; the feature
  // has already been copied out.
  r->network->clear_tensors();
  if (code != FACE_OK) return inner_failed("fvExtractFeature", code, __LINE__);
  return FACE_OK;
}

}  // namespace

int fvExtractFeature(Recognizer* recognizer, const YuvPlanes& image, int /*layout*/, const FV_FACEINFO& face,
                     int16_t* featureVector, Extraction* steps) {
  Extraction local;
  Extraction& s = steps != nullptr ? *steps : local;
  int code;
  try {
    code = extract(recognizer, image, face, featureVector, s);
  } catch (const std::bad_alloc&) {
    // The exception may have skipped the same call in extract.
    recognizer->network->clear_tensors();
    fdError(FACE_ERR_NO_MEMORY, "fvExtractFeature", "Out of memory.", kFile, __LINE__);
    code = FACE_ERR_NO_MEMORY;
  }
  // A caller that passed steps keeps the input tensor and the two images after a success, and the
  // images last only as long as the arena's content. On failure they are given up here as well.
  if (steps == nullptr || code != FACE_OK) {
    s.input.release();
    Memblock_clear(&recognizer->arena);
  }
  return code;
}

int64_t dot_product64(const int16_t* a, const int16_t* b, int n) {
  int64_t sum = 0;
  // One product is at most 2^30 and fits 32 bits, but 512 of them can reach 2^39, hence the 64-bit
  // sum.
  for (int i = 0; i < n; ++i) sum += int32_t{a[i]} * b[i];
  return sum;
}

}  // namespace fv
