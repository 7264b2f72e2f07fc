#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define FACESYNTH_AVX 1
#endif

#include "face_common/renderer/synthetic_face.h"
#include "face_common/image_io/face_image_io.h"
#include "face_common/renderer/synthetic_face_paint.h"
#include "platform/testing/deterministic_math.h"

namespace facesynth {

namespace {

using Rgb = std::array<double, 3>;

// Floor of a value known to be at least 0 and below 2^31.
inline int floor_positive(double v) { return static_cast<int>(v); }

constexpr double kDeg = detmath::pi / 180.0;

Vec3 add(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
Vec3 sub(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
Vec3 scale(Vec3 a, double s) { return {a.x * s, a.y * s, a.z * s}; }
double dot(Vec3 a, Vec3 b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 unit(Vec3 a) {
  const double n = std::sqrt(dot(a, a));
  return n > 0 ? scale(a, 1.0 / n) : a;
}
// R^T v: a camera-space direction in model space.
Vec3 to_model(const std::array<double, 9>& R, Vec3 v) {
  return {R[0] * v.x + R[3] * v.y + R[6] * v.z, R[1] * v.x + R[4] * v.y + R[7] * v.z,
          R[2] * v.x + R[5] * v.y + R[8] * v.z};
}

// A light's direction points from the surface towards the light, in camera space.
struct Light {
  Vec3 dir;
  Rgb colour{};
};

using Background = BackgroundKind;

// Everything about a picture that is not a face: light, background, camera
// response. Drawn from the scene's seed.
struct Look {
  Rgb sky{}, ground{};
  Light key;
  Light fill[2];
  int fills = 0;
  double sheen = 0;
  Rgb balance{};  // white-balance error times exposure
  double shot = 0, read = 0;
  // Defocus (a Gaussian's spread in pixels) and motion (a length in pixels
  // along one of four directions); 0 for none.
  double defocus = 0;
  // Every lens and sensor spreads a point over a pixel's neighbours: this
  // share goes to each of the four.
  double soft = 0;
  int motion = 0, motion_dir = 0;
  Background background = Background::kFlat;
  Rgb flat{};
  uint64_t clutter_seed = 0;
};

// Colour of a black body of 2700 to 7500 K, normalised to unit luma.
Rgb temperature(double kelvin) {
  static const double table[][4] = {{2700, 1.00, 0.66, 0.36}, {4000, 1.00, 0.82, 0.64}, {5500, 1.00, 0.94, 0.88},
                                    {6500, 1.00, 0.99, 1.00}, {7500, 0.90, 0.93, 1.00}};
  int i = 0;
  while (i < 3 && kelvin > table[i + 1][0]) ++i;
  const double f = std::min(1.0, std::max(0.0, (kelvin - table[i][0]) / (table[i + 1][0] - table[i][0])));
  Rgb c;
  for (int k = 0; k < 3; ++k) c[static_cast<size_t>(k)] = table[i][k + 1] * (1.0 - f) + table[i + 1][k + 1] * f;
  const double y = 0.299 * c[0] + 0.587 * c[1] + 0.114 * c[2];
  return {c[0] / y, c[1] / y, c[2] / y};
}

Rgb times(Rgb c, double s) { return {c[0] * s, c[1] * s, c[2] * s}; }

// A direction within max_off degrees of the camera axis, on the camera's side.
// A key light mostly comes from above, as the sun and ceiling lights do.
Vec3 towards_camera(detmath::Rng& rng, double max_off, bool mostly_above = false) {
  const double off = rng.uniform(0.0, max_off) * kDeg;
  double around = rng.uniform(-180.0, 180.0) * kDeg;
  if (mostly_above && rng.uniform() < 0.85) around = rng.uniform(-170.0, -10.0) * kDeg;
  const double s = detmath::sin(off);
  return {s * detmath::cos(around), s * detmath::sin(around), -detmath::cos(off)};
}

Look make_look(uint64_t seed, Variation variation) {
  const bool mild = variation == Variation::kMild;
  detmath::Rng rng(detmath::mix64(seed ^ 0x2C9F14E83B7A5D06ull));
  Look look;
  const double ambient = rng.uniform(0.1, 0.25);
  look.sky = times(temperature(rng.uniform(5500.0, 7500.0)), ambient * rng.uniform(1.0, 1.6));
  look.ground = times(temperature(rng.uniform(2700.0, 5000.0)), ambient * rng.uniform(0.4, 1.0));
  look.key.dir = towards_camera(rng, mild ? 45.0 : 80.0, true);
  look.key.colour = times(temperature(rng.uniform(2700.0, 7500.0)), rng.uniform(0.55, 0.85));
  look.fills = static_cast<int>(rng.below(3));
  for (int i = 0; i < look.fills; ++i) {
    look.fill[i].dir = towards_camera(rng, 90.0);
    look.fill[i].colour = times(temperature(rng.uniform(2700.0, 7500.0)), rng.uniform(0.08, 0.25));
  }
  look.sheen = rng.uniform(0.02, 0.08);
  // Intensity over two stops and a white-balance error.
  const double exposure = detmath::exp(rng.uniform(-1.0, 1.0) * 0.6931471805599453 * (mild ? 0.5 : 1.0));
  const double wb = mild ? 0.04 : 0.1;
  look.balance = {exposure * (1.0 + rng.uniform(-wb, wb)), exposure, exposure * (1.0 + rng.uniform(-wb, wb))};
  look.shot = mild ? rng.uniform(0.0001, 0.0004) : rng.uniform(0.0002, 0.003);
  look.read = rng.uniform(0.000005, mild ? 0.00005 : 0.0002);
  look.background = rng.uniform() < 0.35 ? Background::kFlat : Background::kClutter;
  const double shade = rng.uniform(0.02, 0.6);
  look.flat = {shade * rng.uniform(0.7, 1.3), shade, shade * rng.uniform(0.7, 1.3)};
  look.clutter_seed = rng.next();
  const double blur = rng.uniform();
  if (!mild && blur < 0.1) look.defocus = rng.uniform(0.5, 1.5);
  look.soft = rng.uniform(0.12, 0.22);
  if (!mild && blur >= 0.1 && blur < 0.2) {
    look.motion = 2 + static_cast<int>(rng.below(4));
    look.motion_dir = static_cast<int>(rng.below(4));
  }
  return look;
}

// Procedural clutter in linear RGB, one value a pixel: a gradient, then
// blocks, discs, stripes, lines and rows of short strokes like text. Only
// rows top .. bottom - 1 of the w x h picture are painted (row top first):
// every stripe draws the same shapes, so stripes painted apart are the
// picture painted whole.
void paint_clutter(uint64_t seed, int w, int h, int top, int bottom, std::vector<double>* bg) {
  detmath::Rng rng(seed);
  auto colour = [&]() {
    const double v = rng.uniform(0.02, 0.8);
    return Rgb{v * rng.uniform(0.6, 1.4), v, v * rng.uniform(0.6, 1.4)};
  };
  const Rgb a = colour(), b = colour();
  const double gx = rng.uniform(-1.0, 1.0), gy = rng.uniform(-1.0, 1.0);
  const double span = std::fabs(gx) * w + std::fabs(gy) * h + 1.0;
  for (int y = top; y < bottom; ++y)
    for (int x = 0; x < w; ++x) {
      const double t = std::min(1.0, std::max(0.0, 0.5 + (gx * (x - w / 2.0) + gy * (y - h / 2.0)) / span));
      double* p = bg->data() + 3 * (static_cast<size_t>(y - top) * w + x);
      for (int c = 0; c < 3; ++c) p[c] = a[static_cast<size_t>(c)] * (1.0 - t) + b[static_cast<size_t>(c)] * t;
    }
  auto put = [&](int x, int y, const Rgb& c) {
    if (x < 0 || y < top || x >= w || y >= bottom) return;
    double* p = bg->data() + 3 * (static_cast<size_t>(y - top) * w + x);
    for (int k = 0; k < 3; ++k) p[k] = c[static_cast<size_t>(k)];
  };
  const int shapes = 4 + static_cast<int>(rng.below(14));
  const double size = std::max(w, h);
  for (int s = 0; s < shapes; ++s) {
    const Rgb c = colour();
    const int kind = static_cast<int>(rng.below(5));
    const double x0 = rng.uniform(-0.1, 1.1) * w, y0 = rng.uniform(-0.1, 1.1) * h;
    const double sw = rng.uniform(0.05, 0.5) * size, sh = rng.uniform(0.05, 0.5) * size;
    if (kind == 0 || kind == 2) {  // a block, or a block of stripes
      const double period = rng.uniform(2.0, 12.0);
      for (int y = std::max(top, static_cast<int>(y0)); y < std::min(bottom, static_cast<int>(y0 + sh)); ++y)
        for (int x = std::max(0, static_cast<int>(x0)); x < std::min(w, static_cast<int>(x0 + sw)); ++x)
          if (kind == 0 || (static_cast<int>((x + y) / period) & 1) == 0) put(x, y, c);
    } else if (kind == 1) {  // a disc
      const double r = sw / 2;
      for (int y = std::max(top, static_cast<int>(y0 - r)); y < std::min(bottom, static_cast<int>(y0 + r + 1)); ++y)
        for (int x = std::max(0, static_cast<int>(x0 - r)); x < std::min(w, static_cast<int>(x0 + r + 1)); ++x)
          if ((x - x0) * (x - x0) + (y - y0) * (y - y0) < r * r) put(x, y, c);
    } else if (kind == 3) {  // a line
      const double dx = rng.uniform(-1.0, 1.0) * sw, dy = rng.uniform(-1.0, 1.0) * sh;
      const int steps = static_cast<int>(std::fabs(dx) + std::fabs(dy)) + 1;
      const int thick = 1 + static_cast<int>(rng.below(3));
      // Its rows run monotonically from one end to the other: a stripe
      // that neither end's row reaches holds none of it.
      const int first = static_cast<int>(y0 + dy * 0 / steps), last = static_cast<int>(y0 + dy * steps / steps);
      if (std::max(first, last) < top || std::min(first, last) >= bottom) continue;
      for (int i = 0; i <= steps; ++i)
        for (int t = 0; t < thick; ++t)
          put(static_cast<int>(x0 + dx * i / steps) + t, static_cast<int>(y0 + dy * i / steps), c);
    } else {  // rows of strokes
      const int rows = 1 + static_cast<int>(rng.below(5)), letter = 3 + static_cast<int>(rng.below(6));
      for (int r = 0; r < rows; ++r)
        for (int l = 0; l < 12; ++l) {
          const int lx = static_cast<int>(x0) + l * (letter + 2), ly = static_cast<int>(y0) + r * 2 * letter;
          const int form = static_cast<int>(rng.below(4));
          for (int i = 0; i < letter; ++i) {
            if (form == 0) put(lx, ly + i, c);
            else if (form == 1) put(lx + i, ly + letter / 2, c);
            else if (form == 2) put(lx + i * 2 / 3, ly + i, c);
            else put(lx + letter - 1 - i * 2 / 3, ly + i, c);
          }
        }
    }
  }
}

// A face-free photograph, cropped, scaled, turned, mirrored and shifted in
// colour, in linear RGB: rows top .. bottom - 1 of the w x h picture.
void paint_photo(uint64_t seed, int w, int h, int top, int bottom, std::vector<double>* bg) {
  detmath::Rng rng(detmath::mix64(seed ^ 0x7C1E3A5B9D2F4E60ull));
  const faceio::Picture& photo = background_photo(static_cast<int>(rng.below(background_photo_count())));
  const int turn = static_cast<int>(rng.below(4));
  const bool mirror = rng.below(2) == 1;
  const int pw = turn % 2 ? photo.height : photo.width, ph = turn % 2 ? photo.width : photo.height;
  const double scale = std::max(static_cast<double>(w) / pw, static_cast<double>(h) / ph) * rng.uniform(1.0, 2.0);
  const double ox = rng.uniform(0.0, pw * scale - w), oy = rng.uniform(0.0, ph * scale - h);
  const Rgb shift{rng.uniform(0.8, 1.2), rng.uniform(0.8, 1.2), rng.uniform(0.8, 1.2)};
  const double bright = rng.uniform(0.5, 1.2);
  const int c = photo.channels;
  auto at = [&](int u, int v, int ch) {
    // (u, v) in the turned picture, back to the photograph's own pixels.
    u = std::min(pw - 1, std::max(0, u));
    v = std::min(ph - 1, std::max(0, v));
    if (mirror) u = pw - 1 - u;
    int x = u, y = v;
    if (turn == 1) { x = v; y = photo.height - 1 - u; }
    else if (turn == 2) { x = photo.width - 1 - u; y = photo.height - 1 - v; }
    else if (turn == 3) { x = photo.width - 1 - v; y = u; }
    const double byte = photo.pixels[(static_cast<size_t>(y) * photo.width + x) * c + (c >= 3 ? ch : 0)] / 255.0;
    return byte * byte;
  };
  for (int y = top; y < bottom; ++y)
    for (int x = 0; x < w; ++x) {
      const double u = (x + ox) / scale, v = (y + oy) / scale;
      const int u0 = floor_positive(u), v0 = floor_positive(v);
      const double fu = u - u0, fv = v - v0;
      double* p = bg->data() + 3 * (static_cast<size_t>(y - top) * w + x);
      for (int ch = 0; ch < 3; ++ch) {
        const double top_mix = at(u0, v0, ch) * (1.0 - fu) + at(u0 + 1, v0, ch) * fu;
        const double bottom_mix = at(u0, v0 + 1, ch) * (1.0 - fu) + at(u0 + 1, v0 + 1, ch) * fu;
        p[ch] = (top_mix * (1.0 - fv) + bottom_mix * fv) * shift[static_cast<size_t>(ch)] * bright;
      }
    }
}

#if defined(FACESYNTH_AVX)
bool has_avx() {
  static const bool avx = __builtin_cpu_supports("avx");
  return avx;
}

__attribute__((target("avx"))) size_t three_taps_avx(double soft, double centre, const double* a, const double* b,
                                                     const double* c, double* out, size_t count) {
  const __m256d vs = _mm256_set1_pd(soft), vc = _mm256_set1_pd(centre);
  size_t j = 0;
  for (; j + 4 <= count; j += 4)
    _mm256_storeu_pd(out + j, _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(vs, _mm256_loadu_pd(a + j)),
                                                          _mm256_mul_pd(vc, _mm256_loadu_pd(b + j))),
                                            _mm256_mul_pd(vs, _mm256_loadu_pd(c + j))));
  return j;
}
#endif

// out[j] += weight in[j], two values at a time (machines with AVX sum a
// column's taps in one pass instead).
void add_scaled(double weight, const double* in, double* out, size_t count) {
  size_t j = 0;
#if defined(__SSE2__)
  const __m128d vw = _mm_set1_pd(weight);
  for (; j + 2 <= count; j += 2)
    _mm_storeu_pd(out + j, _mm_add_pd(_mm_loadu_pd(out + j), _mm_mul_pd(vw, _mm_loadu_pd(in + j))));
#endif
  for (; j < count; ++j) out[j] += weight * in[j];
}

// out[j] = soft a[j] + centre b[j] + soft c[j], summed in that order, several
// values at a time (each lane doing one value's operations).
void three_taps(double soft, double centre, const double* a, const double* b, const double* c, double* out,
                size_t count) {
  size_t j = 0;
#if defined(FACESYNTH_AVX)
  if (has_avx()) j = three_taps_avx(soft, centre, a, b, c, out, count);
#endif
#if defined(__SSE2__)
  const __m128d vs = _mm_set1_pd(soft), vc = _mm_set1_pd(centre);
  for (; j + 2 <= count; j += 2)
    _mm_storeu_pd(out + j, _mm_add_pd(_mm_add_pd(_mm_mul_pd(vs, _mm_loadu_pd(a + j)), _mm_mul_pd(vc, _mm_loadu_pd(b + j))),
                                      _mm_mul_pd(vs, _mm_loadu_pd(c + j))));
#endif
  for (; j < count; ++j) out[j] = soft * a[j] + centre * b[j] + soft * c[j];
}

// The lens's own softness: weights (soft, 1 - 2 soft, soft) along the rows,
// then down the columns (three_taps over three rows softened along
// themselves). Edges repeat their last pixel. Along one row of w pixels:
void soften_along(double soft, int w, const double* in, double* out) {
  const double centre = 1.0 - 2.0 * soft;
  const size_t row = 3 * static_cast<size_t>(w);
  if (w == 1) {
    for (size_t k = 0; k < 3; ++k) out[k] = soft * in[k] + centre * in[k] + soft * in[k];
    return;
  }
  for (size_t k = 0; k < 3; ++k) out[k] = soft * in[k] + centre * in[k] + soft * in[3 + k];
  if (row > 6) three_taps(soft, centre, in, in + 3, in + 6, out + 3, row - 6);
  for (size_t j = row - 3; j < row; ++j) out[j] = soft * in[j - 3] + centre * in[j] + soft * in[j];
}

#if defined(FACESYNTH_AVX)
// The blur's inner runs four values at a time, each lane doing the two-lane
// paths' operations in their order; they return how far they got. Motion:
// out[j] = the sum of rows[i][at[i] + j] over the n taps, divided by n.
__attribute__((target("avx"))) size_t motion_taps_avx(const double* const* rows, const std::ptrdiff_t* at, int n,
                                                      size_t j, size_t end, double* out) {
  const __m256d count = _mm256_set1_pd(n);
  for (; j + 4 <= end; j += 4) {
    __m256d sum = _mm256_setzero_pd();
    for (int i = 0; i < n; ++i)
      sum = _mm256_add_pd(sum, _mm256_loadu_pd(rows[i] + (at[i] + static_cast<std::ptrdiff_t>(j))));
    _mm256_storeu_pd(out + j, _mm256_div_pd(sum, count));
  }
  return j;
}

// Defocus down the columns: out[j] = the sum of weights[i] ins[i][j], one
// pass over the taps' rows rather than one per tap.
__attribute__((target("avx"))) size_t weighted_rows_avx(const double* const* ins, const double* weights, int taps,
                                                        size_t count, double* out) {
  size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    __m256d sum = _mm256_setzero_pd();
    for (int i = 0; i < taps; ++i)
      sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(weights[i]), _mm256_loadu_pd(ins[i] + j)));
    _mm256_storeu_pd(out + j, sum);
  }
  return j;
}

// Defocus along a row: out[j] = the sum of weights[i] in[j + 3 (i - r)].
__attribute__((target("avx"))) size_t defocus_taps_avx(const double* in, const double* weights, int taps, int r,
                                                       size_t j, size_t end, double* out) {
  for (; j + 4 <= end; j += 4) {
    __m256d sum = _mm256_setzero_pd();
    for (int i = 0; i < taps; ++i)
      sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_set1_pd(weights[i]), _mm256_loadu_pd(in + j + 3 * (i - r))));
    _mm256_storeu_pd(out + j, sum);
  }
  return j;
}
#endif

// The blur of a linear RGB picture, a row at a time: a separable Gaussian
// for defocus, a line of equal weights for motion. Edges repeat their last
// pixel. Each output sums its taps in a fixed order from 0; the loops run a
// whole row at a time, and read edge pixels through a table of clamped
// columns.
class Blur {
 public:
  Blur(const Look& look, int w, int h);
  // Tap i of row y of the blurred picture reads row tap_row(y, i): of the
  // picture for motion, of the rows defocused along themselves for defocus.
  int taps() const { return motion_ ? n_ : 2 * r_ + 1; }
  int tap_row(int y, int i) const {
    return motion_ ? clamp(y + ddy_ * (i - n_ / 2), h_) : clamp(y + i - r_, h_);
  }
  // Motion: row y of the blurred picture from its taps' rows of the picture.
  void motion(const double* const* rows, double* out) const;
  // Defocus: a row along itself, then down the columns from its taps'
  // rows of that.
  void defocus_along(const double* in, double* out) const;
  void defocus_down(const double* const* ins, double* out) const;

 private:
  static int clamp(int v, int n) { return std::min(n - 1, std::max(0, v)); }
  bool motion_;
  int w_, h_, n_ = 0, ddx_ = 0, ddy_ = 0, r_ = 0;
  std::vector<int> xs_;  // per column, each tap's clamped column times 3
  std::vector<double> weights_;
};

Blur::Blur(const Look& look, int w, int h) : motion_(look.motion > 0), w_(w), h_(h) {
  if (motion_) {
    const int dx[4] = {1, 0, 1, 1}, dy[4] = {0, 1, 1, -1};
    n_ = look.motion;
    ddx_ = dx[look.motion_dir];
    ddy_ = dy[look.motion_dir];
    xs_.resize(static_cast<size_t>(w) * n_);
    for (int x = 0; x < w; ++x)
      for (int i = 0; i < n_; ++i) xs_[static_cast<size_t>(x) * n_ + i] = 3 * clamp(x + ddx_ * (i - n_ / 2), w);
    return;
  }
  if (!(look.defocus > 0.0)) return;
  r_ = static_cast<int>(3.0 * look.defocus) + 1;
  double total = 0;
  for (int i = -r_; i <= r_; ++i) {
    weights_.push_back(detmath::exp(-(i * i) / (2.0 * look.defocus * look.defocus)));
    total += weights_.back();
  }
  for (double& wgt : weights_) wgt /= total;
  const int taps = 2 * r_ + 1;
  xs_.resize(static_cast<size_t>(w) * taps);
  for (int x = 0; x < w; ++x)
    for (int i = 0; i < taps; ++i) xs_[static_cast<size_t>(x) * taps + i] = 3 * clamp(x + i - r_, w);
}

void Blur::motion(const double* const* rows, double* out) const {
  const int n = n_, ddx = ddx_, w = w_;
  // Away from the edges a tap is a fixed step along the row: two outputs
  // at a time there.
  const int xa = ddx ? std::min(w, n / 2) : 0, xb = ddx ? std::max(xa, w - (n - 1 - n / 2)) : w;
  for (int x = 0; x < w; ++x) {
    if (x == xa && xa < xb) {
      size_t j = 3 * static_cast<size_t>(xa);
#if defined(FACESYNTH_AVX)
      if (has_avx()) {
        std::ptrdiff_t at[8];  // at most 5 taps
        for (int i = 0; i < n; ++i) at[i] = 3 * ddx * (i - n / 2);
        j = motion_taps_avx(rows, at, n, j, 3 * static_cast<size_t>(xb), out);
      }
#endif
#if defined(__SSE2__)
      const __m128d count = _mm_set1_pd(n);
      for (; j + 2 <= 3 * static_cast<size_t>(xb); j += 2) {
        __m128d sum = _mm_setzero_pd();
        for (int i = 0; i < n; ++i) sum = _mm_add_pd(sum, _mm_loadu_pd(rows[i] + j + 3 * ddx * (i - n / 2)));
        _mm_storeu_pd(out + j, _mm_div_pd(sum, count));
      }
#endif
      for (; j < 3 * static_cast<size_t>(xb); ++j) {
        double sum = 0;
        for (int i = 0; i < n; ++i) sum += (rows[i] + j)[3 * ddx * (i - n / 2)];
        out[j] = sum / n;
      }
      x = xb - 1;
      continue;
    }
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (int i = 0; i < n; ++i) sum += rows[i][xs_[static_cast<size_t>(x) * n + i] + c];
      out[3 * x + c] = sum / n;
    }
  }
}

void Blur::defocus_along(const double* in, double* out) const {
  const int w = w_, r = r_, taps = 2 * r_ + 1;
  const double* weights = weights_.data();
  // Away from the edges, two outputs at a time.
  const int xa = std::min(w, r), xb = std::max(xa, w - r);
  for (int x = 0; x < w; ++x) {
    if (x == xa && xa < xb) {
      size_t j = 3 * static_cast<size_t>(xa);
#if defined(FACESYNTH_AVX)
      if (has_avx()) j = defocus_taps_avx(in, weights, taps, r, j, 3 * static_cast<size_t>(xb), out);
#endif
#if defined(__SSE2__)
      for (; j + 2 <= 3 * static_cast<size_t>(xb); j += 2) {
        __m128d sum = _mm_setzero_pd();
        for (int i = 0; i < taps; ++i)
          sum = _mm_add_pd(sum, _mm_mul_pd(_mm_set1_pd(weights[i]), _mm_loadu_pd(in + j + 3 * (i - r))));
        _mm_storeu_pd(out + j, sum);
      }
#endif
      for (; j < 3 * static_cast<size_t>(xb); ++j) {
        double sum = 0;
        for (int i = 0; i < taps; ++i) sum += weights[i] * (in + j)[3 * (i - r)];
        out[j] = sum;
      }
      x = xb - 1;
      continue;
    }
    const int* at = xs_.data() + static_cast<size_t>(x) * taps;
    for (int c = 0; c < 3; ++c) {
      double sum = 0;
      for (int i = 0; i < taps; ++i) sum += weights[i] * in[at[i] + c];
      out[3 * x + c] = sum;
    }
  }
}

void Blur::defocus_down(const double* const* ins, double* out) const {
  const size_t row = 3 * static_cast<size_t>(w_);
  const int taps = 2 * r_ + 1;
#if defined(FACESYNTH_AVX)
  if (has_avx()) {
    size_t j = weighted_rows_avx(ins, weights_.data(), taps, row, out);
    for (; j < row; ++j) {
      double sum = 0.0;
      for (int i = 0; i < taps; ++i) sum += weights_[static_cast<size_t>(i)] * ins[i][j];
      out[j] = sum;
    }
    return;
  }
#endif
  std::fill(out, out + row, 0.0);
  for (int i = 0; i < taps; ++i) add_scaled(weights_[static_cast<size_t>(i)], ins[i], out, row);
}

// JPEG-like artefacts of quality 30 to 95, made here so that no codec
// version changes the bytes: full-range YCbCr, 8 x 8 block DCTs quantised
// with the usual luminance and chrominance tables scaled by the quality,
// and back. Edge blocks repeat the last row and column.
void jpeg_like(int quality, RgbImage* img) {
  static const int kLuma[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
  static const int kChroma[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                  24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                  99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  static const std::array<double, 64> basis = [] {
    std::array<double, 64> b{};
    for (int u = 0; u < 8; ++u)
      for (int x = 0; x < 8; ++x)
        b[static_cast<size_t>(u * 8 + x)] = (u == 0 ? 0.35355339059327373 : 0.5) * detmath::cos((2 * x + 1) * u * detmath::pi / 16.0);
    return b;
  }();
  const int scale = quality < 50 ? 5000 / quality : 200 - 2 * quality;
  const int w = img->width, h = img->height;
  // A strip of eight rows at a time: each block reads and writes its own.
  std::vector<double> planes[3];
  for (auto& p : planes) p.resize(static_cast<size_t>(w) * 8);
  for (int by = 0; by < h; by += 8) {
    uint8_t* strip = img->pixels.data() + 3 * static_cast<size_t>(by) * w;
    const size_t values = static_cast<size_t>(w) * std::min(8, h - by);
    for (size_t i = 0; i < values; ++i) {
      const double r = strip[3 * i], g = strip[3 * i + 1], b = strip[3 * i + 2];
      const double y = 0.299 * r + 0.587 * g + 0.114 * b;
      planes[0][i] = y - 128.0;
      planes[1][i] = 0.564 * (b - y);
      planes[2][i] = 0.713 * (r - y);
    }
    for (int c = 0; c < 3; ++c) {
      double q[64];
      for (int i = 0; i < 64; ++i) q[i] = std::max(1, std::min(255, ((c == 0 ? kLuma[i] : kChroma[i]) * scale + 50) / 100));
      for (int bx = 0; bx < w; bx += 8) {
        double block[64], coef[64], tmp[64];
        for (int y = 0; y < 8; ++y)
          for (int x = 0; x < 8; ++x)
            block[y * 8 + x] = planes[c][static_cast<size_t>(std::min(h - 1, by + y) - by) * w + std::min(w - 1, bx + x)];
        // Rows, then columns; quantise; back the same way.
        for (int y = 0; y < 8; ++y)
          for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int x = 0; x < 8; ++x) sum += basis[static_cast<size_t>(u * 8 + x)] * block[y * 8 + x];
            tmp[y * 8 + u] = sum;
          }
        for (int v = 0; v < 8; ++v)
          for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int y = 0; y < 8; ++y) sum += basis[static_cast<size_t>(v * 8 + y)] * tmp[y * 8 + u];
            const double level = sum / q[v * 8 + u];
            coef[v * 8 + u] = (level < 0 ? -detmath::floor(-level + 0.5) : detmath::floor(level + 0.5)) * q[v * 8 + u];
          }
        for (int y = 0; y < 8; ++y)
          for (int u = 0; u < 8; ++u) {
            double sum = 0;
            for (int v = 0; v < 8; ++v) sum += basis[static_cast<size_t>(v * 8 + y)] * coef[v * 8 + u];
            tmp[y * 8 + u] = sum;
          }
        for (int y = 0; y < 8 && by + y < h; ++y)
          for (int x = 0; x < 8 && bx + x < w; ++x) {
            double sum = 0;
            for (int u = 0; u < 8; ++u) sum += basis[static_cast<size_t>(u * 8 + x)] * tmp[y * 8 + u];
            planes[c][static_cast<size_t>(y) * w + bx + x] = sum;
          }
      }
    }
    auto byte = [](double v) { return static_cast<uint8_t>(std::min(255.0, std::max(0.0, detmath::floor(v + 0.5)))); };
    for (size_t i = 0; i < values; ++i) {
      const double y = planes[0][i] + 128.0, cb = planes[1][i], cr = planes[2][i];
      const double r = y + cr / 0.713, b = y + cb / 0.564, g = (y - 0.299 * r - 0.114 * b) / 0.587;
      strip[3 * i] = byte(r);
      strip[3 * i + 1] = byte(g);
      strip[3 * i + 2] = byte(b);
    }
  }
}

// A face as the rasteriser sees it: its vertices projected to samples.
struct Projected {
  double x, y, iz;  // sample coordinates and 1 / depth
};

// A front-facing triangle that reaches the picture, set up for its rows.
struct Setup {
  double A[3], B[3], C[3];  // edge functions C + A x + B y, positive inside
  double inv_a[3];          // 1 / A, for a wide triangle's runs
  double iz[3];             // its vertices' 1 / depth
  double inv_area;
  int x0, x1, y0, y1;  // its samples' bounds
  uint32_t id;         // face << 16 | triangle
  bool wide;
};

// The triangles that reach one band of sample rows, and the columns they
// span (widened to whole pixels): samples outside those are background.
struct Band {
  std::vector<uint32_t> setups;  // indices, in the order of faces and triangles
  int x0 = 0, x1 = -1;
};

// The last few rows made by one stage of a picture's light, by row number:
// a stage reads a few neighbouring rows of the one before, so keeping a few
// makes each row once when rows are asked for in order.
class RowRing {
 public:
  static constexpr int kRows = 16;  // more than any stage's taps
  void reset(size_t values) {
    values_ = values;
    if (buffer_.size() < values * kRows) buffer_.resize(values * kRows);
    std::fill(std::begin(rows_), std::end(rows_), -1);
  }
  // Row y when it is kept, else nullptr.
  const double* find(int y) { return rows_[y % kRows] == y ? slot(y) : nullptr; }
  // The place of row y, in place of the row kRows before or after it.
  double* claim(int y) {
    rows_[y % kRows] = y;
    return slot(y);
  }

 private:
  double* slot(int y) { return buffer_.data() + static_cast<size_t>(y % kRows) * values_; }
  size_t values_ = 0;
  std::vector<double> buffer_;
  int rows_[kRows] = {};
};

struct Scratch {
  // The samples of one band of rows: a frame is drawn a band at a time, every
  // triangle that reaches the band in the order of faces and triangles, so
  // that a band's samples stay in the cache from the first triangle to the
  // last pixel read. Only the band's columns that triangles reach are set up:
  // most of a frame is background.
  std::vector<double> iz;
  std::vector<uint32_t> id;
  std::vector<std::vector<Projected>> proj;
  std::vector<Setup> setups;
  std::vector<Band> bands;
  // A stripe of the background's rows (clutter or a photograph).
  std::vector<double> background;
  // The stages' rows: the pixels' summed samples, the defocus along the
  // rows, the blurred rows, the lens's softness along the rows.
  RowRing summed, defocused, blurred, softened;
  // The softened light of a whole picture that is small enough to keep,
  // or of one row.
  std::vector<double> light;
};

constexpr uint32_t kNone = 0xFFFFFFFFu;

// About what a band of samples may take of the cache (12 bytes a sample).
constexpr int kBandBytes = 384 * 1024;

// Narrows [*lo, *hi] to the samples x where the edge function r + a x is at
// least 0, evaluated exactly as the rasteriser evaluates it. Rounding is
// monotonic, so the computed value never decreases along x when a > 0 and
// never increases when a < 0: the samples form one run, and an estimate of
// its end (from 1 / a, rounded any way) needs only a step or two of
// correction against the exact test (a start at either end when the
// estimate is not a number). False when no sample is left.
bool inside_run(double r, double a, double inv_a, int* lo, int* hi) {
  auto in = [&](int x) { return !(r + a * x < 0.0); };
  if (a == 0.0) return in(*lo) && *lo <= *hi;
  const double at = -r * inv_a;
  if (a > 0.0) {
    int x = !(at > *lo) ? *lo : (at > *hi ? *hi + 1 : static_cast<int>(at));
    while (x > *lo && in(x - 1)) --x;
    while (x <= *hi && !in(x)) ++x;
    *lo = x;
  } else {
    int x = !(at < *hi) ? *hi : (at < *lo ? *lo - 1 : static_cast<int>(at));
    while (x < *hi && in(x + 1)) ++x;
    while (x >= *lo && !in(x)) --x;
    *hi = x;
  }
  return *lo <= *hi;
}

// A face's vertices in samples: image point u lies at sample k (u + 1/2) - 1/2.
void project(const HeadMesh& head, const FaceLabels& l, int k, std::vector<Projected>* proj) {
  const auto& R = l.rotation;
  const Vec3 t = l.translation;
  const Camera& cam = l.camera;
  const bool moving = l.expression.smile > 0.0;
  proj->resize(head.vertices.size());
  for (size_t i = 0; i < head.vertices.size(); ++i) {
    Vec3 p = head.vertices[i];
    if (moving) p = add(p, expression_offset(head, l.expression, p));
    const double X = R[0] * p.x + R[1] * p.y + R[2] * p.z + t.x;
    const double Y = R[3] * p.x + R[4] * p.y + R[5] * p.z + t.y;
    const double Z = R[6] * p.x + R[7] * p.y + R[8] * p.z + t.z;
    if (Z <= 1.0) {
      (*proj)[i] = {0.0, 0.0, -1.0};
      continue;
    }
    (*proj)[i] = {k * (cam.cx + cam.focal * X / Z + 0.5) - 0.5, k * (cam.cy + cam.focal * Y / Z + 0.5) - 0.5, 1.0 / Z};
  }
}

// Sets up a face's front-facing triangles that reach the picture and files
// each under the bands of `band_rows` sample rows it reaches.
void set_up(const HeadMesh& head, const std::vector<Projected>& proj, uint32_t face, int k, int sw, int sh,
            int band_rows, Scratch* s) {
  for (size_t tri = 0; tri < head.triangles.size(); ++tri) {
    const auto& v = head.triangles[tri];
    const Projected a = proj[static_cast<size_t>(v[0])], b = proj[static_cast<size_t>(v[1])],
                    c = proj[static_cast<size_t>(v[2])];
    if (a.iz <= 0.0 || b.iz <= 0.0 || c.iz <= 0.0) continue;
    // The mesh winds so that triangles facing the camera have a positive area.
    const double area = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
    if (!(area > 0.0)) continue;
    Setup t;
    t.x0 = std::max(0, static_cast<int>(std::ceil(std::min({a.x, b.x, c.x}))));
    t.x1 = std::min(sw - 1, static_cast<int>(std::floor(std::max({a.x, b.x, c.x}))));
    t.y0 = std::max(0, static_cast<int>(std::ceil(std::min({a.y, b.y, c.y}))));
    t.y1 = std::min(sh - 1, static_cast<int>(std::floor(std::max({a.y, b.y, c.y}))));
    if (t.x0 > t.x1 || t.y0 > t.y1) continue;
    t.A[0] = b.y - c.y, t.B[0] = c.x - b.x, t.C[0] = b.x * c.y - c.x * b.y;
    t.A[1] = c.y - a.y, t.B[1] = a.x - c.x, t.C[1] = c.x * a.y - a.x * c.y;
    t.A[2] = a.y - b.y, t.B[2] = b.x - a.x, t.C[2] = a.x * b.y - b.x * a.y;
    t.iz[0] = a.iz, t.iz[1] = b.iz, t.iz[2] = c.iz;
    t.inv_area = 1.0 / area;
    t.id = (face << 16) | static_cast<uint32_t>(tri);
    // A narrow triangle tests every sample of its box's rows, which takes
    // little more than a row's run of inside samples; a wide one finds that
    // run first, for most of its box lies outside it.
    t.wide = t.x1 - t.x0 >= 16;
    for (int e = 0; e < 3; ++e) t.inv_a[e] = t.wide && t.A[e] != 0.0 ? 1.0 / t.A[e] : 0.0;
    const uint32_t index = static_cast<uint32_t>(s->setups.size());
    s->setups.push_back(t);
    for (int b = t.y0 / band_rows; b <= t.y1 / band_rows; ++b) {
      Band& band = s->bands[static_cast<size_t>(b)];
      band.setups.push_back(index);
      band.x0 = std::min(band.x0, t.x0 / k * k);
      band.x1 = std::max(band.x1, t.x1 / k * k + k - 1);
    }
  }
}

#if defined(FACESYNTH_AVX)
// One triangle's rows of a band, four samples at a time, each lane doing
// draw_band's operations below in their order. A row's last quad may reach
// up to three samples past its run (and past the row): those lanes keep
// what they read, so the buffers hold three samples more than a band.
__attribute__((target("avx"))) void draw_triangle_avx(const Setup& t, int y0, int y1, int band_y0, int sw,
                                                      Scratch* s) {
  const __m256d va0 = _mm256_set1_pd(t.A[0]), va1 = _mm256_set1_pd(t.A[1]), va2 = _mm256_set1_pd(t.A[2]);
  const __m256d viz0 = _mm256_set1_pd(t.iz[0]), viz1 = _mm256_set1_pd(t.iz[1]), viz2 = _mm256_set1_pd(t.iz[2]);
  const __m256d vinv = _mm256_set1_pd(t.inv_area), four = _mm256_set1_pd(4.0), zero = _mm256_setzero_pd();
  const __m256d steps = _mm256_setr_pd(0.0, 1.0, 2.0, 3.0);
  const __m128 vid = _mm_castsi128_ps(_mm_set1_epi32(static_cast<int>(t.id)));
  // Four lanes test a row's samples faster than a run is found, but for the
  // widest triangles; both ways take the samples where every edge test
  // passes.
  const bool wide = t.wide && t.x1 - t.x0 >= 32;
  for (int y = y0; y <= y1; ++y) {
    const double r0 = t.C[0] + t.B[0] * y, r1 = t.C[1] + t.B[1] * y, r2 = t.C[2] + t.B[2] * y;
    int lo = t.x0, hi = t.x1;
    if (wide && (!inside_run(r0, t.A[0], t.inv_a[0], &lo, &hi) || !inside_run(r1, t.A[1], t.inv_a[1], &lo, &hi) ||
                 !inside_run(r2, t.A[2], t.inv_a[2], &lo, &hi)))
      continue;
    double* iz = s->iz.data() + static_cast<size_t>(y - band_y0) * sw;
    uint32_t* ids = s->id.data() + static_cast<size_t>(y - band_y0) * sw;
    const __m256d vr0 = _mm256_set1_pd(r0), vr1 = _mm256_set1_pd(r1), vr2 = _mm256_set1_pd(r2);
    const __m256d vhi = _mm256_set1_pd(hi);
    __m256d vx = _mm256_add_pd(_mm256_set1_pd(lo), steps);
    for (int x = lo; x <= hi; x += 4, vx = _mm256_add_pd(vx, four)) {
      const __m256d e0 = _mm256_add_pd(vr0, _mm256_mul_pd(va0, vx)), e1 = _mm256_add_pd(vr1, _mm256_mul_pd(va1, vx)),
                    e2 = _mm256_add_pd(vr2, _mm256_mul_pd(va2, vx));
      const __m256d z = _mm256_mul_pd(
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(e0, viz0), _mm256_mul_pd(e1, viz1)), _mm256_mul_pd(e2, viz2)),
          vinv);
      const __m256d old = _mm256_loadu_pd(iz + x);
      __m256d wins = _mm256_and_pd(_mm256_cmp_pd(z, old, _CMP_NLE_UQ), _mm256_cmp_pd(vx, vhi, _CMP_LE_OQ));
      if (!wide)
        wins = _mm256_and_pd(wins, _mm256_and_pd(_mm256_cmp_pd(e0, zero, _CMP_NLT_UQ),
                                                 _mm256_and_pd(_mm256_cmp_pd(e1, zero, _CMP_NLT_UQ),
                                                               _mm256_cmp_pd(e2, zero, _CMP_NLT_UQ))));
      _mm256_storeu_pd(iz + x, _mm256_or_pd(_mm256_and_pd(wins, z), _mm256_andnot_pd(wins, old)));
      const __m128 wins32 = _mm_shuffle_ps(_mm_castpd_ps(_mm256_castpd256_pd128(wins)),
                                           _mm_castpd_ps(_mm256_extractf128_pd(wins, 1)), _MM_SHUFFLE(2, 0, 2, 0));
      float* at = reinterpret_cast<float*>(ids + x);
      _mm_storeu_ps(at, _mm_or_ps(_mm_and_ps(wins32, vid), _mm_andnot_ps(wins32, _mm_loadu_ps(at))));
    }
  }
}
#endif

// Draws the triangles filed under one band (sample rows from band_y0 to
// band_y1) into its buffers.
void draw_band(const Band& band, int sw, int band_y0, int band_y1, Scratch* s) {
  if (band.x0 > band.x1) return;
  for (int y = band_y0; y <= band_y1; ++y) {
    const size_t row = static_cast<size_t>(y - band_y0) * sw;
    std::fill(s->iz.begin() + static_cast<std::ptrdiff_t>(row + band.x0),
              s->iz.begin() + static_cast<std::ptrdiff_t>(row + band.x1 + 1), 0.0);
    std::fill(s->id.begin() + static_cast<std::ptrdiff_t>(row + band.x0),
              s->id.begin() + static_cast<std::ptrdiff_t>(row + band.x1 + 1), kNone);
  }
#if defined(FACESYNTH_AVX)
  if (has_avx()) {
    for (const uint32_t index : band.setups) {
      const Setup& t = s->setups[index];
      draw_triangle_avx(t, std::max(t.y0, band_y0), std::min(t.y1, band_y1), band_y0, sw, s);
    }
    return;
  }
#endif
  for (const uint32_t index : band.setups) {
    const Setup& t = s->setups[index];
    const double A0 = t.A[0], B0 = t.B[0], C0 = t.C[0], A1 = t.A[1], B1 = t.B[1], C1 = t.C[1];
    const double A2 = t.A[2], B2 = t.B[2], C2 = t.C[2];
    const bool wide = t.wide;
    for (int y = std::max(t.y0, band_y0); y <= std::min(t.y1, band_y1); ++y) {
      const double r0 = C0 + B0 * y, r1 = C1 + B1 * y, r2 = C2 + B2 * y;
      int lo = t.x0, hi = t.x1;
      if (wide && (!inside_run(r0, A0, t.inv_a[0], &lo, &hi) || !inside_run(r1, A1, t.inv_a[1], &lo, &hi) ||
                   !inside_run(r2, A2, t.inv_a[2], &lo, &hi)))
        continue;
      double* iz = s->iz.data() + static_cast<size_t>(y - band_y0) * sw;
      uint32_t* ids = s->id.data() + static_cast<size_t>(y - band_y0) * sw;
      int x = lo;
#if defined(__SSE2__)
      // Two samples at a time, each lane doing the loop's operations below
      // in its order, and choosing without branches: which samples a
      // triangle's box holds and which it wins are too mixed to predict.
      {
        const __m128d vr0 = _mm_set1_pd(r0), vr1 = _mm_set1_pd(r1), vr2 = _mm_set1_pd(r2);
        const __m128d va0 = _mm_set1_pd(A0), va1 = _mm_set1_pd(A1), va2 = _mm_set1_pd(A2);
        const __m128d viz0 = _mm_set1_pd(t.iz[0]), viz1 = _mm_set1_pd(t.iz[1]), viz2 = _mm_set1_pd(t.iz[2]);
        const __m128d vinv = _mm_set1_pd(t.inv_area), two = _mm_set1_pd(2.0), zero = _mm_setzero_pd();
        const __m128i vid = _mm_set1_epi32(static_cast<int>(t.id));
        __m128d vx = _mm_setr_pd(x, x + 1);
        for (; x < hi; x += 2, vx = _mm_add_pd(vx, two)) {
          const __m128d e0 = _mm_add_pd(vr0, _mm_mul_pd(va0, vx)), e1 = _mm_add_pd(vr1, _mm_mul_pd(va1, vx)),
                        e2 = _mm_add_pd(vr2, _mm_mul_pd(va2, vx));
          const __m128d z = _mm_mul_pd(
              _mm_add_pd(_mm_add_pd(_mm_mul_pd(e0, viz0), _mm_mul_pd(e1, viz1)), _mm_mul_pd(e2, viz2)), vinv);
          const __m128d old = _mm_loadu_pd(iz + x);
          // Not (e < 0) for each edge, and not (z <= old), as the tests below read.
          __m128d wins = _mm_cmpnle_pd(z, old);
          if (!wide)
            wins = _mm_and_pd(wins, _mm_and_pd(_mm_cmpnlt_pd(e0, zero),
                                                _mm_and_pd(_mm_cmpnlt_pd(e1, zero), _mm_cmpnlt_pd(e2, zero))));
          _mm_storeu_pd(iz + x, _mm_or_pd(_mm_and_pd(wins, z), _mm_andnot_pd(wins, old)));
          const __m128i wins32 = _mm_shuffle_epi32(_mm_castpd_si128(wins), _MM_SHUFFLE(2, 0, 2, 0));
          const __m128i was = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(ids + x));
          _mm_storel_epi64(reinterpret_cast<__m128i*>(ids + x),
                           _mm_or_si128(_mm_and_si128(wins32, vid), _mm_andnot_si128(wins32, was)));
        }
      }
#endif
      for (; x <= hi; ++x) {
        const double e0 = r0 + A0 * x, e1 = r1 + A1 * x, e2 = r2 + A2 * x;
        if (!wide && (e0 < 0.0 || e1 < 0.0 || e2 < 0.0)) continue;
        const double z = (e0 * t.iz[0] + e1 * t.iz[1] + e2 * t.iz[2]) * t.inv_area;
        if (z <= iz[x]) continue;
        iz[x] = z;
        ids[x] = t.id;
      }
    }
  }
}

// The head's shadow under the key light: the depth towards the light of the
// nearest surface over a grid across the light's direction, in model space.
// The brows shade the eyes, the nose a cheek and the jaw the neck, as on any
// face lit from one side, which no per-point shading gives.
class ShadowMap {
 public:
  // Cells of `cell` mm over the head's extent across the light, in `storage`
  // (a buffer of an earlier picture: one as large as a head's cells is slow
  // to get anew and to touch for the first time).
  void build(const HeadMesh& head, Vec3 key, double cell, std::vector<double> storage);
  // How much of the key light reaches p (0 .. 1), softened over about a cell.
  double lit(Vec3 p) const;
  // The cells' buffer, for another map; this one is then empty.
  std::vector<double> release() { return std::move(depth_); }

 private:
  Vec3 u_{}, v_{}, w_{};
  double u0_ = 0, v0_ = 0, inv_cell_ = 1, bias_ = 0;
  int nu_ = 0, nv_ = 0;
  std::vector<double> depth_;
};

#if defined(FACESYNTH_AVX)
// A triangle's cells, four at a time, each lane doing build's operations
// below in their order. A row's last quad may reach up to three cells past
// the triangle's (and past the row): those lanes keep what they read, so the
// map holds three cells more than its grid.
__attribute__((target("avx"))) void shadow_triangle_avx(Vec3 a, Vec3 b, Vec3 c, double inv, int x0, int x1, int y0,
                                                        int y1, double* depth, int nu) {
  const __m256d ax = _mm256_set1_pd(a.x), bx = _mm256_set1_pd(b.x), cx = _mm256_set1_pd(c.x);
  const __m256d az = _mm256_set1_pd(a.z), bz = _mm256_set1_pd(b.z), cz = _mm256_set1_pd(c.z);
  const __m256d vinv = _mm256_set1_pd(inv), one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
  const __m256d last = _mm256_set1_pd(x1), four = _mm256_set1_pd(4.0);
  const __m256d first = _mm256_add_pd(_mm256_set1_pd(x0), _mm256_setr_pd(0.0, 1.0, 2.0, 3.0));
  for (int y = y0; y <= y1; ++y) {
    double* row = depth + static_cast<size_t>(y) * nu;
    const __m256d ay = _mm256_set1_pd(a.y - y), by = _mm256_set1_pd(b.y - y), cy = _mm256_set1_pd(c.y - y);
    __m256d vx = first;
    for (int x = x0; x <= x1; x += 4, vx = _mm256_add_pd(vx, four)) {
      const __m256d l0 = _mm256_mul_pd(
          _mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(bx, vx), cy), _mm256_mul_pd(_mm256_sub_pd(cx, vx), by)), vinv);
      const __m256d l1 = _mm256_mul_pd(
          _mm256_sub_pd(_mm256_mul_pd(_mm256_sub_pd(cx, vx), ay), _mm256_mul_pd(_mm256_sub_pd(ax, vx), cy)), vinv);
      const __m256d l2 = _mm256_sub_pd(_mm256_sub_pd(one, l0), l1);
      const __m256d inside = _mm256_and_pd(
          _mm256_cmp_pd(vx, last, _CMP_LE_OQ),
          _mm256_and_pd(_mm256_cmp_pd(l0, zero, _CMP_NLT_UQ),
                        _mm256_and_pd(_mm256_cmp_pd(l1, zero, _CMP_NLT_UQ), _mm256_cmp_pd(l2, zero, _CMP_NLT_UQ))));
      const __m256d z =
          _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(l0, az), _mm256_mul_pd(l1, bz)), _mm256_mul_pd(l2, cz));
      const __m256d d = _mm256_loadu_pd(row + x);
      // std::max(d, z) keeps d unless d < z.
      const __m256d take = _mm256_and_pd(inside, _mm256_cmp_pd(d, z, _CMP_LT_OQ));
      _mm256_storeu_pd(row + x, _mm256_or_pd(_mm256_and_pd(take, z), _mm256_andnot_pd(take, d)));
    }
  }
}
#endif

void ShadowMap::build(const HeadMesh& head, Vec3 key, double cell, std::vector<double> storage) {
  depth_ = std::move(storage);
  w_ = key;
  // Any two directions across the light.
  const Vec3 side = std::fabs(w_.y) < 0.9 ? Vec3{0, 1, 0} : Vec3{1, 0, 0};
  u_ = unit(Vec3{side.y * w_.z - side.z * w_.y, side.z * w_.x - side.x * w_.z, side.x * w_.y - side.y * w_.x});
  v_ = Vec3{w_.y * u_.z - w_.z * u_.y, w_.z * u_.x - w_.x * u_.z, w_.x * u_.y - w_.y * u_.x};
  double lo_u = 1e300, hi_u = -1e300, lo_v = 1e300, hi_v = -1e300;
  thread_local std::vector<Vec3> at;
  at.resize(head.vertices.size());
  for (size_t i = 0; i < head.vertices.size(); ++i) {
    const Vec3 p = head.vertices[i];
    at[i] = {dot(p, u_), dot(p, v_), dot(p, w_)};
    lo_u = std::min(lo_u, at[i].x);
    hi_u = std::max(hi_u, at[i].x);
    lo_v = std::min(lo_v, at[i].y);
    hi_v = std::max(hi_v, at[i].y);
  }
  inv_cell_ = 1.0 / cell;
  // A surface lit at a grazing angle meets its own cells a little deeper.
  bias_ = 1.5 * cell;
  u0_ = lo_u - cell;
  v0_ = lo_v - cell;
  nu_ = static_cast<int>((hi_u - u0_) * inv_cell_) + 3;
  nv_ = static_cast<int>((hi_v - v0_) * inv_cell_) + 3;
  depth_.assign(static_cast<size_t>(nu_) * nv_ + 3, -1e300);
  // In cells, once per vertex rather than once per triangle that shares it.
  for (Vec3& p : at) p = {(p.x - u0_) * inv_cell_, (p.y - v0_) * inv_cell_, p.z};
  for (const auto& t : head.triangles) {
    const Vec3 a = at[static_cast<size_t>(t[0])], b = at[static_cast<size_t>(t[1])], c = at[static_cast<size_t>(t[2])];
    const double area = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
    // Only surfaces facing the light can be the nearest to it (they wind
    // the other way round in these axes).
    if (area >= 0.0) continue;
    // Cells are points at whole coordinates: a triangle smaller than a cell
    // mostly holds none. Every coordinate is at least a cell from 0.
    const int x0 = static_cast<int>(std::ceil(std::min({a.x, b.x, c.x})));
    const int x1 = std::min(nu_ - 1, floor_positive(std::max({a.x, b.x, c.x})));
    if (x0 > x1) continue;
    const int y0 = static_cast<int>(std::ceil(std::min({a.y, b.y, c.y})));
    const int y1 = std::min(nv_ - 1, floor_positive(std::max({a.y, b.y, c.y})));
    if (y0 > y1) continue;
    const double inv = 1.0 / area;
#if defined(FACESYNTH_AVX)
    if (has_avx()) {
      shadow_triangle_avx(a, b, c, inv, x0, x1, y0, y1, depth_.data(), nu_);
      continue;
    }
#endif
    for (int y = y0; y <= y1; ++y) {
      int x = x0;
#if defined(__SSE2__)
      // Two cells at a time, each lane doing the loop's operations below in
      // their order, and keeping the deeper value without a branch.
      {
        double* row = depth_.data() + static_cast<size_t>(y) * nu_;
        const __m128d ax = _mm_set1_pd(a.x), bx = _mm_set1_pd(b.x), cx = _mm_set1_pd(c.x);
        const __m128d ay = _mm_set1_pd(a.y - y), by = _mm_set1_pd(b.y - y), cy = _mm_set1_pd(c.y - y);
        const __m128d az = _mm_set1_pd(a.z), bz = _mm_set1_pd(b.z), cz = _mm_set1_pd(c.z);
        const __m128d vinv = _mm_set1_pd(inv), one = _mm_set1_pd(1.0), zero = _mm_setzero_pd();
        for (; x + 1 <= x1; x += 2) {
          const __m128d vx = _mm_setr_pd(x, x + 1);
          const __m128d l0 = _mm_mul_pd(
              _mm_sub_pd(_mm_mul_pd(_mm_sub_pd(bx, vx), cy), _mm_mul_pd(_mm_sub_pd(cx, vx), by)), vinv);
          const __m128d l1 = _mm_mul_pd(
              _mm_sub_pd(_mm_mul_pd(_mm_sub_pd(cx, vx), ay), _mm_mul_pd(_mm_sub_pd(ax, vx), cy)), vinv);
          const __m128d l2 = _mm_sub_pd(_mm_sub_pd(one, l0), l1);
          const __m128d inside =
              _mm_and_pd(_mm_cmpnlt_pd(l0, zero), _mm_and_pd(_mm_cmpnlt_pd(l1, zero), _mm_cmpnlt_pd(l2, zero)));
          const __m128d z = _mm_add_pd(_mm_add_pd(_mm_mul_pd(l0, az), _mm_mul_pd(l1, bz)), _mm_mul_pd(l2, cz));
          double* at = row + x;
          const __m128d d = _mm_loadu_pd(at);
          // std::max(d, z) keeps d unless d < z.
          const __m128d take = _mm_and_pd(inside, _mm_cmplt_pd(d, z));
          _mm_storeu_pd(at, _mm_or_pd(_mm_and_pd(take, z), _mm_andnot_pd(take, d)));
        }
      }
#endif
      for (; x <= x1; ++x) {
        const double l0 = ((b.x - x) * (c.y - y) - (c.x - x) * (b.y - y)) * inv;
        const double l1 = ((c.x - x) * (a.y - y) - (a.x - x) * (c.y - y)) * inv;
        const double l2 = 1.0 - l0 - l1;
        if (l0 < 0.0 || l1 < 0.0 || l2 < 0.0) continue;
        double& d = depth_[static_cast<size_t>(y) * nu_ + x];
        d = std::max(d, l0 * a.z + l1 * b.z + l2 * c.z);
      }
    }
  }
}

double ShadowMap::lit(Vec3 p) const {
  const double x = (dot(p, u_) - u0_) * inv_cell_, y = (dot(p, v_) - v0_) * inv_cell_, z = dot(p, w_) + bias_;
  if (!(x >= 0.0) || !(y >= 0.0)) return 1.0;
  const int ix = floor_positive(x), iy = floor_positive(y);
  if (ix + 1 >= nu_ || iy + 1 >= nv_) return 1.0;
  const double fx = x - ix, fy = y - iy;
  const double* d = depth_.data() + static_cast<size_t>(iy) * nu_ + ix;
  // The four nearest cells' answers, weighted by nearness: a soft edge.
  const double s00 = d[0] > z ? 0.0 : 1.0, s10 = d[1] > z ? 0.0 : 1.0;
  const double s01 = d[nu_] > z ? 0.0 : 1.0, s11 = d[nu_ + 1] > z ? 0.0 : 1.0;
  return (s00 * (1.0 - fx) + s10 * fx) * (1.0 - fy) + (s01 * (1.0 - fx) + s11 * fx) * fy;
}

// What shading needs of one face, in its model space.
struct FaceShading {
  const HeadMesh* head;
  SurfaceDetail detail;
  Vec3 key, fill[2], up, eye;
  ShadowMap shadow;
  // Painted landmarks: rest points and the squared radius of their discs.
  std::vector<Vec3> discs;
  double disc_r2 = 0;
};

// One group of a pixel's samples to shade, and what shading finds there.
// A row of pixels is shaded a step at a time over all its groups: each step
// does for every group what shading one group did in turn, so the values are
// the same. The divisions and square roots, which one at a time keep the
// machine's divider busy for most of a group's shading, then run over the
// whole row several values to an instruction.
struct ShadePoint {
  uint32_t id;  // face << 16 | triangle
  double sx, sy, iz;
  Vec3 p, n;
  Rgb base, albedo, value;
  double hair;
  int part;
  bool pure;  // on a painted landmark: unlit
  // Between the steps of the light: the light so far, the key light's share,
  // and the vector being made a unit.
  Rgb light;
  double key;
  Vec3 v;
};

#if defined(FACESYNTH_AVX)

// Both below, four lanes at a time on machines that have them (checked when
// running); they return how many values they did.
__attribute__((target("avx"))) size_t weights_avx(const double* e, const double* area, const double* z,
                                                  const double* iz, double* w, size_t count) {
  size_t i = 0;
  for (; i + 4 <= count; i += 4)
    _mm256_storeu_pd(w + i, _mm256_div_pd(_mm256_mul_pd(_mm256_div_pd(_mm256_loadu_pd(e + i), _mm256_loadu_pd(area + i)),
                                                        _mm256_loadu_pd(z + i)),
                                          _mm256_loadu_pd(iz + i)));
  return i;
}

__attribute__((target("avx"))) size_t roots_avx(const double* d, double* root, double* inv, size_t count) {
  size_t i = 0;
  const __m256d one = _mm256_set1_pd(1.0);
  for (; i + 4 <= count; i += 4) {
    const __m256d r = _mm256_sqrt_pd(_mm256_loadu_pd(d + i));
    _mm256_storeu_pd(root + i, r);
    _mm256_storeu_pd(inv + i, _mm256_div_pd(one, r));
  }
  return i;
}
#endif

// w = e / area * z / iz for each value: a perspective-correct weight.
void weights(const double* e, const double* area, const double* z, const double* iz, double* w, size_t count) {
  size_t i = 0;
#if defined(FACESYNTH_AVX)
  if (has_avx()) i = weights_avx(e, area, z, iz, w, count);
#endif
#if defined(__SSE2__)
  for (; i + 2 <= count; i += 2)
    _mm_storeu_pd(w + i, _mm_div_pd(_mm_mul_pd(_mm_div_pd(_mm_loadu_pd(e + i), _mm_loadu_pd(area + i)), _mm_loadu_pd(z + i)),
                                    _mm_loadu_pd(iz + i)));
#endif
  for (; i < count; ++i) w[i] = e[i] / area[i] * z[i] / iz[i];
}

// root = sqrt(d) and inv = 1 / root for each value, as unit() takes them.
void roots(const double* d, double* root, double* inv, size_t count) {
  size_t i = 0;
#if defined(FACESYNTH_AVX)
  if (has_avx()) i = roots_avx(d, root, inv, count);
#endif
#if defined(__SSE2__)
  const __m128d one = _mm_set1_pd(1.0);
  for (; i + 2 <= count; i += 2) {
    const __m128d r = _mm_sqrt_pd(_mm_loadu_pd(d + i));
    _mm_storeu_pd(root + i, r);
    _mm_storeu_pd(inv + i, _mm_div_pd(one, r));
  }
#endif
  for (; i < count; ++i) {
    root[i] = std::sqrt(d[i]);
    inv[i] = 1.0 / root[i];
  }
}

// unit(a) from the root and inverse of its squared length.
Vec3 unit_from(Vec3 a, double root, double inv) { return root > 0 ? scale(a, inv) : a; }

// Whether a pixel's K x K samples (K a side, from `ids`, rows `stride` apart)
// all show one triangle, or all the background.
template <int K>
bool one_triangle(const uint32_t* ids, size_t stride) {
  bool one = true;
  for (int j = 0; j < K; ++j)
    for (int i = 0; i < K; ++i) one &= ids[static_cast<size_t>(j) * stride + static_cast<size_t>(i)] == ids[0];
  return one;
}

// The sums of such a pixel's sample coordinates and depths, in the samples'
// order.
template <int K>
void sample_sums(const double* iz, size_t stride, int px, int py, double* gx, double* gy, double* giz) {
  double x = 0.0, y = 0.0, z = 0.0;
  for (int j = 0; j < K; ++j)
    for (int i = 0; i < K; ++i) {
      x += px * K + i;
      y += py * K + j;
      z += iz[static_cast<size_t>(j) * stride + static_cast<size_t>(i)];
    }
  *gx = x;
  *gy = y;
  *giz = z;
}

// One group of a pixel's samples in the order they are summed: the
// background's, or a face's, shaded as the row's ShadePoint `at`.
struct RowGroup {
  uint32_t id;  // kNone for the background
  int total;    // samples of its face (or of the background) in the pixel
  int px;       // the pixel's column
  int at;
};

// A row's groups to shade (those that are not background), and the values
// their batched divisions and roots work on. Only ever grown: a row sets
// every value it reads.
struct RowShading {
  std::vector<ShadePoint> points;
  size_t count = 0;
  std::vector<double> e, area, z, iz, w;  // two a group: its first two vertices' weights
  std::vector<double> d, root, inv;       // one a group
  ShadePoint* add() {
    if (count == points.size()) points.resize(2 * count + 64);
    return &points[count++];
  }
};

void grow(std::vector<double>* v, size_t n) {
  if (v->size() < n) v->resize(n);
}

// Where on the head each group lies: its interpolated position, normal, base
// colour and hair cover.
void shade_geometry(const std::vector<FaceShading>& faces, const std::vector<std::vector<Projected>>& projs,
                    RowShading* r) {
  const size_t n = r->count;
  for (std::vector<double>* v : {&r->e, &r->area, &r->z, &r->iz, &r->w}) grow(v, 2 * n);
  for (std::vector<double>* v : {&r->d, &r->root, &r->inv}) grow(v, n);
  for (size_t j = 0; j < n; ++j) {
    const ShadePoint* sp = &r->points[j];
    const uint32_t f = sp->id >> 16;
    const auto& v = faces[f].head->triangles[sp->id & 0xFFFF];
    const std::vector<Projected>& proj = projs[f];
    const Projected a = proj[static_cast<size_t>(v[0])], b = proj[static_cast<size_t>(v[1])],
                    c = proj[static_cast<size_t>(v[2])];
    const double sx = sp->sx, sy = sp->sy;
    const double area = (b.x - a.x) * (c.y - a.y) - (c.x - a.x) * (b.y - a.y);
    r->e[2 * j] = (b.x - sx) * (c.y - sy) - (c.x - sx) * (b.y - sy);
    r->e[2 * j + 1] = (c.x - sx) * (a.y - sy) - (a.x - sx) * (c.y - sy);
    r->area[2 * j] = r->area[2 * j + 1] = area;
    r->z[2 * j] = a.iz;
    r->z[2 * j + 1] = b.iz;
    r->iz[2 * j] = r->iz[2 * j + 1] = sp->iz;
  }
  // Perspective-correct weights of the three vertices.
  weights(r->e.data(), r->area.data(), r->z.data(), r->iz.data(), r->w.data(), 2 * n);
  for (size_t j = 0; j < n; ++j) {
    ShadePoint* sp = &r->points[j];
    const HeadMesh& head = *faces[sp->id >> 16].head;
    const auto& v = head.triangles[sp->id & 0xFFFF];
    const size_t i0 = static_cast<size_t>(v[0]), i1 = static_cast<size_t>(v[1]), i2 = static_cast<size_t>(v[2]);
    const double w0 = r->w[2 * j], w1 = r->w[2 * j + 1], w2 = 1.0 - w0 - w1;
    auto mix = [&](Vec3 p, Vec3 q, Vec3 r) { return add(add(scale(p, w0), scale(q, w1)), scale(r, w2)); };
    sp->p = mix(head.vertices[i0], head.vertices[i1], head.vertices[i2]);
    sp->n = mix(head.normals[i0], head.normals[i1], head.normals[i2]);
    r->d[j] = dot(sp->n, sp->n);
    for (size_t k = 0; k < 3; ++k)
      sp->base[k] = w0 * head.albedo[i0][k] + w1 * head.albedo[i1][k] + w2 * head.albedo[i2][k];
    sp->hair = w0 * head.hair[i0] + w1 * head.hair[i1] + w2 * head.hair[i2];
  }
  roots(r->d.data(), r->root.data(), r->inv.data(), n);
  for (size_t j = 0; j < n; ++j) r->points[j].n = unit_from(r->points[j].n, r->root[j], r->inv[j]);
}

// The surface's reflectance and part there.
void shade_paint(const FaceShading& f, ShadePoint* sp) {
  sp->albedo = f.detail.at(sp->p, sp->base, sp->hair, &sp->part);
  // A disc stencilled onto the face from the front, the way a dot is drawn
  // on skin: its outline follows the surface's x and y, not its depth.
  sp->pure = false;
  const Vec3 p = sp->p;
  for (const Vec3& d : f.discs) {
    const double ex = p.x - d.x, ey = p.y - d.y;
    const double ez = p.z - d.z;
    if (ex * ex + ey * ey < f.disc_r2 && ez * ez < 625.0) {
      sp->pure = true;  // unlit: stays pure
      break;
    }
  }
}

// The light each group sends to the camera. The sheen's two unit vectors
// are made for every group and used where the key light reaches.
void shade_light(const std::vector<FaceShading>& faces, const Look& look, RowShading* r) {
  const size_t n = r->count;
  for (size_t j = 0; j < n; ++j) {
    ShadePoint* sp = &r->points[j];
    const FaceShading& f = faces[sp->id >> 16];
    const Vec3 p = sp->p, nv = sp->n;
    const double up = dot(nv, f.up);
    Rgb& light = sp->light;
    for (size_t k = 0; k < 3; ++k) light[k] = look.sky[k] * (0.5 + 0.5 * up) + look.ground[k] * (0.5 - 0.5 * up);
    double key = std::max(0.0, dot(nv, f.key));
    if (key > 0.0) key *= f.shadow.lit(p);
    for (size_t k = 0; k < 3; ++k) light[k] += look.key.colour[k] * key;
    for (int i = 0; i < look.fills; ++i) {
      const double d = std::max(0.0, dot(nv, f.fill[i]));
      for (size_t k = 0; k < 3; ++k) light[k] += look.fill[i].colour[k] * d;
    }
    sp->key = key;
    // A soft sheen about the key light's mirror direction, duller on hair:
    // first the direction to the eye.
    sp->v = sub(f.eye, p);
    r->d[j] = dot(sp->v, sp->v);
  }
  roots(r->d.data(), r->root.data(), r->inv.data(), n);
  for (size_t j = 0; j < n; ++j) {
    ShadePoint* sp = &r->points[j];
    sp->v = add(faces[sp->id >> 16].key, unit_from(sp->v, r->root[j], r->inv[j]));
    r->d[j] = dot(sp->v, sp->v);
  }
  roots(r->d.data(), r->root.data(), r->inv.data(), n);
  for (size_t j = 0; j < n; ++j) {
    ShadePoint* sp = &r->points[j];
    if (sp->pure) {
      sp->value = {0.0, 1.0, 0.0};
      continue;
    }
    double spec = 0.0;
    if (sp->key > 0.0) {
      const Vec3 h = unit_from(sp->v, r->root[j], r->inv[j]);
      const double s = std::max(0.0, dot(sp->n, h));
      const double s2 = s * s, s4 = s2 * s2, s8 = s4 * s4, s16 = s8 * s8;
      spec = look.sheen * (1.0 - 0.5 * sp->hair) * s16;
    }
    const Rgb& albedo = sp->albedo;
    const Rgb& light = sp->light;
    sp->value = {albedo[0] * light[0] + spec * look.key.colour[0], albedo[1] * light[1] + spec * look.key.colour[1],
                 albedo[2] * light[2] + spec * look.key.colour[2]};
  }
}

// A value near N(0, 1) from one draw: the sum of four 16-bit uniforms.
double quick_normal(uint64_t r) {
  const int64_t sum = static_cast<int64_t>((r & 0xFFFF) + ((r >> 16) & 0xFFFF) + ((r >> 32) & 0xFFFF) + (r >> 48));
  const double s = static_cast<double>(sum);
  return (s * 0x1.0p-16 - 2.0) * 1.7320508075688772;
}

#if defined(FACESYNTH_AVX)
bool has_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2;
}

// quick_normal of four draws: the sum of a draw's 16-bit parts is its low
// bytes' sum plus 256 times its high bytes', both summed by the
// byte-difference instruction, and a sum below 2^52 becomes a double exactly
// through the bits of 2^52 + sum.
__attribute__((target("avx2"), always_inline)) inline __m256d quick_normals_quad(__m256i r) {
  const __m256i bytes = _mm256_set1_epi64x(0x00FF00FF00FF00FFll), zero = _mm256_setzero_si256();
  const __m256i low = _mm256_sad_epu8(_mm256_and_si256(r, bytes), zero);
  const __m256i high = _mm256_sad_epu8(_mm256_and_si256(_mm256_srli_epi64(r, 8), bytes), zero);
  const __m256i sum = _mm256_add_epi64(low, _mm256_slli_epi64(high, 8));
  const __m256d s = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(sum, _mm256_set1_epi64x(0x4330000000000000ll))),
                                  _mm256_set1_pd(0x1.0p52));
  return _mm256_mul_pd(_mm256_sub_pd(_mm256_mul_pd(s, _mm256_set1_pd(0x1.0p-16)), _mm256_set1_pd(2.0)),
                       _mm256_set1_pd(1.7320508075688772));
}
#endif

// The camera's response to one value (linear light times the samples'
// share): white balance and exposure, shot and read noise, a gamma tone
// curve with a film-like S-curve (more contrast in the mid-tones), 8 bits.
inline uint8_t respond_one(const Look& look, double per, double sum, double balance, double noise) {
  double v = sum * per * balance;
  v += std::sqrt(look.shot * std::max(0.0, v) + look.read) * noise;
  v = v <= 0.0 ? 0.0 : std::sqrt(v);
  if (v < 1.0) v = 0.65 * v + 0.35 * v * v * (3.0 - 2.0 * v);
  return static_cast<uint8_t>(std::min(255, floor_positive(v * 255.0 + 0.5)));
}

// respond_one over R, G, B values, two lanes at a time where the machine
// has them: each lane does respond_one's operations in its order, which
// IEEE arithmetic rounds the same in a vector as alone.
#if defined(FACESYNTH_AVX)
// Four lanes on machines that have them (checked when running, so that the
// build itself stays for any x86-64): the same operations, the same bits.
// Returns how many values it did, a multiple of 12.
// The constants of respond_avx's lanes.
struct ResponseLanes {
  __m256d zero, one, shot, read, scale;
  // Twelve values, three quads, cover R, G, B four times.
  __m256d balance[3];
};

__attribute__((target("avx"))) ResponseLanes response_lanes(const Look& look, double per) {
  const double b0 = look.balance[0], b1 = look.balance[1], b2 = look.balance[2];
  return {_mm256_setzero_pd(),
          _mm256_set1_pd(1.0),
          _mm256_set1_pd(look.shot),
          _mm256_set1_pd(look.read),
          _mm256_set1_pd(per),
          {_mm256_setr_pd(b0, b1, b2, b0), _mm256_setr_pd(b1, b2, b0, b1), _mm256_setr_pd(b2, b0, b1, b2)}};
}

// respond_one of four values, the p-th quad of twelve, into four bytes.
__attribute__((target("avx"), always_inline)) inline void respond_quad(const ResponseLanes& c, int p, __m256d sum,
                                                                        __m256d noise, uint8_t* out) {
  __m256d v = _mm256_mul_pd(_mm256_mul_pd(sum, c.scale), c.balance[p]);
  const __m256d spread = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(c.shot, _mm256_max_pd(v, c.zero)), c.read));
  v = _mm256_add_pd(v, _mm256_mul_pd(spread, noise));
  v = _mm256_andnot_pd(_mm256_cmp_pd(v, c.zero, _CMP_LE_OQ), _mm256_sqrt_pd(v));
  const __m256d curve = _mm256_add_pd(
      _mm256_mul_pd(_mm256_set1_pd(0.65), v),
      _mm256_mul_pd(_mm256_mul_pd(_mm256_mul_pd(_mm256_set1_pd(0.35), v), v),
                    _mm256_sub_pd(_mm256_set1_pd(3.0), _mm256_mul_pd(_mm256_set1_pd(2.0), v))));
  const __m256d below = _mm256_cmp_pd(v, c.one, _CMP_LT_OQ);
  v = _mm256_or_pd(_mm256_and_pd(below, curve), _mm256_andnot_pd(below, v));
  __m128i bytes = _mm256_cvttpd_epi32(_mm256_add_pd(_mm256_mul_pd(v, _mm256_set1_pd(255.0)), _mm256_set1_pd(0.5)));
  // The low byte of each 32-bit lane, as a cast to uint8_t takes it.
  bytes = _mm_shuffle_epi8(_mm_min_epi32(bytes, _mm_set1_epi32(255)),
                           _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
  const int four = _mm_cvtsi128_si32(bytes);
  std::memcpy(out, &four, 4);
}

__attribute__((target("avx"))) size_t respond_avx(const Look& look, double per, const double* sum,
                                                  const double* noise, size_t count, uint8_t* out) {
  const ResponseLanes c = response_lanes(look, per);
  size_t i = 0;
  for (; i + 12 <= count; i += 12)
    for (int p = 0; p < 3; ++p) {
      const size_t at = i + 4 * static_cast<size_t>(p);
      respond_quad(c, p, _mm256_loadu_pd(sum + at), _mm256_loadu_pd(noise + at), out + at);
    }
  return i;
}

// The same with the noise drawn here, each value's draw in turn: the
// generator's chain of steps, in the integer units, runs alongside the
// response's square roots rather than before them.
__attribute__((target("avx2"))) size_t respond_drawn_avx2(const Look& look, double per, const double* sum,
                                                          detmath::Rng* rng, size_t count, uint8_t* out) {
  const ResponseLanes c = response_lanes(look, per);
  // A copy whose address no store may alias keeps the state in registers.
  detmath::Rng local = *rng;
  size_t i = 0;
  for (; i + 12 <= count; i += 12) {
    for (int p = 0; p < 3; ++p) {
      const size_t at = i + 4 * static_cast<size_t>(p);
      // In registers: four stores read back as one load would wait for them.
      const long long d0 = static_cast<long long>(local.next()), d1 = static_cast<long long>(local.next());
      const long long d2 = static_cast<long long>(local.next()), d3 = static_cast<long long>(local.next());
      const __m256d noise = quick_normals_quad(_mm256_setr_epi64x(d0, d1, d2, d3));
      respond_quad(c, p, _mm256_loadu_pd(sum + at), noise, out + at);
    }
  }
  *rng = local;
  return i;
}
#endif

void respond(const Look& look, double per, const double* sum, const double* noise, size_t count, uint8_t* out) {
  size_t i = 0;
#if defined(FACESYNTH_AVX)
  if (has_avx()) i = respond_avx(look, per, sum, noise, count, out);
#endif
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd(), one = _mm_set1_pd(1.0), shot = _mm_set1_pd(look.shot),
                read = _mm_set1_pd(look.read), scale = _mm_set1_pd(per);
  // Six values, three pairs, cover R, G, B twice.
  const __m128d balance[3] = {_mm_setr_pd(look.balance[0], look.balance[1]),
                              _mm_setr_pd(look.balance[2], look.balance[0]),
                              _mm_setr_pd(look.balance[1], look.balance[2])};
  for (; i + 6 <= count; i += 6)
    for (int p = 0; p < 3; ++p) {
      const size_t at = i + 2 * static_cast<size_t>(p);
      __m128d v = _mm_mul_pd(_mm_mul_pd(_mm_loadu_pd(sum + at), scale), balance[p]);
      const __m128d spread = _mm_sqrt_pd(_mm_add_pd(_mm_mul_pd(shot, _mm_max_pd(v, zero)), read));
      v = _mm_add_pd(v, _mm_mul_pd(spread, _mm_loadu_pd(noise + at)));
      v = _mm_andnot_pd(_mm_cmple_pd(v, zero), _mm_sqrt_pd(v));
      const __m128d curve = _mm_add_pd(
          _mm_mul_pd(_mm_set1_pd(0.65), v),
          _mm_mul_pd(_mm_mul_pd(_mm_mul_pd(_mm_set1_pd(0.35), v), v), _mm_sub_pd(_mm_set1_pd(3.0), _mm_mul_pd(_mm_set1_pd(2.0), v))));
      const __m128d below = _mm_cmplt_pd(v, one);
      v = _mm_or_pd(_mm_and_pd(below, curve), _mm_andnot_pd(below, v));
      const __m128i bytes = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(v, _mm_set1_pd(255.0)), _mm_set1_pd(0.5)));
      out[at] = static_cast<uint8_t>(std::min(255, _mm_cvtsi128_si32(bytes)));
      out[at + 1] = static_cast<uint8_t>(std::min(255, _mm_cvtsi128_si32(_mm_srli_si128(bytes, 4))));
    }
#endif
  for (; i < count; ++i) out[i] = respond_one(look, per, sum[i], look.balance[i % 3], noise[i]);
}

// The camera's bytes of one row of light. The noise is drawn in the values'
// order, so that the response itself can run on several values at once.
void respond_row(const Look& look, double per, const double* sum, size_t count, detmath::Rng* rng, uint8_t* out) {
  size_t done = 0;
#if defined(FACESYNTH_AVX)
  if (has_avx2()) done = respond_drawn_avx2(look, per, sum, rng, count, out);
#endif
  thread_local std::vector<double> noise;
  noise.resize(count);
  const size_t n = count - done;
  for (size_t i = 0; i < n; ++i) noise[i] = quick_normal(rng->next());
  respond(look, per, sum + done, noise.data(), n, out + done);
}

double luma_of(const double* p) { return 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2]; }

// Automatic exposure, as cameras meter with faces first: the faces' boxes
// (or the whole picture when none is in it) are brought to a mid-tone, and
// the look's exposure is the error about that. A dark face against a bright
// wall is then shown as a camera shows it, not left in the dark.
//
// The picture's rows come once, in order; the boxes' light is summed box
// after box, each row by row. A box that starts once every earlier box has
// been summed is summed as its rows come; another box's values are kept
// until the boxes before it are summed (up to a number of values in all),
// or else its rows are asked for again at the end.
class Meter {
 public:
  Meter(const std::vector<PlacedFace>& faces, int w, int h, size_t room);
  void add_row(int y, const double* row);
  // Once every row is in: the look's balance times the gain. again(y)
  // gives row y anew.
  template <typename Again>
  void finish(double per, Again again, Look* look);

 private:
  enum Way { kEmpty, kWaiting, kAsItComes, kKept, kAgain };
  struct Box {
    int x0, y0, x1, y1;
    Way way;
    std::vector<double> kept;
  };
  // Sums the boxes at the head of the order that end before row y.
  void sum_ended(int y);
  void sum(const double* row, const Box& box) {
    for (int x = box.x0; x < box.x1; ++x) {
      total_ += luma_of(row + 3 * x);
      count_ += 1.0;
    }
  }
  std::vector<Box> boxes_;
  size_t next_ = 0;  // the first box not yet summed
  size_t room_;      // values that may still be kept
  int w_, h_;
  double total_ = 0.0, count_ = 0.0, all_ = 0.0;
};

Meter::Meter(const std::vector<PlacedFace>& faces, int w, int h, size_t room) : room_(room), w_(w), h_(h) {
  for (const PlacedFace& f : faces) {
    const FaceLabels& l = f.labels;
    const int x0 = std::max(0, static_cast<int>(detmath::floor(l.box_x + 0.5))), y0 = std::max(0, static_cast<int>(detmath::floor(l.box_y + 0.5)));
    const int x1 = std::min(w, static_cast<int>(detmath::floor(l.box_x + l.box_side + 0.5)));
    const int y1 = std::min(h, static_cast<int>(detmath::floor(l.box_y + l.box_side + 0.5)));
    boxes_.push_back({x0, y0, x1, y1, x0 < x1 && y0 < y1 ? kWaiting : kEmpty, {}});
  }
}

void Meter::sum_ended(int y) {
  for (; next_ < boxes_.size(); ++next_) {
    Box& box = boxes_[next_];
    if (box.way == kEmpty || box.way == kAsItComes) {
      if (box.way == kAsItComes && box.y1 > y) return;
      continue;
    }
    if (box.way != kKept || box.y1 > y) return;
    for (double v : box.kept) {
      total_ += v;
      count_ += 1.0;
    }
    room_ += box.kept.size();
    box.kept = std::vector<double>();
  }
}

void Meter::add_row(int y, const double* row) {
  sum_ended(y);
  for (size_t f = 0; f < boxes_.size(); ++f) {
    Box& box = boxes_[f];
    if (box.way == kWaiting && box.y0 == y) {
      const size_t area = static_cast<size_t>(box.x1 - box.x0) * static_cast<size_t>(box.y1 - box.y0);
      if (f == next_) {
        box.way = kAsItComes;
      } else if (area <= room_) {
        box.way = kKept;
        box.kept.reserve(area);
        room_ -= area;
      } else {
        box.way = kAgain;
      }
    }
    if (y < box.y0 || y >= box.y1) continue;
    if (box.way == kAsItComes) sum(row, box);
    if (box.way == kKept)
      for (int x = box.x0; x < box.x1; ++x) box.kept.push_back(luma_of(row + 3 * x));
  }
  for (int x = 0; x < w_; ++x) all_ += luma_of(row + 3 * x);
}

template <typename Again>
void Meter::finish(double per, Again again, Look* look) {
  sum_ended(h_);
  for (; next_ < boxes_.size(); ++next_) {
    Box& box = boxes_[next_];
    if (box.way == kKept) {
      for (double v : box.kept) {
        total_ += v;
        count_ += 1.0;
      }
    } else if (box.way == kAgain) {
      for (int y = box.y0; y < box.y1; ++y) sum(again(y), box);
    }
  }
  const double all = all_ / static_cast<double>(std::max<size_t>(1, static_cast<size_t>(w_) * static_cast<size_t>(h_)));
  // The faces first, the rest of the picture still counts.
  const double mean = count_ == 0.0 ? all * per : (0.7 * total_ / count_ + 0.3 * all) * per;
  const double gain = std::min(4.0, std::max(0.25, 0.26 / std::max(1e-6, mean)));
  for (double& b : look->balance) b *= gain;
}

// Rows of background a stripe at a time.
constexpr int kBackgroundRows = 16;

// The light of a picture, a row of pixels at a time: each pixel the sum of
// its samples, drawn band by band of sample rows, then the blur and the
// lens's softness, each stage reading a few rows of the one before. Only a
// few rows of each stage are held, so a picture of any size takes a few
// rows' room; any row can be asked for, and rows asked for in order are
// each made once.
class LightRows {
 public:
  LightRows(std::vector<PlacedFace>* faces, const Look& look, const DrawOptions& options, GreyImage* mask, int w, int h,
        int k);
  ~LightRows();
  LightRows(const LightRows&) = delete;
  LightRows& operator=(const LightRows&) = delete;
  // Row y after the lens: 3 w values.
  void softened(int y, double* out);
  // Marks the landmarks that stand behind the things in front of the faces
  // and those where a nearer face was drawn (every row made at least once).
  void cover_landmarks();

 private:
  const double* summed(int y);
  const double* defocused_along(int y);
  const double* blurred(int y);
  const double* softened_along(int y);
  const double* background(int y);
  void draw(int band);
  void sum_row(int py, double* sum);
  void put_foreground(int py, double* sum);

  std::vector<PlacedFace>& faces_;
  const Look& look_;
  const DrawOptions& options_;
  GreyImage* mask_;
  const int w_, h_, k_, sw_, sh_, band_rows_;
  Scratch& s_;
  Blur blur_;
  bool blurs_;
  Background background_;
  const double* bg_pixels_;
  size_t bg_step_ = 0;  // values from one pixel of the background to the next
  int background_top_ = -1, drawn_ = -1;
  std::vector<FaceShading> shading_;
  // The sample under each landmark, read while its band is drawn, for the
  // faces that hide each other.
  std::vector<uint32_t> under_;
  // 1 / n for the counts of samples a group may have, divided once.
  double inverse_[10] = {};
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

// The shadow maps' buffers, kept from one picture to the next.
std::vector<std::vector<double>>& shadow_cells() {
  thread_local std::vector<std::vector<double>> cells;
  return cells;
}

LightRows::LightRows(std::vector<PlacedFace>* faces, const Look& look, const DrawOptions& options, GreyImage* mask, int w,
             int h, int k)
    : faces_(*faces),
      look_(look),
      options_(options),
      mask_(mask),
      w_(w),
      h_(h),
      k_(k),
      sw_(k * w),
      sh_(k * h),
      // Bands of whole pixel rows whose samples take a few hundred kilobytes.
      band_rows_(std::max(1, kBandBytes / (12 * k * w * k)) * k),
      s_(scratch()),
      blur_(look, w, h),
      blurs_(look.defocus > 0.0 || look.motion > 0),
      background_(options.background == Background::kDrawn ? look.background : options.background),
      bg_pixels_(look.flat.data()),
      under_(faces->size() * kLandmarks, kNone) {
  const int band_count = (sh_ + band_rows_ - 1) / band_rows_;
  // Three samples more: the last row's last quad may read past it.
  const size_t band_samples = static_cast<size_t>(sw_) * std::min(sh_, band_rows_) + 3;
  // Only grown: a band sets up the samples it uses.
  if (s_.iz.size() < band_samples) {
    s_.iz.resize(band_samples);
    s_.id.resize(band_samples);
  }
  s_.proj.resize(faces->size());
  s_.setups.clear();
  if (s_.bands.size() < static_cast<size_t>(band_count)) s_.bands.resize(static_cast<size_t>(band_count));
  for (int b = 0; b < band_count; ++b) {
    Band& band = s_.bands[static_cast<size_t>(b)];
    band.setups.clear();
    band.x0 = sw_;
    band.x1 = -1;
  }
  // A flat background is its one colour at every pixel: read from the look
  // rather than from a picture of it.
  if (background_ != Background::kFlat) {
    s_.background.resize(static_cast<size_t>(w) * kBackgroundRows * 3);
    bg_pixels_ = s_.background.data();
    bg_step_ = 3;
  }
  const size_t row = 3 * static_cast<size_t>(w);
  for (RowRing* ring : {&s_.summed, &s_.defocused, &s_.blurred, &s_.softened}) ring->reset(row);

  shading_.reserve(faces->size());
  std::vector<std::vector<double>>& cells = shadow_cells();
  for (size_t f = 0; f < faces->size(); ++f) {
    const PlacedFace& pf = (*faces)[f];
    project(*pf.head, pf.labels, k, &s_.proj[f]);
    set_up(*pf.head, s_.proj[f], static_cast<uint32_t>(f), k, sw_, sh_, band_rows_, &s_);
    const auto& R = pf.labels.rotation;
    const Vec3 t = pf.labels.translation;
    FaceShading fs{pf.head, SurfaceDetail(*pf.identity, *pf.head, pf.labels, pf.labels.seed), to_model(R, look.key.dir), {},
                   to_model(R, Vec3{0, -1, 0}), scale(to_model(R, t), -1.0), {}, {}, 0.0};
    // Cells about a pixel's width on the face, so that small faces cost little.
    const double mm_per_pixel = t.z / pf.labels.camera.focal;
    if (cells.size() <= f) cells.resize(f + 1);
    fs.shadow.build(*pf.head, fs.key, std::min(6.0, std::max(1.5, 1.5 * mm_per_pixel)), std::move(cells[f]));
    for (int i = 0; i < look.fills; ++i) fs.fill[i] = to_model(R, look.fill[i].dir);
    if (options.paint_landmarks) {
      const auto& lm = pf.head->landmarks;
      const double eye_y = (lm[0].y + lm[1].y + lm[2].y + lm[3].y) / 4.0, mouth_y = (lm[5].y + lm[6].y) / 2.0;
      const double r = 0.02 * (eye_y - mouth_y) / 0.475;
      fs.disc_r2 = r * r;
      for (int i = 0; i < kLandmarks; ++i)
        if (i < 7 || i >= 12) fs.discs.push_back(pf.labels.rest_points[static_cast<size_t>(i)]);
    }
    shading_.push_back(std::move(fs));
  }
  if (mask) {
    mask->width = w;
    mask->height = h;
    mask->pixels.assign(static_cast<size_t>(w) * h, kPartBackground);
  }
  for (int i = 1; i < 10; ++i) inverse_[i] = 1.0 / i;
}

LightRows::~LightRows() {
  std::vector<std::vector<double>>& cells = shadow_cells();
  for (size_t f = 0; f < shading_.size(); ++f) cells[f] = shading_[f].shadow.release();
}

void LightRows::softened(int y, double* out) {
  const double* above = softened_along(std::max(0, y - 1));
  const double* here = softened_along(y);
  const double* under = softened_along(std::min(h_ - 1, y + 1));
  three_taps(look_.soft, 1.0 - 2.0 * look_.soft, above, here, under, out, 3 * static_cast<size_t>(w_));
}

const double* LightRows::softened_along(int y) {
  if (const double* row = s_.softened.find(y)) return row;
  double* row = s_.softened.claim(y);
  soften_along(look_.soft, w_, blurred(y), row);
  return row;
}

const double* LightRows::blurred(int y) {
  if (!blurs_) return summed(y);
  if (const double* row = s_.blurred.find(y)) return row;
  double* row = s_.blurred.claim(y);
  const double* taps[RowRing::kRows];
  if (look_.motion > 0) {
    for (int i = 0; i < blur_.taps(); ++i) taps[i] = summed(blur_.tap_row(y, i));
    blur_.motion(taps, row);
  } else {
    for (int i = 0; i < blur_.taps(); ++i) taps[i] = defocused_along(blur_.tap_row(y, i));
    blur_.defocus_down(taps, row);
  }
  return row;
}

const double* LightRows::defocused_along(int y) {
  if (const double* row = s_.defocused.find(y)) return row;
  double* row = s_.defocused.claim(y);
  blur_.defocus_along(summed(y), row);
  return row;
}

const double* LightRows::summed(int y) {
  if (const double* row = s_.summed.find(y)) return row;
  double* row = s_.summed.claim(y);
  sum_row(y, row);
  return row;
}

const double* LightRows::background(int y) {
  if (bg_step_ == 0) return bg_pixels_;
  const int top = y - y % kBackgroundRows;
  if (top != background_top_) {
    const int bottom = std::min(h_, top + kBackgroundRows);
    if (background_ == Background::kPhoto) paint_photo(look_.clutter_seed, w_, h_, top, bottom, &s_.background);
    else paint_clutter(look_.clutter_seed, w_, h_, top, bottom, &s_.background);
    background_top_ = top;
  }
  return bg_pixels_ + 3 * static_cast<size_t>(y - top) * w_;
}

void LightRows::draw(int band) {
  drawn_ = band;
  const int band_y0 = band * band_rows_, band_y1 = std::min(sh_, band_y0 + band_rows_) - 1;
  const Band& drawn = s_.bands[static_cast<size_t>(band)];
  draw_band(drawn, sw_, band_y0, band_y1, &s_);
  for (size_t f = 0; f < faces_.size(); ++f)
    for (int i = 0; i < kLandmarks; ++i) {
      const FaceLabels& l = faces_[f].labels;
      const int x = static_cast<int>(detmath::floor(k_ * (l.points[static_cast<size_t>(2 * i)] + 0.5)));
      const int y = static_cast<int>(detmath::floor(k_ * (l.points[static_cast<size_t>(2 * i + 1)] + 0.5)));
      if (x < 0 || y < 0 || x >= sw_ || y >= sh_) continue;
      if (y >= band_y0 && y <= band_y1 && x >= drawn.x0 && x <= drawn.x1)
        under_[f * kLandmarks + static_cast<size_t>(i)] = s_.id[static_cast<size_t>(y - band_y0) * sw_ + x];
    }
}

// One row of pixels: the mean of each one's samples. The samples of one
// face in a pixel share one shading, at the mean position of its largest
// triangle's samples, so that only coverage and depth are worked out per
// sample: the face's triangles are mostly smaller than a pixel, and shading
// each of them apart cost several times as much for what the camera's
// softness blurs anyway. Faces and background still mix by their share of
// samples.
void LightRows::sum_row(int py, double* sum) {
  const int k = k_, w = w_, sw = sw_;
  const int band = py * k / band_rows_;
  if (band != drawn_) draw(band);
  const int band_y0 = band * band_rows_;
  const Band& drawn = s_.bands[static_cast<size_t>(band)];
  const double* bg_row = background(py);
  const size_t bg_step = bg_step_;
  struct Group {
    uint32_t id;
    int count;  // samples of triangle `id`
    double x, y, iz;
    int total;  // samples of its face (or of the background)
  };
  thread_local std::vector<RowGroup> groups_of_row;
  thread_local RowShading row;
  groups_of_row.clear();
  row.count = 0;
  for (int px = 0; px < w; ++px) {
    double* out = sum + 3 * static_cast<size_t>(px);
    const double* bg = bg_row + bg_step * static_cast<size_t>(px);
    // Past the band's triangles; a pixel within them that none covers
    // sums its background samples below to the same value.
    if (px * k < drawn.x0 || px * k > drawn.x1) {
      for (size_t c = 0; c < 3; ++c) out[c] = (k * k) * bg[c];
      continue;
    }
    for (size_t c = 0; c < 3; ++c) out[c] = 0.0;
    // Within a large face most pixels lie in one triangle: one group,
    // summed in the samples' order as the general case below sums it,
    // without the search among groups.
    if (!options_.paint_landmarks) {
      const size_t first_at = static_cast<size_t>(py * k - band_y0) * sw + static_cast<size_t>(px * k);
      const uint32_t id = s_.id[first_at];
      const size_t stride = static_cast<size_t>(sw);
      const bool one = k == 2 ? one_triangle<2>(s_.id.data() + first_at, stride)
                              : one_triangle<3>(s_.id.data() + first_at, stride);
      if (one) {
        const int count = k * k;
        if (id == kNone) {
          for (size_t c = 0; c < 3; ++c) out[c] += count * bg[c];
          continue;
        }
        double gx, gy, giz;
        if (k == 2) sample_sums<2>(s_.iz.data() + first_at, stride, px, py, &gx, &gy, &giz);
        else sample_sums<3>(s_.iz.data() + first_at, stride, px, py, &gx, &gy, &giz);
        const double inv = inverse_[count];
        groups_of_row.push_back({id, count, px, static_cast<int>(row.count)});
        ShadePoint* sp = row.add();
        sp->id = id;
        sp->sx = gx * inv;
        sp->sy = gy * inv;
        sp->iz = giz * inv;
        continue;
      }
    }
    Group groups[9];
    int n = 0;
    for (int j = 0; j < k; ++j)
      for (int i = 0; i < k; ++i) {
        const int x = px * k + i, y = py * k + j;
        const size_t at = static_cast<size_t>(y - band_y0) * sw + x;
        const uint32_t id = s_.id[at];
        // Painted landmarks keep every sample apart, so that a disc's edge
        // falls between samples rather than between triangles.
        int g = options_.paint_landmarks ? n : 0;
        while (g < n && groups[g].id != id) ++g;
        if (g == n) groups[n++] = {id, 0, 0.0, 0.0, 0.0, 0};
        ++groups[g].count;
        groups[g].x += x;
        groups[g].y += y;
        groups[g].iz += s_.iz[at];
      }
    for (int g = 0; g < n; ++g) groups[g].total = groups[g].count;
    if (!options_.paint_landmarks && n > 1) {
      int m = 0;
      for (int g = 0; g < n; ++g) {
        const Group gr = groups[g];
        int into = 0;
        while (into < m && !(gr.id != kNone && groups[into].id != kNone && (groups[into].id >> 16) == (gr.id >> 16)))
          ++into;
        if (into == m) {
          groups[m++] = gr;
          continue;
        }
        const int total = groups[into].total + gr.count;
        if (gr.count > groups[into].count) groups[into] = gr;
        groups[into].total = total;
      }
      n = m;
    }
    for (int g = 0; g < n; ++g) {
      const Group& gr = groups[g];
      if (gr.id == kNone) {
        groups_of_row.push_back({kNone, gr.total, px, -1});
        continue;
      }
      const double inv = inverse_[gr.count];
      groups_of_row.push_back({gr.id, gr.total, px, static_cast<int>(row.count)});
      ShadePoint* sp = row.add();
      sp->id = gr.id;
      sp->sx = gr.x * inv;
      sp->sy = gr.y * inv;
      sp->iz = gr.iz * inv;
    }
  }
  // The row's groups a step at a time, then summed into their pixels in
  // their order, the mask taking the part that covers most of each.
  shade_geometry(shading_, s_.proj, &row);
  for (size_t j = 0; j < row.count; ++j) shade_paint(shading_[row.points[j].id >> 16], &row.points[j]);
  shade_light(shading_, look_, &row);
  int most = 0, part_of_most = kPartBackground;
  for (size_t j = 0; j < groups_of_row.size(); ++j) {
    const RowGroup& gr = groups_of_row[j];
    double* out = sum + 3 * static_cast<size_t>(gr.px);
    int part = kPartBackground;
    if (gr.id == kNone) {
      const double* bg = bg_row + bg_step * static_cast<size_t>(gr.px);
      for (size_t c = 0; c < 3; ++c) out[c] += gr.total * bg[c];
    } else {
      const ShadePoint& sp = row.points[static_cast<size_t>(gr.at)];
      for (size_t c = 0; c < 3; ++c) out[c] += gr.total * sp.value[c];
      part = sp.part;
    }
    if (gr.total > most) {
      most = gr.total;
      part_of_most = part;
    }
    if (j + 1 == groups_of_row.size() || groups_of_row[j + 1].px != gr.px) {
      if (mask_) mask_->pixels[static_cast<size_t>(py) * w + static_cast<size_t>(gr.px)] = static_cast<uint8_t>(part_of_most);
      most = 0;
      part_of_most = kPartBackground;
    }
  }
  put_foreground(py, sum);
}

// What stands in front of the faces, lit by the room and the key light,
// rounded across its width; edges cover their pixels by share.
void LightRows::put_foreground(int py, double* sum) {
  const int w = w_, h = h_, k = k_;
  for (const DrawOptions::Foreground& fg : options_.foreground) {
    const int x0 = std::max(0, static_cast<int>(detmath::floor(fg.x0 + 0.5)));
    const int x1 = std::min(w - 1, static_cast<int>(detmath::floor(fg.x1 + 0.5)));
    const int y0 = std::max(0, static_cast<int>(detmath::floor(fg.y0 + 0.5)));
    const int y1 = std::min(h - 1, static_cast<int>(detmath::floor(fg.y1 + 0.5)));
    if (py < y0 || py > y1) continue;
    const double span = std::max(1e-9, fg.x1 - fg.x0);
    const double cy = std::min(py + 0.5, fg.y1) - std::max(py - 0.5, fg.y0);
    if (cy <= 0.0) continue;
    for (int px = x0; px <= x1; ++px) {
      const double cx = std::min(px + 0.5, fg.x1) - std::max(px - 0.5, fg.x0);
      if (cx <= 0.0) continue;
      const double c = cx * cy, u = std::min(1.0, std::max(0.0, (px - fg.x0) / span));
      const double round = 0.7 + 1.2 * u * (1.0 - u);
      double* out = sum + 3 * static_cast<size_t>(px);
      for (size_t ch = 0; ch < 3; ++ch) {
        const double lit = fg.colour[ch] * round * (look_.sky[ch] + 0.6 * look_.key.colour[ch]);
        out[ch] = out[ch] * (1.0 - c) + (k * k) * lit * c;
      }
      if (mask_ && c >= 0.5) {
        uint8_t& m = mask_->pixels[static_cast<size_t>(py) * w + px];
        // Over a face it occludes; elsewhere it is scenery.
        m = m == kPartBackground ? kPartBackground : kPartOccluder;
      }
    }
  }
}

void LightRows::cover_landmarks() {
  for (const DrawOptions::Foreground& fg : options_.foreground)
    for (PlacedFace& f : faces_)
      for (int i = 0; i < kLandmarks; ++i) {
        int& vis = f.labels.visibility[static_cast<size_t>(i)];
        const double x = f.labels.points[static_cast<size_t>(2 * i)], y = f.labels.points[static_cast<size_t>(2 * i + 1)];
        if (vis == kVisible && x >= fg.x0 && x <= fg.x1 && y >= fg.y0 && y <= fg.y1) vis = kCovered;
      }
  // Landmarks where another, nearer face was drawn are covered by it.
  for (size_t f = 0; f < faces_.size(); ++f) {
    FaceLabels& l = faces_[f].labels;
    for (int i = 0; i < kLandmarks; ++i) {
      int& vis = l.visibility[static_cast<size_t>(i)];
      if (vis != kVisible) continue;
      const uint32_t id = under_[f * kLandmarks + static_cast<size_t>(i)];
      if (id == kNone || (id >> 16) == f) continue;
      if (faces_[id >> 16].labels.translation.z < l.translation.z) vis = kCovered;
    }
  }
}

// A picture's light after the lens is kept whole up to this many values (64
// MiB, 2.8 million pixels); a larger picture's is made twice, once for the
// meter and once for the camera's response, so that no buffer grows with
// the picture but the picture itself.
constexpr size_t kMostKeptValues = size_t(1) << 23;
// The meter's room for the values of face boxes it cannot sum as they come
// (a box of 4096 x 4096); a box past that is made again.
constexpr size_t kMostMeterValues = size_t(1) << 24;

}  // namespace

RgbImage draw_faces(std::vector<PlacedFace>* faces, const Camera& cam, uint64_t scene_seed, Variation variation) {
  return draw_faces(faces, cam, scene_seed, variation, DrawOptions{}, nullptr);
}

RgbImage draw_faces(std::vector<PlacedFace>* faces, const Camera& cam, uint64_t scene_seed, Variation variation,
                    const DrawOptions& options, GreyImage* mask) {
  Look look = make_look(scene_seed, variation);
  const int w = cam.width, h = cam.height;
  // More samples for small faces, so that they stay smooth.
  double smallest = 1e300;
  for (const PlacedFace& f : *faces) smallest = std::min(smallest, f.labels.box_side);
  const int k = smallest < 40.0 ? 3 : 2;
  const double per = 1.0 / (k * k);
  LightRows light(faces, look, options, mask, w, h, k);
  const size_t row = 3 * static_cast<size_t>(w);
  const bool keep = static_cast<size_t>(w) * static_cast<size_t>(h) * 3 <= kMostKeptValues;
  std::vector<double>& rows = scratch().light;
  rows.resize(keep ? row * static_cast<size_t>(h) : row);
  auto row_of = [&](int y) -> const double* {
    if (keep) return rows.data() + static_cast<size_t>(y) * row;
    light.softened(y, rows.data());
    return rows.data();
  };
  Meter meter(*faces, w, h, keep ? 0 : kMostMeterValues);
  for (int y = 0; y < h; ++y) {
    double* out = rows.data() + (keep ? static_cast<size_t>(y) * row : 0);
    light.softened(y, out);
    meter.add_row(y, out);
  }
  light.cover_landmarks();
  // Camera response: exposure and white balance, shot and read noise, a
  // gamma tone curve, 8 bits.
  meter.finish(per, row_of, &look);
  detmath::Rng rng(detmath::mix64(scene_seed ^ 0x51A7E0C3D9B2F468ull ^ (options.frame ? detmath::mix64(options.frame) : 0)));
  RgbImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(row * static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) respond_row(look, per, row_of(y), row, &rng, img.pixels.data() + static_cast<size_t>(y) * row);
  if (options.jpeg_quality > 0) jpeg_like(options.jpeg_quality, &img);
  return img;
}

RgbImage draw_rgb(const Identity& identity, const HeadMesh& head, const RenderParams& render,
                  const FaceLabels& labels) {
  std::vector<PlacedFace> faces{{&identity, &head, labels}};
  return draw_faces(&faces, labels.camera, render.seed, render.variation);
}

GreyImage luma(const RgbImage& rgb) {
  GreyImage g;
  g.width = rgb.width;
  g.height = rgb.height;
  g.pixels.resize(static_cast<size_t>(rgb.width) * rgb.height);
  for (size_t i = 0; i < g.pixels.size(); ++i) {
    const uint8_t* p = rgb.pixels.data() + 3 * i;
    const double y = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    g.pixels[i] = static_cast<uint8_t>(std::min(255.0, detmath::floor(y + 0.5)));
  }
  return g;
}

GreyImage draw_grey(const Identity& identity, const HeadMesh& head, const RenderParams& render,
                    const FaceLabels& labels) {
  return luma(draw_rgb(identity, head, render, labels));
}

}  // namespace facesynth
