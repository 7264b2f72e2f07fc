/*
 * Boosts a two-stage cascade classifier for one view and writes its tables, points and bounds into
 * the model file's bytes, then measures the result on held-out windows. Each learner is chosen by
 * weighted loss, stored as integer weights and added to the running sums of positives, calibration
 * samples and negatives; a bound then cuts the three sets alike. Refills publish the records
 * through the library's view table, check that the library reproduces the sums, and mine new
 * negatives with the model so far. Measurement goes through that same table, so a table must be
 * installed before a model is built and must outlive its use.
 */
#include "libfacedetect/training/cascade_trainer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "libfacedetect/src/classifier.h"
#include "libfacedetect/src/model_format.h"
#include "libfacedetect/src/test_seams.h"
#include "platform/testing/deterministic_math.h"

namespace fdtrain {
namespace {

constexpr int kCells = 22;                       // first-stage cells keep one pixel inside the window
// That is 968 candidates: 484 cells on each of two planes, numbered plane by plane.
constexpr int kStage1Candidates = 2 * kCells * kCells;
constexpr int16_t kUnreadBound = -640;           // the first record of a pair: never read
constexpr int16_t kOpenBound = -32768;           // a bound nothing falls below
constexpr int kRefillEvery = 25;                 // second-stage learners between refills

std::string format(const char* f, ...) __attribute__((format(printf, 1, 2)));
// Text beyond 511 characters is cut off, so long log lines are put together from several calls.
std::string format(const char* f, ...) {
  char text[512];
  va_list args;
  va_start(args, f);
  std::vsnprintf(text, sizeof text, f, args);
  va_end(args);
  return text;
}

// Views are numbered from 1 and their data lie back to back, so view 1 starts at 0 and view 3
// after the sizes of views 1 and 2.
size_t viewOffset(int view) {
  size_t offset = 0;
  for (int v = 0; v < view - 1; ++v) offset += fd::viewDataSize(fd::kViewLayouts[v]);
  return offset;
}

// Samples of one class and their running sums. The windows are kept twice:
// one after another, as the library scores them, and pixel by pixel across
// the samples, so that a learner reads each candidate's pixels in one
// sequential pass.
struct Samples {
  WindowSet windows;
  // One running total per window, in the integer units of the learner tables. Its length is also
  // the stride of columns, so it must match the window count before a column is read or rebuilt.
  std::vector<int32_t> sums;
  std::vector<uint8_t> columns;  // pixel p of sample i at p * count + i
  int count() const { return windows.count(); }
  const uint8_t* column(int pixel) const { return columns.data() + static_cast<size_t>(pixel) * sums.size(); }

  // Needed after windows are added, once sums has its new length: the stride changes with the
  // count, so every old column is out of place.
  void rebuildColumns() {
    const size_t n = sums.size();
    columns.assign(n * kWindowBytes, 0);
    for (size_t i = 0; i < n; ++i) {
      const uint8_t* w = windows.at(static_cast<int>(i));
      for (int p = 0; p < kWindowBytes; ++p) columns[static_cast<size_t>(p) * n + i] = w[p];
    }
  }

  // In place, keeping the order.
  void keepAtLeast(int32_t bound) {
    // Windows, sums and columns are compacted together, since index i must mean the same sample in
    // all three. A sum equal to the bound stays.
    const size_t n = sums.size();
    std::vector<uint8_t> keep(n);
    size_t kept = 0;
    for (size_t i = 0; i < n; ++i) {
      keep[i] = sums[i] >= bound ? 1 : 0;
      if (!keep[i]) continue;
      // Skipping equal positions avoids copying a window onto itself, which memcpy does not allow;
      // otherwise the two are at least one whole window apart.
      if (kept != i) {
        std::memcpy(windows.bytes.data() + kept * kWindowBytes, windows.bytes.data() + i * kWindowBytes,
                    kWindowBytes);
        sums[kept] = sums[i];
      }
      ++kept;
    }
    if (kept == n) return;
    // Every column moves down to its new place; the destinations never
    // overtake the sources.
    size_t out = 0;
    // With four samples of which 0 and 2 stay, pixel 1 of sample 0 moves from index 4 to index 2.
    // The order of pixels, then samples, is what keeps unread bytes from being overwritten.
    for (int p = 0; p < kWindowBytes; ++p) {
      const uint8_t* src = columns.data() + static_cast<size_t>(p) * n;
      for (size_t i = 0; i < n; ++i) {
        if (keep[i]) columns[out++] = src[i];
      }
    }
    // Shrinking sums switches column() to the new stride, so it belongs with the compacted
    // columns.
    sums.resize(kept);
    windows.bytes.resize(kept * kWindowBytes);
    columns.resize(kept * kWindowBytes);
  }
};

// Boosting weights exp(-y F), F the sum in boosting units, each class
// normalised to a total of one half.
std::vector<double> classWeights(const std::vector<int32_t>& sums, int label, double scale) {
  // Positives are passed with label 1 and weigh more the lower their sum; negatives with label -1
  // weigh more the higher theirs. Either way the samples that the model gets wrong dominate the
  // next choice.
  std::vector<double> w(sums.size());
  if (sums.empty()) return w;
  double top = -1e300;
  for (int32_t s : sums) top = std::max(top, -label * s / scale);
  double total = 0;
  for (size_t i = 0; i < sums.size(); ++i) {
    // Subtracting the largest exponent makes the heaviest sample exp(0) = 1, so large sums cannot
    // overflow. The floor of -700 keeps the lightest weights above zero in a double.
    const double e = std::max(-label * sums[i] / scale - top, -700.0);
    w[i] = detmath::exp(e);
    total += w[i];
  }
  // Raw weights 1 and 3 total 4 and become 0.125 and 0.375, which add up to one half.
  for (double& v : w) v /= 2 * total;
  return w;
}

// The table of a learner from its bins' weights, in integer units.
template <int N>
void tableOf(const double (&wp)[N], const double (&wn)[N], double eps, double scale, int8_t (&q)[N]) {
  for (int b = 0; b < N; ++b) {
    // eps keeps the ratio finite when a bin holds one class only, and a bin empty on both sides
    // gets log(1) = 0, so it leaves the sum alone.
    const double h = 0.5 * detLog((wp[b] + eps) / (wn[b] + eps));
    const long v = std::lround(h * scale);
    // Rounding makes the trainer's sums exact integers that the library can reproduce; with a
    // scale of 20, h = 0.55 becomes 11. The clamp fits the value into a signed byte.
    q[b] = static_cast<int8_t>(std::clamp(v, -127L, 127L));
  }
}

// With each class totalling one half, the result runs from 0, when no bin holds both classes, to
// 1, when both spread over the bins alike. Lower is better.
template <int N>
double lossOf(const double (&wp)[N], const double (&wn)[N]) {
  double z = 0;
  for (int b = 0; b < N; ++b) z += std::sqrt(wp[b] * wn[b]);
  return 2 * z;
}

// The samples whose weights make up all but `share` of their class's
// total, in index order.
std::vector<int> heaviest(const std::vector<double>& w, double share) {
  std::vector<int> order(w.size());
  for (size_t i = 0; i < w.size(); ++i) order[i] = static_cast<int>(i);
  if (share <= 0) return order;
  // A stable sort puts equal weights in index order, so ties at the cutoff resolve the same way on
  // every run.
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return w[static_cast<size_t>(a)] > w[static_cast<size_t>(b)]; });
  double total = 0;
  for (double v : w) total += v;
  double sum = 0;
  // Weights 0.2, 0.1, 0.15 and 0.05 with a share of 0.2 give a target of 0.4: samples 0 and 2
  // reach 0.35, sample 1 brings 0.45, and sample 3 is left out.
  size_t keep = 0;
  while (keep < order.size() && sum < (1 - share) * total) sum += w[static_cast<size_t>(order[keep++])];
  order.resize(keep);
  // Back in index order, the passes over a column read memory forwards.
  std::sort(order.begin(), order.end());
  return order;
}

// Points 2i and 2i + 1 form comparison i, which gives bit i of the learner's 4-bit code.
struct Stage2Feature {
  uint8_t points[24];  // plane - 2, x, y of the eight points
  int offsets[8];      // in a stored window
};

// The number and order of draws are part of the result: adding or removing one shifts every later
// candidate taken from the same generator, and the trained model with it.
Stage2Feature randomFeature(detmath::Rng& rng) {
  Stage2Feature f{};
  for (int i = 0; i < 4; ++i) {
    const int plane = static_cast<int>(rng.below(5));
    const int ax = static_cast<int>(rng.below(24)), ay = static_cast<int>(rng.below(24));
    int bx, by;
    // Most comparisons are of neighbours on one plane, where the sign says
    // something about local shape; some span the window.
    if (rng.below(2) == 0) {
      // The second point lies up to 6 pixels away on each axis; the clamp pulls it back to the
      // window's edge.
      bx = std::clamp(ax + static_cast<int>(rng.below(13)) - 6, 0, 23);
      by = std::clamp(ay + static_cast<int>(rng.below(13)) - 6, 0, 23);
    } else {
      bx = static_cast<int>(rng.below(24));
      by = static_cast<int>(rng.below(24));
    }
    // About one pair in five draws its second plane anew, and that draw may return the same plane,
    // so about 16% of the pairs compare two planes.
    const int bplane = rng.below(5) == 0 ? static_cast<int>(rng.below(5)) : plane;
    const int pts[2][3] = {{plane, ax, ay}, {bplane, bx, by}};
    for (int j = 0; j < 2; ++j) {
      for (int c = 0; c < 3; ++c) f.points[3 * (2 * i + j) + c] = static_cast<uint8_t>(pts[j][c]);
    }
  }
  for (int p = 0; p < 8; ++p) {
    // A point stored as (1, 3, 2) is on plane 3 at x 3, y 2: three whole planes, two rows and
    // three pixels into the window. The offset must agree with the stored bytes, because the
    // trainer reads by offset and the record holds the points.
    f.offsets[p] = (f.points[3 * p] + 2) * kPlaneBytes + f.points[3 * p + 2] * fd::kWindowSide + f.points[3 * p + 1];
  }
  return f;
}


// The bound that keeps all but `drop` of the positives (fewer on ties).
int16_t boundKeeping(const std::vector<int32_t>& sums, int drop) {
  // With no sample to go by, the bound stays open instead of rejecting everything.
  if (sums.empty()) return kOpenBound;
  std::vector<int32_t> sorted = sums;
  std::sort(sorted.begin(), sorted.end());
  // Samples strictly below the bound are lost. Sums 1, 3, 3, 5 with a drop of 2 give the bound 3,
  // which loses only the first. A drop as large as the set is held to the last index, so the
  // largest sum still sets the bound.
  const int32_t t = sorted[static_cast<size_t>(std::min<int>(drop, static_cast<int>(sorted.size()) - 1))];
  return static_cast<int16_t>(std::clamp<int32_t>(t, -32768, 32767));
}

// Keeps references to the options, pictures, file and log, and a pointer into the file's bytes, so
// these must outlive the trainer and the file must not be resized while it works. The library is
// also pointed at table_, which goes away with the trainer.
class ViewTrainer {
 public:
  ViewTrainer(const TrainOptions& o, const std::vector<Picture>& negPictures, std::vector<uint8_t>* file,
              std::string* log)
      : o_(o), pictures_(negPictures), file_(*file), log_(*log), printed_(log->size()) {
    layout_ = fd::kViewLayouts[o.view - 1];
    stage2_ = o.stage2 < 0 ? layout_.stage2Count : std::min(o.stage2, layout_.stage2Count);
    // Rounded down to an even number, 7 to 6, because first-stage learners work in pairs and only
    // the second of a pair carries a bound that is read.
    stage1_ = std::min(o.stage1, layout_.stage1Count) & ~1;
    base_ = file_.data() + viewOffset(o.view);
    // The whole view is reset to records that pass everything, so the model can be evaluated
    // before its learners are trained.
    clearRecords();
  }

  // Each stage repeats the same cycle: add a learner, set a bound from the positives, cut every
  // set by it, and refill the negatives. The first refill runs before any learner exists, so that
  // the first one has negatives to learn from.
  void run() {
    PositiveStats ps;
    const int renders = o_.positives > 0 ? o_.positives : (o_.view == 1 ? 5000 : 10000);
    const WindowSet all = makePositives(o_.view, o_.seed, 0, renders, o_.perIdentity, o_.threads, &ps);
    // With a calibration share, every n-th positive sets the bounds instead
    // of teaching the tables, so that a bound sees faces the tables have not
    // fitted; bounds set on unfitted faces sit so low that the model accepts
    // far more background, so by default the bounds keep the training
    // positives themselves.
    for (int i = 0; i < all.count(); ++i) {
      // With calibrationEvery at 5, samples 4, 9, 14 and so on calibrate.
      const bool calibrates = o_.calibrationEvery > 0 && i % o_.calibrationEvery == o_.calibrationEvery - 1;
      (calibrates ? cal_ : pos_).windows.add(all.at(i));
    }
    // The sums come before the columns because rebuildColumns takes its sample count from them.
    pos_.sums.assign(static_cast<size_t>(pos_.count()), 0);
    cal_.sums.assign(static_cast<size_t>(cal_.count()), 0);
    pos_.rebuildColumns();
    cal_.rebuildColumns();
    // The loss budgets are shares of this starting count, not of the shrinking set.
    positivesAtStart_ = bounding().count();
    log_ += format("view %d: positives %d renders, %d kept (%d with more than a quarter of the landmarks covered, "
                   "%d outside, %d failing the contrast test)\n",
                   o_.view, ps.rendered, ps.kept, ps.occluded, ps.outside, ps.lowContrast);
    refill(0, 0, 0);
    int lost1 = 0;
    for (int k = 0; k < stage1_; ++k) {
      // Without negatives there is nothing to separate; the records left over keep their cleared,
      // passing state.
      if (neg_.count() == 0) break;
      addStage1(k);
      if (k % 2 == 1) {
        // The allowance is cumulative: a budget of 0.02 on 1000 positives with 10 learners allows
        // 4 lost after the first pair and 20 after the fifth. Subtracting the actual losses
        // carries over what ties left unspent.
        const int allowed = static_cast<int>(o_.budget[0] * positivesAtStart_ * ((k + 1) / 2) / (stage1_ / 2));
        const int16_t bound = boundKeeping(bounding().sums, std::max(0, allowed - lost1));
        fd::writeThreshold(stage1Record(k) + fd::kStage1Threshold, bound);
        lost1 += cut(bound);
        logLearnerEnd(bound);
        refill(k + 1, 0, k + 1);
      } else {
        log_ += "\n";
      }
    }
    int lost2 = 0;
    int lastRefill = 0;
    int16_t last = kOpenBound;
    for (int k = 0; k < stage2_; ++k) {
      if (neg_.count() == 0) break;
      addStage2(k);
      // Grows with each learner like the first stage's allowance, but the last learner may also
      // spend budget[2], which sets the final bound and so the model's working point.
      const int allowed = static_cast<int>(o_.budget[1] * positivesAtStart_ * (k + 1) / stage2_) +
                          (k + 1 == stage2_ ? static_cast<int>(o_.budget[2] * positivesAtStart_) : 0);
      const int16_t bound = boundKeeping(bounding().sums, std::max(0, allowed - lost2));
      fd::writeThreshold(stage2Record(k) + fd::kStage2Threshold, bound);
      last = bound;
      lost2 += cut(bound);
      logLearnerEnd(bound);
      trained2_ = k + 1;
      // Refilled every few learners, and at once when most negatives are gone.
      // (once the refills come back short, every few learners at most).
      const bool short_ = neg_.count() < o_.negatives / 2 && k + 1 - lastRefill >= 5;
      // Nothing learns after the last learner, so no refill follows it.
      if (k + 1 < stage2_ && ((k + 1) % kRefillEvery == 0 || short_)) {
        // The offset of 1000 gives second-stage rounds mining seeds apart from the first stage's
        // small round numbers.
        refill(stage1_, k + 1, 1000 + k);
        lastRefill = k + 1;
      }
    }
    // Learners not trained (a short run, or no negative left) pass every
    // window and keep the score of the last trained one.
    for (int k = trained2_; k < layout_.stage2Count; ++k) {
      // The cleared weights are zero and leave the sum unchanged, so a window that passed the last
      // trained bound passes it again here.
      fd::writeThreshold(stage2Record(k) + fd::kStage2Threshold, last);
    }
    log_ += format("view %d: %d first-stage and %d second-stage learners trained; %d of %d positives that set the bounds "
                   "kept, %d negatives left\n",
                   o_.view, trained1_, trained2_, bounding().count(), positivesAtStart_, neg_.count());
    flush();
    // Publishes the records written since the last refill.
    install();
  }

  // Builds the table from the file's current bytes and makes the library read it; refill calls
  // this before it checks or mines.
  void install() {
    fd::makeViewTable(file_.data(), table_);
    fd::seam::setViewTable(table_, fd::kViewCount, file_.data());
  }

 private:
  uint8_t* stage1Record(int k) { return base_ + static_cast<size_t>(k) * fd::kStage1RecordSize; }
  uint8_t* stage2Record(int k) {
    // Skips the layout's full count of first-stage records, not just the trained ones, because the
    // positions in the file are fixed.
    return base_ + static_cast<size_t>(layout_.stage1Count) * fd::kStage1RecordSize +
           static_cast<size_t>(k) * fd::kStage2RecordSize;
  }

  // The positives the bounds keep.
  const Samples& bounding() const { return cal_.count() > 0 ? cal_ : pos_; }

  // Zero weights add nothing to a sum and the open bound rejects nothing. Cell (1, 1) is the first
  // one the trainer itself could choose, so the untouched records still name a valid place.
  void clearRecords() {
    for (int k = 0; k < layout_.stage1Count; ++k) {
      uint8_t* r = stage1Record(k);
      std::fill(r, r + fd::kStage1RecordSize, 0);
      r[0] = static_cast<uint8_t>(k % 2);
      r[1] = r[2] = 1;
      fd::writeThreshold(r + fd::kStage1Threshold, k % 2 == 0 ? kUnreadBound : kOpenBound);
    }
    for (int k = 0; k < layout_.stage2Count; ++k) {
      uint8_t* r = stage2Record(k);
      std::fill(r, r + fd::kStage2RecordSize, 0);
      fd::writeThreshold(r + fd::kStage2Threshold, kOpenBound);
    }
  }

  // All three sets must face the same bound, as they would in the library. Only the losses of the
  // set that the bounds are taken from count against the budget.
  int cut(int16_t bound) {
    const int before = bounding().count();
    pos_.keepAtLeast(bound);
    cal_.keepAtLeast(bound);
    neg_.keepAtLeast(bound);
    return before - bounding().count();
  }

  void logLearnerEnd(int16_t bound) {
    log_ += format(" bound %d positives %d + %d negatives %d\n", bound, pos_.count(), cal_.count(), neg_.count());
    flush();
  }

  // Progress on standard error, as the log grows.
  void flush() {
    // Prints just the text added since the last call, which relies on the log only ever being
    // appended to.
    if (log_.size() > printed_) std::fputs(log_.c_str() + printed_, stderr);
    printed_ = log_.size();
  }

  // Tries every cell of both planes as a lookup table from label to weight, keeps the one with the
  // lowest loss, and stores it in record k. The bound is left to run.
  void addStage1(int k) {
    const std::vector<double> wp = classWeights(pos_.sums, 1, o_.scale);
    const std::vector<double> wn = classWeights(neg_.sums, -1, o_.scale);
    std::vector<double> loss(kStage1Candidates);
    // Candidate 509 is 484 + 25: plane 1, cell 25, hence x = 4 and y = 2 once the one-pixel margin
    // is added. The record fields below use the same arithmetic and must stay in step.
    auto offsetOf = [](int c) {
      const int plane = c / (kCells * kCells);
      const int cell = c % (kCells * kCells);
      return plane * kPlaneBytes + (1 + cell / kCells) * fd::kWindowSide + 1 + cell % kCells;
    };
    auto histogram = [&](int c, double (&hp)[fd::kLbpLabelCount], double (&hn)[fd::kLbpLabelCount]) {
      std::fill(hp, hp + fd::kLbpLabelCount, 0.0);
      std::fill(hn, hn + fd::kLbpLabelCount, 0.0);
      const int off = offsetOf(c);
      const uint8_t* pc = pos_.column(off);
      const uint8_t* nc = neg_.column(off);
      // The stored byte is itself the bin index, so labels must be below kLbpLabelCount.
      for (int i = 0; i < pos_.count(); ++i) hp[pc[i]] += wp[static_cast<size_t>(i)];
      for (int i = 0; i < neg_.count(); ++i) hn[nc[i]] += wn[static_cast<size_t>(i)];
    };
    // Each task writes only its own slot of loss, so no lock is needed and the thread count does
    // not affect the choice.
    parallelFor(kStage1Candidates, o_.threads, [&](int c, int) {
      double hp[fd::kLbpLabelCount], hn[fd::kLbpLabelCount];
      histogram(c, hp, hn);
      loss[static_cast<size_t>(c)] = lossOf(hp, hn);
    });
    int best = 0;
    for (int c = 1; c < kStage1Candidates; ++c) {
      // The strict comparison gives a tie to the lowest index.
      if (loss[static_cast<size_t>(c)] < loss[static_cast<size_t>(best)]) best = c;
    }
    double hp[fd::kLbpLabelCount], hn[fd::kLbpLabelCount];
    histogram(best, hp, hn);
    int8_t q[fd::kLbpLabelCount];
    tableOf(hp, hn, 1.0 / (pos_.count() + neg_.count()), o_.scale, q);
    uint8_t* r = stage1Record(k);
    const int plane = best / (kCells * kCells), cell = best % (kCells * kCells);
    r[0] = static_cast<uint8_t>(plane);
    r[1] = static_cast<uint8_t>(1 + cell % kCells);
    r[2] = static_cast<uint8_t>(1 + cell / kCells);
    // Signed weights are stored as their byte pattern: -3 is written as 253.
    for (int b = 0; b < fd::kLbpLabelCount; ++b) r[fd::kStage1Weights + b] = static_cast<uint8_t>(q[b]);
    const int off = offsetOf(best);
    // The rounded table is added, not the real-valued one, so these sums can be compared exactly
    // with the library's. Calibration samples are scored too, though they had no part in the
    // choice.
    for (int i = 0; i < pos_.count(); ++i) pos_.sums[static_cast<size_t>(i)] += q[pos_.column(off)[i]];
    for (int i = 0; i < cal_.count(); ++i) cal_.sums[static_cast<size_t>(i)] += q[cal_.column(off)[i]];
    for (int i = 0; i < neg_.count(); ++i) neg_.sums[static_cast<size_t>(i)] += q[neg_.column(off)[i]];
    trained1_ = k + 1;
    log_ += format("  s1 %d: plane %d (%d, %d) loss %.6f", k, r[0], r[1], r[2], loss[static_cast<size_t>(best)]);
  }

  // A second-stage learner is grown one comparison at a time: each of its
  // four bits is the comparison, among the candidates drawn for it, that
  // lowers the loss of the code so far the most.
  void addStage2(int k) {
    const std::vector<double> wp = classWeights(pos_.sums, 1, o_.scale);
    const std::vector<double> wn = classWeights(neg_.sums, -1, o_.scale);
    // The seed depends on the view and the learner, so a learner's candidates do not depend on how
    // many draws earlier ones made.
    detmath::Rng rng(streamSeed(o_.seed, 0x52, static_cast<uint64_t>(o_.view), static_cast<uint64_t>(k)));
    std::vector<uint8_t> pcode(static_cast<size_t>(pos_.count()), 0), ncode(static_cast<size_t>(neg_.count()), 0);
    // The comparisons are chosen on the samples that carry the weight; the
    // table is fitted on all.
    const std::vector<int> pHeavy = heaviest(wp, o_.trim), nHeavy = heaviest(wn, o_.trim);
    Stage2Feature chosen{};
    double bestLoss = 0;
    for (int bit = 0; bit < 4; ++bit) {
      std::vector<Stage2Feature> candidates;
      for (int c = 0; c < o_.candidates; ++c) candidates.push_back(randomFeature(rng));
      std::vector<double> loss(candidates.size());
      // After this bit the code has 2, 4, 8 or 16 possible values, so only those bins can hold
      // weight.
      const int bins = 2 << bit;
      parallelFor(static_cast<int>(candidates.size()), o_.threads, [&](int c, int) {
        // Only the first comparison of a candidate is used.
        const Stage2Feature& f = candidates[static_cast<size_t>(c)];
        double hp[16] = {}, hn[16] = {};
        const uint8_t* pa = pos_.column(f.offsets[0]);
        const uint8_t* pb = pos_.column(f.offsets[1]);
        for (int i : pHeavy) {
          // The bit is set when the second point is strictly smaller than the first. At bit 2, a
          // sample with code 1 moves to bin 1 | 4 = 5 if it is, and stays in bin 1 otherwise.
          hp[pcode[static_cast<size_t>(i)] | (pb[i] < pa[i] ? 1 << bit : 0)] += wp[static_cast<size_t>(i)];
        }
        const uint8_t* na = neg_.column(f.offsets[0]);
        const uint8_t* nb = neg_.column(f.offsets[1]);
        for (int i : nHeavy) {
          hn[ncode[static_cast<size_t>(i)] | (nb[i] < na[i] ? 1 << bit : 0)] += wn[static_cast<size_t>(i)];
        }
        double z = 0;
        for (int b = 0; b < bins; ++b) z += std::sqrt(hp[b] * hn[b]);
        loss[static_cast<size_t>(c)] = 2 * z;
      });
      size_t best = 0;
      for (size_t c = 1; c < candidates.size(); ++c) {
        if (loss[c] < loss[best]) best = c;
      }
      bestLoss = loss[best];
      const Stage2Feature& f = candidates[best];
      for (int j = 0; j < 2; ++j) {
        // The winner's first pair goes into slot pair bit; for bit 2 that is points 4 and 5, bytes
        // 12 to 17.
        for (int c = 0; c < 3; ++c) chosen.points[3 * (2 * bit + j) + c] = f.points[3 * j + c];
        chosen.offsets[2 * bit + j] = f.offsets[j];
      }
      const uint8_t* pa = pos_.column(f.offsets[0]);
      const uint8_t* pb = pos_.column(f.offsets[1]);
      // Every sample's code is extended, not just the heavy ones, since the final table and the
      // sums need complete codes.
      for (int i = 0; i < pos_.count(); ++i) pcode[static_cast<size_t>(i)] |= pb[i] < pa[i] ? 1 << bit : 0;
      const uint8_t* na = neg_.column(f.offsets[0]);
      const uint8_t* nb = neg_.column(f.offsets[1]);
      for (int i = 0; i < neg_.count(); ++i) ncode[static_cast<size_t>(i)] |= nb[i] < na[i] ? 1 << bit : 0;
    }
    double hp[16] = {}, hn[16] = {};
    for (int i = 0; i < pos_.count(); ++i) hp[pcode[static_cast<size_t>(i)]] += wp[static_cast<size_t>(i)];
    for (int i = 0; i < neg_.count(); ++i) hn[ncode[static_cast<size_t>(i)]] += wn[static_cast<size_t>(i)];
    int8_t q[16];
    // shrink scales the learner's step, while the sums stay in the units that classWeights divides
    // by scale.
    tableOf(hp, hn, 1.0 / (pos_.count() + neg_.count()), o_.scale * o_.shrink, q);
    uint8_t* r = stage2Record(k);
    std::copy(chosen.points, chosen.points + 24, r);
    for (int b = 0; b < 16; ++b) r[fd::kStage2Weights + b] = static_cast<uint8_t>(q[b]);
    for (int i = 0; i < pos_.count(); ++i) pos_.sums[static_cast<size_t>(i)] += q[pcode[static_cast<size_t>(i)]];
    for (int i = 0; i < cal_.count(); ++i) {
      // Calibration samples have no running codes, so theirs are built here from the finished
      // learner. The comparison must match the one used for the other sets, or the bounds would
      // come from wrong sums.
      int code = 0;
      for (int b = 0; b < 4; ++b) {
        code |= cal_.column(chosen.offsets[2 * b + 1])[i] < cal_.column(chosen.offsets[2 * b])[i] ? 1 << b : 0;
      }
      cal_.sums[static_cast<size_t>(i)] += q[code];
    }
    for (int i = 0; i < neg_.count(); ++i) neg_.sums[static_cast<size_t>(i)] += q[ncode[static_cast<size_t>(i)]];
    std::string points;
    for (int p = 0; p < 8; ++p) {
      points += format(" (%d,%d,%d)", chosen.points[3 * p] + 2, chosen.points[3 * p + 1], chosen.points[3 * p + 2]);
    }
    log_ += format("  s2 %d:%s loss %.6f", k, points.c_str(), bestLoss);
    if (o_.trim > 0) log_ += format(" chosen on %zu + %zu", pHeavy.size(), nHeavy.size());
  }

  // The library must see the sums the trainer keeps: every kept window is
  // accepted by the model so far with the same total.
  void verify(int stage1, int stage2, const Samples& s, const char* what) {
    if (s.count() == 0) return;
    // The model is built from the view table, so install must have run since the records last
    // changed.
    LibraryModel m;
    if (!m.build(o_.view)) throw std::runtime_error("cannot build the view model");
    // Stops the evaluation at the learners trained so far, which are the ones the sums contain.
    m.limit(stage1, stage2);
    const fd::FeatureImage planes = windowPlanes(s.windows);
    m.bind(&planes);
    for (int i = 0; i < s.count(); ++i) {
      int32_t sum = 0;
      if (!m.evaluate(s.windows.at(i), &sum) || sum != s.sums[static_cast<size_t>(i)]) {
        throw std::runtime_error(format("view %d: the library scores %s window %d apart from the trainer", o_.view,
                                        what, i));
      }
    }
  }

  // The kept samples are checked before mining, so a disagreement with the library stops the run
  // before new negatives are gathered with that model.
  void refill(int stage1, int stage2, int round) {
    install();
    verify(stage1, stage2, pos_, "positive");
    verify(stage1, stage2, cal_, "calibration");
    verify(stage1, stage2, neg_, "negative");
    // Only the shortfall is mined; the negatives that survived the cuts stay.
    const int wanted = o_.negatives - neg_.count();
    if (wanted <= 0) return;
    Mined m = mineNegatives(pictures_, o_.view, stage1, stage2,
                            streamSeed(o_.seed, 0x4D, static_cast<uint64_t>(o_.view), static_cast<uint64_t>(round)),
                            wanted, o_.perChunk, o_.mineChunks, o_.threads, o_.negativeIou,
                            o_.oversizedNegative, o_.roundFaceShare, o_.mineHardest, o_.roundFaceFrom);
    neg_.windows.append(m.windows);
    // The mined sums are the model's totals so far, appended in window order, so new negatives
    // enter the next learner with proper weights. The columns are rebuilt last because both the
    // count and the stride have changed.
    neg_.sums.insert(neg_.sums.end(), m.sums.begin(), m.sums.end());
    neg_.rebuildColumns();
    log_ += format("  refill after %d + %d: %ld levels, %ld windows scanned, %ld accepted (rate %.3g), %d added "
                   "(%ld round a face), %d negatives\n",
                   stage1, stage2, m.chunks, m.scanned, m.accepted,
                   m.scanned > 0 ? static_cast<double>(m.accepted) / static_cast<double>(m.scanned) : 0.0,
                   m.windows.count(), m.beside, neg_.count());
    flush();
  }

  const TrainOptions& o_;
  const std::vector<Picture>& pictures_;
  std::vector<uint8_t>& file_;
  std::string& log_;
  fd::ViewLayout layout_{};
  // First byte of this view's records inside the caller's file.
  uint8_t* base_ = nullptr;
  // The first two are how many learners are wanted, the last two how many were added before the
  // negatives ran out.
  int stage1_ = 0, stage2_ = 0, trained1_ = 0, trained2_ = 0;
  int positivesAtStart_ = 0;
  size_t printed_ = 0;
  Samples pos_, cal_, neg_;
  fd::ViewModel table_[fd::kViewCount]{};
};

}  // namespace

// Reads the model through the installed view table. Each window is judged twice, by the full
// second stage and by a shortened one.
HeldOut measureView(int view, const WindowSet& positives, const WindowSet& negatives, int) {
  HeldOut h;
  h.positives = positives.count();
  h.negatives = negatives.count();
  LibraryModel m;
  if (!m.build(view)) throw std::runtime_error("cannot build the view model");
  const int full = m.model()->stage2Count;
  // Takes 819/1024 of the learners, rounded down: 100 become 79. trainView repeats this sum for
  // its log line, so the two must change together.
  const int cut = (full * 819) >> 10;
  std::vector<int> scores;
  for (int pass = 0; pass < 2; ++pass) {
    m.limit(m.model()->stage1Count, pass == 0 ? full : cut);
    const fd::FeatureImage pp = windowPlanes(positives);
    // The model evaluates against the bound planes, so these must belong to the set being scored
    // and stay alive through the loop.
    m.bind(&pp);
    for (int i = 0; i < positives.count(); ++i) {
      int32_t sum = 0;
      if (!m.evaluate(positives.at(i), &sum)) continue;
      (pass == 0 ? h.acceptedFull : h.acceptedCut) += 1;
      // Only the full model's scores are kept; rejected positives have none and show up as lost
      // recall.
      if (pass == 0) scores.push_back(m.score(sum));
    }
    const fd::FeatureImage np = windowPlanes(negatives);
    m.bind(&np);
    for (int i = 0; i < negatives.count(); ++i) {
      int32_t sum = 0;
      if (m.evaluate(negatives.at(i), &sum)) (pass == 0 ? h.falseFull : h.falseCut) += 1;
    }
  }
  if (!scores.empty()) {
    std::sort(scores.begin(), scores.end());
    // With an even count this is the upper of the two middle scores: the third of four.
    h.medianScore = scores[scores.size() / 2];
    h.scores = scores;
  }
  return h;
}

void trainView(const TrainOptions& options, const std::vector<Picture>& negatives,
               const std::vector<Picture>& heldOutNegatives, std::vector<uint8_t>* modelFile, std::string* log,
               HeldOut* heldOut) {
  // With measureOnly, the records already in modelFile are measured as they stand.
  if (!options.measureOnly) {
    ViewTrainer trainer(options, negatives, modelFile, log);
    trainer.run();
  }
  // The trainer's view table went with it: the measurements below read
  // this one.
  fd::ViewModel table[fd::kViewCount]{};
  fd::makeViewTable(modelFile->data(), table);
  fd::seam::setViewTable(table, fd::kViewCount, modelFile->data());
  // Held out: identities from the held-out range, other render seeds, other
  // scenes.
  const WindowSet hp = makePositives(options.view, options.seed ^ 0x48454C44ull, 1000000, options.heldOutPositives,
                                     options.perIdentity, options.threads, nullptr);
  // No learner filters these windows, so they measure the cascade from its first record on.
  const Mined hn = mineNegatives(heldOutNegatives, options.view, 0, 0, streamSeed(options.seed, 0x484E),
                                 options.heldOutNegatives, 20, 1000000, options.threads);
  const HeldOut h = measureView(options.view, hp, hn.windows, options.threads);
  const int cut = (fd::kViewLayouts[options.view - 1].stage2Count * 819) >> 10;
  *log += format("view %d held out: recall %.4f false-accept %.6f (%d positive, %d negative windows); "
                 "with %d second-stage learners: recall %.4f false-accept %.6f; median score %d\n",
                 options.view, h.positives ? static_cast<double>(h.acceptedFull) / h.positives : 0.0,
                 h.negatives ? static_cast<double>(h.falseFull) / h.negatives : 0.0, h.positives, h.negatives, cut,
                 h.positives ? static_cast<double>(h.acceptedCut) / h.positives : 0.0,
                 h.negatives ? static_cast<double>(h.falseCut) / h.negatives : 0.0, h.medianScore);
  // The held-out windows above are too few to tell rates of 1e-5 from 1e-6,
  // yet the scan asks every model about hundreds of thousands of windows per
  // frame: count the accepted share over whole held-out picture levels.
  if (options.heldOutLevels > 0) {
    const fd::ViewLayout& layout = fd::kViewLayouts[options.view - 1];
    // The large limits keep the scan from ending early on collected windows, so heldOutLevels sets
    // its extent.
    const Mined full = mineNegatives(heldOutNegatives, options.view, layout.stage1Count, layout.stage2Count,
                                     streamSeed(options.seed, 0x4853), 1 << 30, 1 << 30, options.heldOutLevels,
                                     options.threads);
    // Uses the same seed and level count as the full scan, because its accepted count is divided
    // by that scan's window total.
    const Mined first = mineNegatives(heldOutNegatives, options.view, layout.stage1Count, 0,
                                      streamSeed(options.seed, 0x4853), 1, 0, options.heldOutLevels, options.threads);
    *log += format("view %d held-out scan: %ld windows of %ld levels, first stage accepts %ld (%.3g), whole model "
                   "%ld (%.3g)\n",
                   options.view, full.scanned, full.chunks, first.accepted,
                   full.scanned ? static_cast<double>(first.accepted) / static_cast<double>(full.scanned) : 0.0,
                   full.accepted,
                   full.scanned ? static_cast<double>(full.accepted) / static_cast<double>(full.scanned) : 0.0);
    // Recall and false accepts with the last bound raised, to compare models
    // at the same false-accept rate.
    LibraryModel m;
    if (!m.build(options.view)) throw std::runtime_error("cannot build the view model");
    std::string curve;
    for (int margin : {0, 10, 20, 30, 40, 60, 80, 120}) {
      long positives = 0, negatives = 0;
      // Rejected positives stay in the divisor: with five positives scoring 5, 15, 25, 45 and one
      // rejected, a margin of 20 gives a recall of 2/5.
      for (int s : h.scores) positives += s >= margin ? 1 : 0;
      // The scan keeps raw sums, so they are turned into scores to share one scale with the
      // margins.
      for (int32_t s : full.sums) negatives += m.score(s) >= margin ? 1 : 0;
      curve += format(" %d: %.4f %.3g;", margin, h.positives ? static_cast<double>(positives) / h.positives : 0.0,
                      full.scanned ? static_cast<double>(negatives) / static_cast<double>(full.scanned) : 0.0);
    }
    *log += format("view %d held-out curve (score at least: recall, scan false-accept):%s\n", options.view,
                   curve.c_str());
  }
  if (heldOut != nullptr) *heldOut = h;
  // The table is a local array, so the library must be detached from it before this returns.
  fd::seam::setViewTable(nullptr, 0, nullptr);
}

}  // namespace fdtrain
