/*
 * Decides whether a processed image shows fingerprint texture, and measures how far two images
 * differ. texture_check runs its steps in a fixed order over three planes of a work buffer: the
 * mask is made and filled, the equalised image is built through it, and the smoothed image made
 * from that feeds both the gradient counts and the coherence. Too little coverage ends the check
 * before equalisation. texture_verdict asks for the coherence through a callback, and only for
 * middling gradient percentages. Nothing is kept between calls.
 */
#include "fingerprint/chip/texture_check.h"

#include <math.h>
#include <stdlib.h>
#include <tee/heap.h>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/service/fp_util.h"

namespace fpchip {

namespace {

constexpr double kPi = 3.141592653;  // the value the bins and weights are defined with
constexpr double kQuarterTurn = 1.5707963265;
constexpr int kRay = 10;
constexpr int kReachNeeded = 5;
constexpr int kBright = 150;
constexpr double kStrongGradient = 180.0;
constexpr int kPairDistance = 4;
constexpr int kBins = 8;

// Up, down, left, right and the four diagonals, as (row, column) steps.
constexpr int kRays[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-1, -1}, {-1, 1}, {1, -1}, {1, 1}};

// Neighbours of the orientation statistics: down, up, right, left,
// down-right, up-right, down-left, up-left.
constexpr int kPairs[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};

// Reads one pixel to either side, so c must lie in 1 .. cols-2; sum3_col has the same need for r.
int sum3_row(const uint8_t* p, int cols, int r, int c) { return p[r * cols + c - 1] + p[r * cols + c] + p[r * cols + c + 1]; }
int sum3_col(const uint8_t* p, int cols, int r, int c) {
  return p[(r - 1) * cols + c] + p[r * cols + c] + p[(r + 1) * cols + c];
}

// Borrowed pointers, packed so that they pass through the untyped context of CoherenceFn. They
// need to live only as long as the call of texture_verdict.
struct CoherenceInput {
  const ImageGeometry* g;
  const uint8_t* smoothed;
  const uint8_t* mask;
};

double coherence_of(const void* context) {
  const CoherenceInput* in = static_cast<const CoherenceInput*>(context);
  return orientation_coherence(*in->g, in->smoothed, in->mask);
}

}  // namespace

void texture_mask(const ImageGeometry& g, const uint8_t* image, uint8_t* mask) {
  for (int i = 0; i < g.pixels(); ++i) mask[i] = image[i] <= kDarkValue ? 0 : 255;
}

int texture_fill(const ImageGeometry& g, uint8_t* mask) {
  int count = 0;
  for (int r = 2; r <= g.rows - 3; ++r) {
    for (int c = 2; c <= g.cols - 3; ++c) {
      uint8_t* m = mask + r * g.cols + c;
      if (*m == 255) {
        ++count;
        continue;
      }
      int reached = 0;
      for (const auto& ray : kRays) {
        for (int step = 1; step <= kRay; ++step) {
          const int y = r + ray[0] * step;
          const int x = c + ray[1] * step;
          if (y < 1 || y > g.rows - 1 || x < 1 || x > g.cols - 1) break;
          if (mask[y * g.cols + x] == 255) {
            ++reached;
            break;
          }
        }
      }
      // Five directions separate a hole from the outside. Beside a straight finger edge only three
      // rays can meet finger, so the pixel stays dark; in an inner corner two sides and three
      // diagonals do, so it is filled.
      if (reached >= kReachNeeded) {
        *m = 255;
        ++count;
      }
    }
  }
  return count;
}

void texture_equalize(const ImageGeometry& g, const uint8_t* image, const uint8_t* mask, uint8_t* out) {
  int histogram[256] = {};
  // Starts at 1, so an empty mask does not divide by zero and the cumulative sum stays below 1,
  // which keeps the table within a byte.
  int n = 1;
  for (int r = 2; r <= g.rows - 3; ++r) {
    for (int c = 2; c <= g.cols - 3; ++c) {
      if (mask[r * g.cols + c]) {
        ++histogram[image[r * g.cols + c]];
        ++n;
      }
    }
  }
  int smoothed[256] = {};
  for (int v = 10; v <= 249; ++v) smoothed[v] = (histogram[v - 1] + histogram[v] + histogram[v + 1]) / 3;
  int table[256];
  float cdf = 0.0f;
  table[0] = static_cast<int>(static_cast<double>(cdf * 255.0f) + 0.5);
  for (int v = 1; v < 256; ++v) {
    cdf = cdf + static_cast<float>(smoothed[v]) / static_cast<float>(n);
    // With 9 masked pixels, all of value 100, n is 10 and bins 99 and 100 hold 3 each after
    // smoothing, so 100 maps to 0.6 * 255 = 153.
    table[v] = static_cast<int>(static_cast<double>(cdf * 255.0f) + 0.5);
  }
  for (int i = 0; i < g.pixels(); ++i) out[i] = mask[i] ? static_cast<uint8_t>(table[image[i]]) : 0;
}

// The two buffers must be distinct, because each result reads neighbours that an in-place pass
// would already have changed.
void texture_smooth(const ImageGeometry& g, const uint8_t* in, uint8_t* out) {
  const int w = g.cols;
  for (int r = 0; r < g.rows; ++r) {
    for (int c = 0; c < w; ++c) {
      const int i = r * w + c;
      if (r == 0 || c == 0 || r == g.rows - 1 || c == w - 1) {
        out[i] = in[i];
        continue;
      }
      const int corners = in[i - w - 1] + in[i - w + 1] + in[i + w - 1] + in[i + w + 1];
      const int sides = in[i - w] + in[i + w] + in[i - 1] + in[i + 1];
      out[i] = static_cast<uint8_t>((corners + 2 * sides + 4 * in[i]) >> 4);
    }
  }
}

GradientCounts texture_gradients(const ImageGeometry& g, const uint8_t* s, const uint8_t* mask) {
  const int w = g.cols;
  // Counting from 1 keeps the percentage in texture_check free of a division by zero.
  GradientCounts counts{1, 0};
  for (int r = 2; r <= g.rows - 3; ++r) {
    for (int c = 2; c <= w - 3; ++c) {
      const int i = r * w + c;
      if (s[i] <= kBright) continue;
      if (!mask[i] || !mask[i - w] || !mask[i + w] || !mask[i - 1] || !mask[i + 1]) continue;
      const int e = abs(sum3_row(s, w, r + 1, c) - sum3_row(s, w, r - 1, c));
      const int f = abs(sum3_col(s, w, r, c + 1) - sum3_col(s, w, r, c - 1));
      const double magnitude = util_sqrt(static_cast<double>(f * f + e * e));
      ++counts.counted;
      // 180 over a sum of three pixels is a mean step of 60 between the two opposite rows or
      // columns.
      if (magnitude > kStrongGradient) ++counts.strong;
    }
  }
  return counts;
}

// The whole part of |x| multiplies where a parabola would use |x| itself. For x = 0 the shifted
// value 1.5708 has whole part 1, so y = 1.5708 * (1.2732 - 0.4053) = 1.363, and as b is 1 the last
// line keeps it.
float parabolic_cos(float x) {
  x = x + 1.5707964f;
  if (x > 3.1415927f) x = x - 6.2831855f;
  const float a = static_cast<float>(static_cast<int>(fabsf(x)));
  const float y = x * -0.40528473f * a + x * 1.2732395f;
  const float b = static_cast<float>(static_cast<int>(fabsf(y)));
  return y + (b * y - y) * 0.23107928f;
}

float orientation_weight(int m) { return parabolic_cos(static_cast<float>(2.0 * m * kPi * 0.125)); }

// The bins are half as wide as their spacing, so there are gaps: 0.1 falls in bin 1, 0.3 in none,
// and a quarter turn in bin 5.
int orientation_bin(double angle) {
  for (int j = 0; j < kBins; ++j) {
    if ((j - 1) * kPi / 8 <= angle && angle < (2 * j - 1) * kPi / 16) return j;
  }
  return -1;
}

double orientation_coherence(const ImageGeometry& g, const uint8_t* p, const uint8_t* mask) {
  const int w = g.cols;
  // Zeroed, so a pixel outside the mask has the angle 0, which lies in bin 1.
  float* theta = static_cast<float*>(teeos::heap_calloc(static_cast<size_t>(g.pixels()), sizeof(float)));
  if (!theta) return -1.0;

  for (int y = 1; y <= g.rows - 2; ++y) {
    for (int x = 1; x <= w - 2; ++x) {
      const int i = y * w + x;
      if (!mask[i]) continue;
      // For gy = 30 and gx = 60 the ratio 0.5 gives 0.464 + 1.571 = 2.034, which is bin 6.
      const int gy = sum3_row(p, w, y + 1, x) - sum3_row(p, w, y - 1, x);
      const int gx = sum3_col(p, w, y, x - 1) - sum3_col(p, w, y, x + 1);
      // A zero gx makes the quotient infinite or undefined, which the
      // arctangent answers with 0.
      const double ratio = gx != 0 ? static_cast<double>(gy) / gx : gy > 0 ? HUGE_VAL : gy < 0 ? -HUGE_VAL : NAN;
      theta[i] = static_cast<float>(sensor_atan(ratio) + kQuarterTurn);
    }
  }

  int table[8][kBins][kBins] = {};
  const int d = kPairDistance;
  // The margin of 6 leaves the neighbours 4 away within 2 .. size-3, where angles have been
  // computed.
  for (int y = 6; y <= g.rows - 7; ++y) {
    for (int x = 6; x <= w - 7; ++x) {
      const int i = y * w + x;
      if (!mask[i] || p[i] <= kDarkValue) continue;
      const int centre = orientation_bin(theta[i]);
      for (int k = 0; k < 8; ++k) {
        const int n = (y + kPairs[k][0] * d) * w + x + kPairs[k][1] * d;
        if (p[n] <= kDarkValue) continue;
        const int other = orientation_bin(theta[n]);
        if (centre >= 0 && other >= 0) ++table[k][centre][other];
      }
    }
  }
  teeos::heap_free(theta);

  double sum = 0.0;
  for (int k = 0; k < 8; ++k) {
    double weighted = 0.0;
    int pairs = 0;
    for (int a = 0; a < kBins; ++a) {
      for (int b = 0; b < kBins; ++b) {
        weighted += table[k][a][b] * static_cast<double>(orientation_weight(a - b));
        pairs += table[k][a][b];
      }
    }
    // A direction that counted nothing has the ratio 0 / 0.
    sum += pairs ? weighted / pairs : NAN;
  }
  return sum * 0.125;
}

// From 20 percent strong gradients on, a coherence of 0.1 is enough, as 40 + 10 = 50; at 15
// percent it has to reach 0.2.
int texture_verdict(double coverage, double strong, CoherenceFn coherence, const void* context) {
  if (strong > 40) return static_cast<int>(coverage);
  if (strong < 15) return kTextureNone;
  const double f = coherence(context);
  // Tested before the pass condition, which would otherwise report a failed allocation as missing
  // texture.
  if (f == -1.0) return kTextureNoMemory;
  // Written as the pass condition so that a coherence that is not a number
  // rejects the image.
  if (!(2 * strong + 100 * f >= 50 && f >= 0.1)) return kTextureNone;
  return static_cast<int>(coverage);
}

int texture_check(const ImageGeometry& g, const uint8_t* image, uint8_t* work) {
  const int n = g.pixels();
  uint8_t* smoothed = work;
  uint8_t* equalised = work + n;
  uint8_t* mask = work + 2 * n;

  texture_mask(g, image, mask);
  const int covered = texture_fill(g, mask);
  // The divisors match the rows and columns that texture_fill visits, so a full mask gives 100. On
  // 100 x 100 pixels that is 96 * 96 = 9216, and 2765 covered pixels are the fewest that reach 30
  // percent.
  const double coverage = covered * 100.0 / (g.rows - 4) / (g.cols - 4);
  if (coverage < kMinCoverage) return kTextureTooLittle;

  texture_equalize(g, image, mask, equalised);
  texture_smooth(g, equalised, smoothed);
  const GradientCounts counts = texture_gradients(g, smoothed, mask);
  const double strong = counts.strong * 100.0 / counts.counted;
  const CoherenceInput input{&g, smoothed, mask};
  return texture_verdict(coverage, strong, coherence_of, &input);
}

// Both sides must exceed 8 pixels, or the divisor is not a valid area. The mean is rounded down,
// so a difference below 1 on average reads as 0.
int image_difference(const ImageGeometry& g, const uint8_t* previous, const uint8_t* current) {
  int sum = 0;
  for (int r = 4; r <= g.rows - 5; ++r) {
    for (int c = 4; c <= g.cols - 5; ++c) sum += abs(current[r * g.cols + c] - previous[r * g.cols + c]);
  }
  return sum / ((g.rows - 8) * (g.cols - 8));
}

}  // namespace fpchip
