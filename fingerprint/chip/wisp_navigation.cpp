// Wisp chip library: navigation over half frames. The driver prepares each
// half frame against the background, asks how much of it the finger covers
// and where its centre lies, and measures the motion between two half frames
// by matching small gradient templates and clustering their displacements.
#include "fingerprint/chip/wisp_navigation.h"

#include <stdlib.h>

#include <initializer_list>

#include "fingerprint/chip/fp_chip.h"
#include "fingerprint/chip/frame_processing.h"

namespace {

constexpr int kRows = FPWISP_HALF_ROWS;
constexpr int kCols = FPWISP_STRIDE;  // the dummy column included
constexpr int kCovered = 200;
constexpr int kRay = 10;
constexpr int kReachNeeded = 5;
constexpr int kCoveredPixels = kRows * (kCols - 1);
constexpr int16_t kMaxPrepared = 32767;

// The finger around a template position: the samples 6 rows above and below
// and 5 columns left and right.
constexpr int kAround = 99;
constexpr int kValueTolerance = 29;
constexpr double kNoMatch = 9999999.0;
constexpr double kJoinDistance = 26.0;

// The template grid: 5 x 5 points 2 apart around the template position.
constexpr int kGridDy[25] = {-4, -4, -4, -4, -4, -2, -2, -2, -2, -2, 0, 0, 0, 0, 0,
                             2,  2,  2,  2,  2,  4,  4,  4,  4,  4};
constexpr int kGridDx[25] = {-4, -2, 0, 2, 4, -4, -2, 0, 2, 4, -4, -2, 0, 2, 4,
                             -4, -2, 0, 2, 4, -4, -2, 0, 2, 4};

// Up-left, down-left, up-right, down-right, left, right, up, down.
constexpr int kRays[8][2] = {{-1, -1}, {1, -1}, {-1, 1}, {1, 1}, {0, -1}, {0, 1}, {-1, 0}, {1, 0}};

// Static scratch: the row means of the preparation.
int g_raw_mean[kRows];
int g_smooth_mean[kRows];

int at(const int16_t* image, int r, int c) { return image[r * kCols + c]; }

// A step of a ray from (r, c) reaches a covered sample. The first step is
// always looked at (outside the map it finds nothing); further steps only
// while the column stays in 1..48 and the row in 1..23 going up, in 0..23
// going down.
bool ray_reaches(const uint8_t* map, int r, int c, int dr, int dc) {
  for (int k = 1; k <= kRay; ++k) {
    const int y = r + k * dr;
    const int x = c + k * dc;
    const bool column_ok = x >= 1 && x <= kCols - 1;
    const bool row_ok = dr < 0 ? y >= 1 && y <= kRows - 1 : y >= 0 && y <= kRows - 1;
    if (k > 1 && !(column_ok && row_ok)) return false;
    if (y >= 0 && y < kRows && column_ok && map[y * kCols + x] == 255) return true;
  }
  return false;
}

bool finger_around(const int16_t* image, int r, int c) {
  return at(image, r + 6, c) > kAround && at(image, r - 6, c) > kAround && at(image, r, c + 5) > kAround &&
         at(image, r, c - 5) > kAround;
}

double vertical_gradient(const int16_t* image, int r, int c, int k) {
  return at(image, r + kGridDy[k], c + kGridDx[k]) - at(image, r + kGridDy[k] - 1, c + kGridDx[k]);
}

}  // namespace

namespace fpwisp {

int nav_vote(const NavSample* samples, int count) {
  if (count <= 0) return 0;
  int still = 0;
  for (int i = 0; i < count; ++i) still += samples[i].dx >= -1 && samples[i].dx <= 1;
  if (still > count / 2) return kNoColumnMotion;

  double centre_y[kMaxNavClusters];
  double centre_x[kMaxNavClusters];
  int members[kMaxNavClusters];
  int clusters = 1;
  centre_y[0] = samples[0].dy;
  centre_x[0] = samples[0].dx;
  members[0] = 1;
  for (int i = 1; i < count; ++i) {
    const double y = samples[i].dy;
    const double x = samples[i].dx;
    const int existing = clusters;
    bool joined = false;
    for (int k = 0; k < existing; ++k) {
      if ((x - centre_x[k]) * (x - centre_x[k]) + (y - centre_y[k]) * (y - centre_y[k]) < kJoinDistance) {
        const double n = members[k];
        centre_y[k] = (y + centre_y[k] * n) / (n + 1);
        centre_x[k] = (x + centre_x[k] * n) / (n + 1);
        ++members[k];
        joined = true;
      }
    }
    // The table holds kMaxNavClusters; a sample beyond it is left out.
    if (!joined && clusters < kMaxNavClusters) {
      centre_y[clusters] = y;
      centre_x[clusters] = x;
      members[clusters] = 1;
      ++clusters;
    }
  }

  int best = 0;
  for (int k = 1; k < clusters; ++k) {
    if (members[k] > members[best]) best = k;
  }
  if (members[best] == count) return -static_cast<int>(centre_x[0]);
  int second = -1;
  for (int k = 0; k < clusters; ++k) {
    if (k != best && (second < 0 || members[k] > members[second])) second = k;
  }
  if (second >= 0 && members[best] - members[second] < 3 && centre_x[best] * centre_x[second] < 0) return 0;
  return -static_cast<int>(centre_x[best]);
}

}  // namespace fpwisp

void fpwisp_nav_prepare(const uint8_t* half, const uint8_t* background, int16_t* out) {
  for (int r = 0; r < kRows; ++r) {
    int sum = 0;
    for (int c = 0; c < kCols; ++c) {
      const int i = r * kCols + c;
      const int d = fpchip::reciprocal(half[i]) - fpchip::reciprocal(background[i]);
      out[i] = static_cast<int16_t>(d > 0 ? d : 0);
      sum += d;
    }
    g_raw_mean[r] = sum / kCols;
  }
  // Three passes of a 1 2 1 smoothing over the row means keep the slow
  // trend; what the rows differ from it by are stripes of the sensor.
  int previous[kRows];
  for (int r = 0; r < kRows; ++r) g_smooth_mean[r] = g_raw_mean[r];
  for (int pass = 0; pass < 3; ++pass) {
    for (int r = 0; r < kRows; ++r) previous[r] = g_smooth_mean[r];
    g_smooth_mean[0] = (previous[0] + previous[1]) >> 1;
    for (int r = 1; r < kRows - 1; ++r) g_smooth_mean[r] = (previous[r - 1] + 2 * previous[r] + previous[r + 1]) >> 2;
    g_smooth_mean[kRows - 1] = (previous[kRows - 2] + previous[kRows - 1]) >> 1;
  }
  for (int r = 0; r < kRows; ++r) {
    const int stripe = g_raw_mean[r] - g_smooth_mean[r];
    for (int c = 0; c < kCols; ++c) {
      int v = out[r * kCols + c] - stripe;
      if (v < 0) v = 0;
      if (v > kMaxPrepared) v = kMaxPrepared;
      out[r * kCols + c] = static_cast<int16_t>(v);
    }
  }
}

int fpwisp_nav_area(const int16_t* prepared, uint8_t* map) {
  for (int r = 0; r < kRows; ++r) {
    map[r * kCols] = 0;
    for (int c = 1; c < kCols; ++c) map[r * kCols + c] = at(prepared, r, c) > kCovered ? 255 : 0;
  }
  int count = 0;
  for (int r = 0; r < kRows; ++r) {
    for (int c = 1; c < kCols; ++c) {
      uint8_t* m = map + r * kCols + c;
      if (*m == 255) {
        ++count;
        continue;
      }
      int reached = 0;
      for (const auto& ray : kRays) reached += ray_reaches(map, r, c, ray[0], ray[1]);
      if (reached >= kReachNeeded) {
        *m = 255;
        ++count;
      }
    }
  }
  return count * 100 / kCoveredPixels;
}

void fpwisp_nav_centroid(const int16_t* prepared, int* row, int* col) {
  int n = 0;
  int sr = 0;
  int sc = 0;
  for (int r = 2; r <= 21; ++r) {
    for (int c = 2; c <= 46; ++c) {
      if (at(prepared, r, c) > kCovered) {
        ++n;
        sr += r;
        sc += c;
      }
    }
  }
  *row = n > 0 ? sr / n : 0;
  *col = n > 0 ? sc / n : 0;
}

int fpwisp_nav_match(const int16_t* previous, const int16_t* current, int previous_row, int previous_col, int row,
                     int col) {
  (void)previous_row;
  (void)previous_col;
  fpwisp::NavSample samples[fpwisp::kMaxNavSamples];
  int count = 0;
  for (int template_row : {row - 3, row - 1, row + 1}) {
    for (int template_col = col - 6; template_col <= col + 4; template_col += 2) {
      if (template_row < 7 || template_row > 16 || template_col < 6 || template_col > 42) continue;
      if (!finger_around(current, template_row, template_col)) continue;
      double g[25];
      for (int k = 0; k < 25; ++k) g[k] = vertical_gradient(current, template_row, template_col, k);
      const int centre = at(current, template_row, template_col);

      double best = kNoMatch;
      int best_t = 0;
      int best_j = 0;
      for (int t = 7; t <= 16; ++t) {
        for (int j = 6; j <= 42; ++j) {
          if (!finger_around(current, t, j)) continue;
          if (abs(at(previous, t, j) - centre) > kValueTolerance) continue;
          double score = 0.0;
          for (int k = 0; k < 25; ++k) {
            const double d = vertical_gradient(previous, t, j, k) - g[k];
            score += d * d;
          }
          if (score < best) {
            best = score;
            best_t = t;
            best_j = j;
          }
        }
      }
      // A template that matched nowhere says nothing about the motion.
      if (best >= kNoMatch) continue;
      samples[count++] = {best_t - template_row, best_j - template_col};
    }
  }
  return fpwisp::nav_vote(samples, count);
}
