/*
 * Parses a layer list and its weights from two byte streams, then evaluates the layers in double
 * precision. Network::load first reads the whole structure, then walks the layers again to take
 * their weights from the model stream in the same order. Network::run passes blobs between layers
 * by index and relies on the checks made by load, so it must follow a load that returned true.
 * Malformed streams are reported by false and a message, while shapes that do not fit at run time
 * give an empty result.
 */
#include "libfaceverify/training/float_reference.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace fvref {

namespace {

// Reads little-endian words from a buffer it never leaves.
class Reader {
 public:
  // pos_ never passes size_, so size_ - pos_ cannot wrap. A read that fails moves nothing and
  // leaves its output as it was. Words are assembled byte by byte, which makes the result
  // independent of the host's byte order and of alignment.
  Reader(const void* data, size_t size) : p_(static_cast<const unsigned char*>(data)), size_(size) {}
  bool i32(int32_t* v) {
    if (size_ - pos_ < 4) return false;
    uint32_t u = uint32_t(p_[pos_]) | uint32_t(p_[pos_ + 1]) << 8 | uint32_t(p_[pos_ + 2]) << 16 |
                 uint32_t(p_[pos_ + 3]) << 24;
    std::memcpy(v, &u, 4);
    pos_ += 4;
    return true;
  }
  bool i16(int16_t* v) {
    if (size_ - pos_ < 2) return false;
    const uint16_t u = uint16_t(p_[pos_] | p_[pos_ + 1] << 8);
    std::memcpy(v, &u, 2);
    pos_ += 2;
    return true;
  }
  bool f32(float* v) {
    int32_t i = 0;
    if (!i32(&i)) return false;
    std::memcpy(v, &i, 4);
    return true;
  }
  // Compares n with what is left rather than testing pos_ + n, which could wrap for a huge n.
  bool skip(size_t n) {
    if (size_ - pos_ < n) return false;
    pos_ += n;
    return true;
  }
  size_t pos() const { return pos_; }
  size_t left() const { return size_ - pos_; }

 private:
  const unsigned char* p_;
  size_t size_;
  size_t pos_ = 0;
};

// The number of int32 parameters that follow a layer's blob indices; -1 marks a type that load
// refuses. It must cover the highest index the code reads for that type, such as params[6] for a
// convolution, because params is sized from it.
int param_count(int32_t type) {
  switch (type) {
    case kInput: return 3;
    case kConvolution: return 7;
    case kPReLU: return 1;
    case kPooling: return 5;
    case kSplit:
    case kConcat: return 0;
    default: return -1;
  }
}

// The byte count includes the 12-byte header, and an int16 record has 8 more bytes for q and mult.
// Extra bytes at the end are skipped: an int16 record of 5 values uses 20 + 10 = 30 bytes, so a
// byte count of 32 skips 2.
bool read_record(Reader& r, Record* rec, std::string* error) {
  int32_t byte_count = 0, count = 0;
  const size_t start = r.pos();
  if (!r.i32(&byte_count) || !r.i32(&rec->kind) || !r.i32(&count) || count < 0 || byte_count < 12) {
    *error = "short or malformed record header";
    return false;
  }
  // Every value takes at least two bytes: a count the stream cannot hold is
  // refused before anything is allocated for it.
  if (size_t(count) > r.left() / 2) {
    *error = "record count larger than the stream";
    return false;
  }
  rec->values.assign(size_t(count), 0.0);
  rec->stored.clear();
  if (rec->kind == 0) {
    // The comma form used here and below sets *error first and then returns false.
    if (size_t(byte_count) < 12 + 4 * size_t(count)) return *error = "record shorter than its floats", false;
    for (double& v : rec->values) {
      float f = 0;
      if (!r.f32(&f)) return *error = "short record", false;
      v = f;
    }
  } else if (rec->kind == 3) {
    if (size_t(byte_count) < 20 + 2 * size_t(count)) return *error = "record shorter than its values", false;
    if (!r.i32(&rec->q) || !r.i32(&rec->mult)) return *error = "short record", false;
    if (rec->q < -30 || rec->q > 30) return *error = "record exponent out of range", false;
    // For mult 3 and q 4 the scale is 3/16 = 0.1875, so a stored -8 becomes -1.5.
    const double scale = double(rec->mult) * std::ldexp(1.0, -rec->q);
    rec->stored.resize(size_t(count));
    for (int32_t& v : rec->stored) {
      int16_t x = 0;
      if (!r.i16(&x)) return *error = "short record", false;
      v = x;
    }
    for (size_t i = 0; i < rec->values.size(); ++i) rec->values[i] = rec->stored[i] * scale;
  } else {
    *error = "record kind " + std::to_string(rec->kind) + " is neither float32 nor int16";
    return false;
  }
  const size_t used = r.pos() - start;
  // Must come before the skip, whose unsigned subtraction would otherwise wrap.
  if (used > size_t(byte_count)) return *error = "record overruns its byte count", false;
  if (!r.skip(size_t(byte_count) - used)) return *error = "short record", false;
  return true;
}

}  // namespace

bool Network::load(const void* params, size_t param_bytes, const void* model, size_t model_bytes,
                   std::string* error) {
  // A failed load can leave part of the layers behind, so the object is usable only after true.
  layers_.clear();
  Reader p(params, param_bytes);
  int32_t layer_count = 0;
  if (!p.i32(&layer_count) || !p.i32(&blob_count_) || layer_count <= 0 || layer_count > 4096 || blob_count_ <= 0 ||
      blob_count_ > 65536) {
    *error = "parameter stream: bad header";
    return false;
  }
  // Marks blobs that already have a writer. Since a blob is written once and before it is read,
  // run can evaluate the layers in one pass in stream order.
  std::vector<int> written(size_t(blob_count_), 0);
  for (int32_t i = 0; i < layer_count; ++i) {
    Layer l;
    int32_t n_in = 0, n_out = 0;
    const std::string at = "layer " + std::to_string(i) + ": ";
    if (!p.i32(&l.type) || !p.i32(&n_in) || !p.i32(&n_out) || n_in < 0 || n_out < 0 || n_in > 16 || n_out > 16) {
      *error = at + "bad layer head";
      return false;
    }
    const int np = param_count(l.type);
    if (np < 0) return *error = at + "type " + std::to_string(l.type) + " is not used by the face network", false;
    for (int32_t j = 0; j < n_in + n_out; ++j) {
      int32_t b = 0;
      if (!p.i32(&b) || b < 0 || b >= blob_count_) return *error = at + "bad blob index", false;
      // Inputs are checked before the layer's outputs are marked, so a layer cannot read its own
      // output.
      if (j < n_in) {
        if (!written[size_t(b)]) return *error = at + "reads a blob not yet written", false;
        l.inputs.push_back(b);
      } else {
        if (written[size_t(b)]++) return *error = at + "writes a blob twice", false;
        l.outputs.push_back(b);
      }
    }
    const bool vector_layer = l.type == kSplit || l.type == kConcat;
    // Input reads no blob, Split and Concat may read several, and the other types read exactly
    // one. Only Split may write more than one.
    if ((l.type == kInput ? n_in != 0 : (n_in < 1 || (!vector_layer && n_in != 1))) || n_out < 1 ||
        (l.type != kSplit && n_out != 1)) {
      return *error = at + "wrong number of blobs", false;
    }
    l.params.resize(size_t(np));
    for (int32_t& v : l.params)
      if (!p.i32(&v)) return *error = at + "short parameters", false;
    if (l.type == kConvolution &&
        (l.num_output() <= 0 || l.kernel_size() <= 0 || l.dilation() <= 0 || l.stride() <= 0 || l.pad() < 0)) {
      return *error = at + "convolution parameters out of range", false;
    }
    // A nonzero params[4] selects pooling over the whole plane, which ignores the window values,
    // so they are checked only for windowed pooling. A pad smaller than the kernel makes the first
    // window reach at least one input value.
    if (l.type == kPooling && l.params[4] == 0 && (l.params[1] <= 0 || l.params[2] <= 0 || l.params[3] < 0 ||
                                                  l.params[3] >= l.params[1])) {
      return *error = at + "pooling parameters out of range", false;
    }
    if (l.type == kPReLU && (l.params[0] <= 0 || l.params[0] > 65536)) return *error = at + "bad slope count", false;
    layers_.push_back(std::move(l));
  }
  if (p.left() != 0) return *error = "parameter stream: bytes after the last layer", false;

  Reader m(model, model_bytes);
  for (size_t i = 0; i < layers_.size(); ++i) {
    Layer& l = layers_[i];
    const std::string at = "layer " + std::to_string(i) + ": ";
    if (l.type == kConvolution) {
      // params[5] says whether a bias record follows the weights. Reading one too many or too few
      // would shift every later layer's data.
      if (!read_record(m, &l.weights, error)) return *error = at + *error, false;
      if (l.params[5] != 0 && !read_record(m, &l.bias, error)) return *error = at + *error, false;
      // The input's channel count is not known here, so the weights are only checked to divide
      // evenly among the outputs. The convolution itself checks the exact count.
      if (l.weights.values.size() % size_t(l.num_output()) != 0 ||
          (l.params[5] != 0 && l.bias.values.size() != size_t(l.num_output()))) {
        return *error = at + "weight or bias count does not fit num_output", false;
      }
    } else if (l.type == kPReLU) {
      // Slopes are bare floats with no record header, and their number comes from the parameter
      // stream.
      l.slopes.resize(size_t(l.params[0]));
      for (float& s : l.slopes)
        if (!m.f32(&s)) return *error = at + "short slopes", false;
    }
  }
  if (m.left() != 0) return *error = "model stream: bytes after the last layer", false;
  return true;
}

Planes crop_input(const int16_t* q6, int w, int h, int c) {
  Planes p{w, h, c, std::vector<double>(size_t(w) * h * c)};
  // In q 6 the value 64 stands for 1.0: a prepared pixel of 0 is stored as -64 and gives -1.0, and
  // one of 255 is stored as 63 and gives about 0.984.
  for (size_t i = 0; i < p.v.size(); ++i) p.v[i] = q6[i] / 64.0;
  return p;
}

Planes convolution(const Planes& in, const Layer& l) {
  const int k = l.kernel_size(), s = l.stride(), pad = l.pad(), d = l.dilation();
  // In 64 bits: a stream may give a kernel and dilation whose extent, or a
  // pad whose padded plane, no int holds. Once the window fits the padded
  // plane, every index below stays within it.
  const int64_t ext = int64_t{d} * (k - 1) + 1;
  const int64_t wp = in.w + 2 * int64_t{pad}, hp = in.h + 2 * int64_t{pad};
  if (wp < ext || hp < ext || wp > INT32_MAX || hp > INT32_MAX) return {};
  // The weights' count in 128 bits, where the parameters' product cannot wrap.
  const unsigned __int128 count = static_cast<unsigned __int128>(k) * unsigned(k) * unsigned(in.c) *
                                  unsigned(l.num_output());
  if (l.weights.values.size() != count) return {};
  const size_t per_out = size_t(k) * k * in.c;
  // Positions where the window would overrun the padded plane are dropped by the integer division.
  // Width 96, kernel 3, stride 2 and pad 1 give (98 - 3) / 2 + 1 = 48.
  Planes out{int((wp - ext) / s + 1), int((hp - ext) / s + 1), l.num_output(), {}};
  out.v.assign(size_t(out.w) * out.h * out.c, 0.0);
  for (int o = 0; o < out.c; ++o) {
    const double* wo = l.weights.values.data() + size_t(o) * per_out;
    const double b = l.bias.values.empty() ? 0.0 : l.bias.values[size_t(o)];
    for (int y = 0; y < out.h; ++y) {
      for (int x = 0; x < out.w; ++x) {
        double sum = 0.0;
        for (int ci = 0; ci < in.c; ++ci) {
          for (int ky = 0; ky < k; ++ky) {
            const int iy = y * s + ky * d - pad;
            // Skipping a position outside the input has the same effect as padding with zeros.
            if (iy < 0 || iy >= in.h) continue;
            for (int kx = 0; kx < k; ++kx) {
              const int ix = x * s + kx * d - pad;
              if (ix < 0 || ix >= in.w) continue;
              // Weights run by output, input channel, kernel row, then column. With k = 3, channel
              // 1, row 2 and column 0 the index within an output is (1 × 3 + 2) × 3 + 0 = 15.
              sum += in.at(ix, iy, ci) * wo[(size_t(ci) * k + ky) * k + kx];
            }
          }
        }
        out.at(x, y, o) = sum + b;
      }
    }
  }
  return out;
}

// Works in place and scales negative values only. A single slope serves all channels; otherwise
// there must be one for each channel, which run checks before calling.
void prelu(Planes* x, const std::vector<float>& slopes) {
  const size_t plane = size_t(x->w) * x->h;
  for (int k = 0; k < x->c; ++k) {
    const double s = slopes.size() == 1 ? slopes[0] : slopes[size_t(k)];
    for (size_t i = 0; i < plane; ++i) {
      double& v = x->v[size_t(k) * plane + i];
      if (v < 0) v *= s;
    }
  }
}

// Rounds up, so a partly covered last window counts, then drops that window if it would start past
// the input. For n = 5, kernel 2, stride 2 and pad 1, m = ceil(2.5) = 3, and a fourth window would
// start at 3 × 2 - 1 = 5, so the size is 3. For n = 48, kernel 3, stride 2 and pad 0 it is 23 + 1
// = 24.
int pool_size(int n, int kernel, int stride, int pad) {
  const int m = static_cast<int>(std::ceil(float(n + 2 * pad - kernel) / float(stride)));
  return (pad >= 1 && m * stride >= n + pad) ? m : m + 1;
}

Planes max_pool(const Planes& in, int kernel, int stride, int pad) {
  Planes out{pool_size(in.w, kernel, stride, pad), pool_size(in.h, kernel, stride, pad), in.c, {}};
  if (out.w <= 0 || out.h <= 0 || in.w <= 0 || in.h <= 0) return {};
  out.v.assign(size_t(out.w) * out.h * out.c, 0.0);
  for (int k = 0; k < in.c; ++k) {
    for (int y = 0; y < out.h; ++y) {
      // Windows are clipped to the input, so padding never competes for the maximum: a window of
      // negative values gives a negative result, not zero.
      const int y0 = std::max(y * stride - pad, 0), y1 = std::min(y * stride - pad + kernel, in.h);
      for (int x = 0; x < out.w; ++x) {
        const int x0 = std::max(x * stride - pad, 0), x1 = std::min(x * stride - pad + kernel, in.w);
        double best = -std::numeric_limits<double>::infinity();
        for (int yy = y0; yy < y1; ++yy)
          for (int xx = x0; xx < x1; ++xx) best = std::max(best, in.at(xx, yy, k));
        out.at(x, y, k) = best;
      }
    }
  }
  return out;
}

std::vector<double> Network::run(const Planes& input, const Observer& observe) const {
  // Blobs are kept until the run ends, because any later layer may read one.
  std::vector<Planes> blobs(static_cast<size_t>(blob_count_));
  Planes last;
  for (size_t i = 0; i < layers_.size(); ++i) {
    const Layer& l = layers_[i];
    Planes out;
    switch (l.type) {
      case kInput:
        out = input;
        break;
      case kConvolution:
        out = convolution(blobs[size_t(l.inputs[0])], l);
        if (out.v.empty()) return {};
        break;
      case kPReLU:
        // Works on a copy, so the input blob keeps its values for other layers that read it.
        out = blobs[size_t(l.inputs[0])];
        if (l.slopes.size() != 1 && l.slopes.size() != size_t(out.c)) return {};
        prelu(&out, l.slopes);
        break;
      case kPooling: {
        const Planes& in = blobs[size_t(l.inputs[0])];
        if (l.params[4] != 0) {
          out = Planes{1, 1, in.c, std::vector<double>(size_t(in.c))};
          const size_t plane = size_t(in.w) * in.h;
          for (int k = 0; k < in.c; ++k) {
            double sum = 0, best = -std::numeric_limits<double>::infinity();
            for (size_t j = 0; j < plane; ++j) {
              sum += in.v[size_t(k) * plane + j];
              best = std::max(best, in.v[size_t(k) * plane + j]);
            }
            // params[0] chooses between the maximum (0) and the mean: a plane of 1, 2, 3, 6 gives
            // 6 or 3.
            out.v[size_t(k)] = l.params[0] == 0 ? best : sum / double(plane);
          }
        } else if (l.params[0] == 0) {
          out = max_pool(in, l.params[1], l.params[2], l.params[3]);
          if (out.v.empty()) return {};
        } else {
          return {};  // the face network has no windowed average
        }
        break;
      }
      case kSplit:
        // Fills all of its outputs here, which is why the common store after the switch leaves
        // Split out. The extra copy in out is for the observer and the final result.
        for (int32_t b : l.outputs) blobs[size_t(b)] = blobs[size_t(l.inputs[0])];
        out = blobs[size_t(l.inputs[0])];
        break;
      case kConcat: {
        const Planes& f = blobs[size_t(l.inputs[0])];
        out = Planes{f.w, f.h, 0, {}};
        for (int32_t b : l.inputs) {
          const Planes& p = blobs[size_t(b)];
          if (p.w != f.w || p.h != f.h) return {};
          out.c += p.c;
          // Channels are stored one after another, so appending whole blocks joins them along the
          // channel axis in input order. This holds only for planes of equal width and height,
          // hence the check above.
          out.v.insert(out.v.end(), p.v.begin(), p.v.end());
        }
        break;
      }
      default:
        return {};
    }
    if (l.type != kSplit) blobs[size_t(l.outputs[0])] = out;
    // The observer must run before out is moved into last, which would leave it empty.
    if (observe) observe(i, out);
    last = std::move(out);
  }
  return last.v;
}

// Compares only the length the two vectors share. A vector of zeros gives 0 instead of a division
// by zero. For (3, 4) and (4, 3) the result is 24 / sqrt(25 × 25) = 0.96.
double cosine(const std::vector<double>& a, const std::vector<double>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    ab += a[i] * b[i];
    aa += a[i] * a[i];
    bb += b[i] * b[i];
  }
  return (aa > 0 && bb > 0) ? ab / std::sqrt(aa * bb) : 0.0;
}

}  // namespace fvref
