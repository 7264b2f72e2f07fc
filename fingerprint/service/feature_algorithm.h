// The fingerprint feature algorithm: keypoint extraction from a processed
// image, matching of the probe against a template's records, and template
// maintenance after enrollment samples and successful matches.
//
// One parameterised core serves every sensor model; each model has its own
// instance (feature_instances.h) with its own work area, current record,
// matching buffers and random draw sequence. Nothing is allocated after
// feature_init: every matrix comes from the instance's work area.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace fp_feature {

// Sizes and limits of one model's instance.
struct FeatureParams {
  const char* name;
  int max_samples;         // rows * cols of the largest image
  size_t work_area_bytes;  // what feature_init obtains for the scale space
  int max_keypoints;       // keypoints and oriented keypoints; points per pair array
  int slots;               // descriptor slots per kind in a record (one fewer are filled)
  int border;              // scan and refinement border
  int min_level_size;      // a level is scanned only with more rows and columns than this
  double ratio;            // nearest-neighbour ratio of pair_features
  int max_records;         // records per template
  int merge_compared;      // latest records that feature_merge compares
  int merge_direct;        // feature_merge appends without comparing while count <= this
  bool wisp_chain;         // own matching chain, update and merge, two image planes per record
};

// Layout of a stored feature_record for N descriptor slots per kind.
struct RecordLayout {
  static constexpr int kPlaneSide = 48;
  static constexpr size_t kPlaneBytes = kPlaneSide * kPlaneSide;

  int slots = 0;
  bool planes = false;

  size_t max_desc() const { return 12; }
  size_t min_desc() const { return 12 + 64 * static_cast<size_t>(slots); }
  size_t max_pos() const { return 16 + 128 * static_cast<size_t>(slots); }
  size_t min_pos() const { return 16 + 144 * static_cast<size_t>(slots); }
  size_t plane1() const { return 16 + 160 * static_cast<size_t>(slots); }
  size_t plane2() const { return plane1() + kPlaneBytes; }
  size_t size() const { return plane1() + (planes ? 2 * kPlaneBytes : 0); }
};

struct Point {
  double x;
  double y;
};

// Maps a source point (x, y) to (a*x - b*y + tx, b*x + a*y + ty).
struct similarity_model {
  double a;
  double b;
  double tx;
  double ty;
};

// Working record of one detected point.
struct keypoint {
  double x;            // column in full-resolution matrix coordinates
  double y;            // row, counted from the image's last row
  double orientation;  // radians
  double scale;        // blur width relative to the octave
  int kind;            // +1 maximum, -1 minimum of the difference of Gaussians
  int row;
  int col;
  int octave;
  int level;
  double level_offset;
};
static_assert(sizeof(keypoint) == 64, "keypoints take 64 bytes of the work area");

// What the last feature_match saw, record by record, for accuracy measurements.
// No driver reads it.
struct MatchTrace {
  static constexpr int kMaxRecords = 35;
  int records = 0;                         // records examined
  std::array<int, kMaxRecords> pairs{};    // pairs left after filtering (m'; Wisp: m)
  std::array<int, kMaxRecords> support{};  // inliers of the best triple (Wisp: consensus size)
};

// Counts of the last feature_extract, for tests and measurements.
struct ExtractTrace {
  int levels_scanned = 0;  // difference levels large enough to be scanned
  int keypoints = 0;       // detected keypoints
  int oriented_max = 0;    // oriented keypoints of kind +1
  int oriented_min = 0;    // oriented keypoints of kind -1
};

int32_t descriptor_distance(const uint8_t* u, const uint8_t* v);
// The plain loop that the vector form must equal.
int32_t descriptor_distance_scalar(const uint8_t* u, const uint8_t* v);

double best_ratio(const int32_t* d, int n, int* best_index);
// Least-squares similarity mapping the sources B onto the targets A over the
// first min(n, 100) pairs; returns the scale before (a, b) is normalised.
double fit_similarity(const Point* a_targets, const Point* b_sources, similarity_model* model, int n);
void similarity_residuals(const similarity_model& model, const Point* a_targets, const Point* b_sources, int n,
                          double* residuals);

// Pairs that fit_similarity uses at most.
constexpr int kFitPairs = 100;

class FeatureAlgorithm {
 public:
  static constexpr uint64_t kInitialSampleState = 123;

  explicit FeatureAlgorithm(const FeatureParams& params);
  ~FeatureAlgorithm();
  FeatureAlgorithm(const FeatureAlgorithm&) = delete;
  FeatureAlgorithm& operator=(const FeatureAlgorithm&) = delete;

  // 0, or -1 when a buffer cannot be obtained (what was obtained is kept for
  // feature_free).
  int feature_init();
  int feature_free();
  bool initialised() const {
    return area_ != nullptr && record_ != nullptr && pair_probe_ != nullptr && pair_tmpl_ != nullptr &&
           dedup_probe_ != nullptr && dedup_tmpl_ != nullptr && dist_ != nullptr;
  }

  // Fills the current record; returns the features stored (0 when none
  // survives). -1 when the instance is not initialised or the image is absent
  // or larger than the model's largest image.
  int feature_extract(const uint8_t* image, int rows, int cols, int stamp, int kind);

  // Template = `records` (record after record) and the record count.
  int feature_match(const uint8_t* records, const int* count);
  int feature_update(uint8_t* records, int* count);
  int feature_merge(uint8_t* records, int* count, int ignored, int threshold);

  const FeatureParams& params() const { return params_; }
  const RecordLayout& layout() const { return layout_; }
  // The probe: the record of the last extraction (record size bytes).
  const uint8_t* current_record() const { return record_; }
  // Lets tests and measurements put a record of their own in the probe's place.
  uint8_t* mutable_current_record() { return record_; }
  const MatchTrace& last_match() const { return trace_; }
  const ExtractTrace& last_extract() const { return extract_trace_; }
  uint64_t sample_state() const { return sample_state_; }
  // Generator steps taken since the instance was made. The state alone cannot
  // tell: its multiplier is even, so after 22 steps it stays at one value.
  uint64_t sample_steps() const { return sample_steps_; }

  // Building blocks, with the instance's ratio and working buffers (after
  // feature_init). Point arrays hold params().max_keypoints points.
  int pair_features(const uint8_t* tmpl, const uint8_t* probe, Point* probe_pts, Point* tmpl_pts);
  int dedup_pairs(const Point* probe_pts, const Point* tmpl_pts, int n, Point* probe_out, Point* tmpl_out);
  int triple_consistent(const Point* probe_pts, const Point* tmpl_pts, int n, int threshold);
  // Three distinct indices below n (n >= 3); always advances the state by
  // three steps. Returns false, with indices 0, when n < 3.
  bool draw_three(int n, int out[3]);

 private:
  struct Matrix {
    int cols = 0;
    int rows = 0;
    double* data = nullptr;
    double& at(int r, int c) { return data[static_cast<size_t>(r) * cols + c]; }
    double at(int r, int c) const { return data[static_cast<size_t>(r) * cols + c]; }
  };
  struct Dedup {
    double key;
    int index;
  };

  Matrix take(size_t offset, int rows, int cols);
  void blur(const Matrix& src, Matrix& dst, double* scratch, double sigma);
  bool refine(const Matrix* dog, int octave, int& level, int& row, int& col, keypoint* out) const;
  static bool edge_ok(const Matrix& d, int row, int col);
  int assign_orientations(const keypoint* keys, int key_count, const Matrix (*maps)[2][2], keypoint* oriented);
  void describe(const keypoint& key, const Matrix (*maps)[2][2], double* values) const;
  int pack(const double* descriptors, const keypoint* oriented, int count);

  int clamp_count(int32_t count) const;
  int record_count(const uint8_t* record, bool maxima) const;
  int record_pairs(const uint8_t* tmpl, const uint8_t* probe, Point* probe_pts, Point* tmpl_pts, bool kind_max);
  uint8_t* record_at(uint8_t* records, int i) const { return records + static_cast<size_t>(i) * layout_.size(); }
  const uint8_t* record_at(const uint8_t* records, int i) const {
    return records + static_cast<size_t>(i) * layout_.size();
  }
  void append(uint8_t* records, int* count);
  uint32_t draw_below(uint32_t m);

  // Core matching, update and merge.
  int core_match(const uint8_t* records, int count);
  int core_update(uint8_t* records, int* count);
  int core_merge(uint8_t* records, int* count, int threshold);
  int count_inliers(const similarity_model& model, const Point* a, const Point* b, int m);
  void fit_listed(const Point* a, const Point* b, int listed, similarity_model* model);

  // The Wisp chain.
  int wisp_match(const uint8_t* records, int count);
  int wisp_update(uint8_t* records, int* count);
  int wisp_merge(uint8_t* records, int* count, int threshold);
  int wisp_pairs(const uint8_t* record, Point* t_out, Point* p_out);
  int wisp_consensus(const Point* t, const Point* p, int m, similarity_model* model);
  int wisp_rotation(const uint8_t* record, const Point* t, const Point* p, int k, const similarity_model& model) const;
  bool wisp_plane2_agrees(const uint8_t* record, const similarity_model& model) const;

  FeatureParams params_;
  RecordLayout layout_;
  size_t plane_ = 0;  // doubles of one plane of the largest image

  double* area_ = nullptr;
  uint8_t* record_ = nullptr;
  Point* pair_probe_ = nullptr;
  Point* pair_tmpl_ = nullptr;
  Point* dedup_probe_ = nullptr;
  Point* dedup_tmpl_ = nullptr;
  int32_t* dist_ = nullptr;

  uint64_t sample_state_ = kInitialSampleState;
  uint64_t sample_steps_ = 0;
  MatchTrace trace_;
  ExtractTrace extract_trace_;
  int last_support_ = 0;  // best triple of the last triple_consistent

  // Fixed working arrays, sized for the largest instance.
  static constexpr int kMaxKeypoints = 400;
  std::array<Dedup, kMaxKeypoints> dedup_a_{};
  std::array<Dedup, kMaxKeypoints> dedup_b_{};
  std::array<int32_t, kMaxKeypoints> column_{};
  std::array<double, kMaxKeypoints> residuals_{};
  std::array<int, kMaxKeypoints> inliers_{};
  std::array<Point, kFitPairs> fit_a_{};
  std::array<Point, kFitPairs> fit_b_{};
  std::array<double, MatchTrace::kMaxRecords> upd_x_{};
  std::array<double, MatchTrace::kMaxRecords> upd_y_{};
  std::array<double, MatchTrace::kMaxRecords> upd_r_{};
};

}  // namespace fp_feature
