/*
 * Checks how an image becomes a finished feature record, for four parameter sets. The tests build
 * a FeatureAlgorithm, call feature_init, extract, and read the result back from the instance's own
 * record, which the next extraction overwrites. Images are synthesised from fixed seeds, so
 * counts, bytes and checksums can be compared exactly. The trace of the last extraction tells how
 * many keypoints were found before the record's limits cut them.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fingerprint/service/feature_instances.h"
#include "fingerprint/service/feature_layout.h"
#include "fingerprint/service/feature_numeric.h"
#include "fingerprint/testing/feature_records.h"
#include "fingerprint/testing/ridge_image.h"

namespace {

using namespace fp_feature;
using fp_test::max_count;
using fp_test::min_count;

struct Model {
  const FeatureParams* params;
  int rows;
  int cols;
  size_t record_size;
  // Limit for each of the two lists, maxima and minima, so a record holds up to twice this number
  // of features.
  int stored_per_kind;
};

// The last three sizes follow 160 * stored_per_kind + 176: Brine gives 160 * 79 + 176 = 12816. The
// same sum for Wisp is 9616, and its record is 4608 bytes larger, which equals two planes of 48 x
// 48. A changed list limit therefore changes the record size as well.
const Model kModels[] = {
    {&kWispParams, 48, 48, 14224, 59},
    {&kBrineParams, 64, 64, 12816, 79},
    {&kQuillParams, 88, 88, 24016, 149},
    {&kSorrelParams, 112, 96, 32016, 199},
};

// A copy is needed because a later extraction on the same instance writes into the buffer behind
// current_record().
std::vector<uint8_t> record_copy(const FeatureAlgorithm& alg) {
  return std::vector<uint8_t>(alg.current_record(), alg.current_record() + alg.layout().size());
}

// The stamp takes the first four bytes of a record. It is copied out because a byte pointer need
// not be aligned for an int32_t.
int32_t stamp_of(const uint8_t* record) {
  int32_t stamp;
  std::memcpy(&stamp, record, sizeof stamp);
  return stamp;
}

// A grid of bright dots with a few dark ones: maxima far outnumber minima.
std::vector<uint8_t> dot_image(int rows, int cols, int spacing, int dark_every) {
  std::vector<uint8_t> image(static_cast<size_t>(rows) * cols);
  uint64_t state = 5;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      // Finds the nearest dot by rounding. With a spacing of 4, row 5 gives (5 + 2) / 4 = 1, a
      // centre at row 4 and dy = 1; row 6 already belongs to the dot at row 8 with dy = -2.
      const int gr = (r + spacing / 2) / spacing;
      const int gc = (c + spacing / 2) / spacing;
      const double dy = r - gr * spacing;
      const double dx = c - gc * spacing;
      // With dark_every = 6 this picks one dot in six: even gc where gr is a multiple of 6, and
      // odd gc where gr leaves 3.
      const bool dark = (gr * 7 + gc * 3) % dark_every == 0;
      double v = 100 + (dark ? -80 : 120) * series_exp(-(dy * dy + 0.6 * dx * dx) / 2.0);
      // The unsigned state wraps modulo 2^64, so the noise of -3 to 3 is the same on every run. It
      // is taken from the high bits because the low bits of such a generator repeat quickly.
      state = state * 6364136223846793005ULL + 1;
      v += static_cast<int>((state >> 33) % 7) - 3;
      image[static_cast<size_t>(r) * cols + c] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
  }
  return image;
}

// A flat image with one textured patch centred on image row `row`.
std::vector<uint8_t> patch_image(int rows, int cols, int row) {
  fp_test::RidgePattern pattern;
  pattern.seed = 4;
  const std::vector<uint8_t> ridges = fp_test::ridge_image(pattern, rows, cols);
  std::vector<uint8_t> image(static_cast<size_t>(rows) * cols, 128);
  // Thirteen full-width rows are copied, so row must lie between 6 and rows - 7; other values
  // would index outside both images.
  for (int r = row - 6; r <= row + 6; ++r) {
    for (int c = 0; c < cols; ++c) image[static_cast<size_t>(r) * cols + c] = ridges[static_cast<size_t>(r) * cols + c];
  }
  return image;
}

TEST(FeatureExtract, RecordSizesAndTemplatesFitASlot) {
  for (const Model& m : kModels) {
    FeatureAlgorithm alg(*m.params);
    EXPECT_EQ(alg.layout().size(), m.record_size) << m.params->name;
    // A slot is 512000 bytes with the record count in front, which leaves 511992 for records. Wisp
    // is the tightest: 35 records take 497840 bytes, and a 36th would need 512064.
    EXPECT_LE(static_cast<size_t>(m.params->max_records) * m.record_size, 512000u - 8) << m.params->name;
    // 13.25 planes of the largest image and 64 bytes per keypoint; Brine's
    // larger area holds the same.
    const WorkLayout work(static_cast<size_t>(m.params->max_samples), m.params->max_keypoints);
    if (m.params == &kBrineParams) {
      EXPECT_LE(work.bytes_needed(), m.params->work_area_bytes);
    } else {
      EXPECT_EQ(work.bytes_needed(), m.params->work_area_bytes) << m.params->name;
    }
    ASSERT_EQ(alg.feature_init(), 0) << m.params->name;
  }
}

TEST(FeatureExtract, SameImageGivesByteIdenticalRecordsWithinTheLimits) {
  for (const Model& m : kModels) {
    FeatureAlgorithm alg(*m.params);
    ASSERT_EQ(alg.feature_init(), 0);
    fp_test::RidgePattern pattern;
    pattern.seed = 3;
    const std::vector<uint8_t> image = fp_test::ridge_image(pattern, m.rows, m.cols);
    const int n = alg.feature_extract(image.data(), m.rows, m.cols, 77, 0);
    const std::vector<uint8_t> first = record_copy(alg);
    // The second run goes through the same instance, so anything left in its work area by the
    // first run would show up as a different record.
    EXPECT_EQ(alg.feature_extract(image.data(), m.rows, m.cols, 77, 0), n);
    EXPECT_EQ(record_copy(alg), first) << m.params->name;

    EXPECT_GT(n, 0) << m.params->name;
    EXPECT_EQ(n, max_count(first.data()) + min_count(first.data()));
    EXPECT_EQ(stamp_of(first.data()), 77);
    EXPECT_LE(max_count(first.data()), m.stored_per_kind) << m.params->name;
    EXPECT_LE(min_count(first.data()), m.stored_per_kind) << m.params->name;
    // This rich image fills at least one list to its limit.
    EXPECT_TRUE(max_count(first.data()) == m.stored_per_kind || min_count(first.data()) == m.stored_per_kind)
        << m.params->name << " " << max_count(first.data()) << " " << min_count(first.data());
    // The trace counts keypoints before the two lists are cut to stored_per_kind, so their sum is
    // held against the larger keypoint limit.
    EXPECT_LE(alg.last_extract().oriented_max + alg.last_extract().oriented_min, m.params->max_keypoints);
    // Slots beyond the counts stay zero.
    const RecordLayout& layout = alg.layout();
    // Descriptors take 64 bytes each. The unused part of the maxima list runs from the end of the
    // last stored one to the start of the minima descriptors.
    for (size_t b = layout.max_desc() + 64 * static_cast<size_t>(max_count(first.data())); b < layout.min_desc(); ++b) {
      ASSERT_EQ(first[b], 0) << m.params->name << " byte " << b;
    }
    if (layout.planes) {
      for (size_t b = layout.plane1(); b < layout.size(); ++b) ASSERT_EQ(first[b], 0) << "plane byte " << b;
    }
  }
}

TEST(FeatureExtract, FullListOfOneKindLetsTheOtherKindFill) {
  FeatureAlgorithm alg(kSorrelParams);
  ASSERT_EQ(alg.feature_init(), 0);
  const std::vector<uint8_t> image = dot_image(112, 96, 4, 6);
  const int n = alg.feature_extract(image.data(), 112, 96, 0, 0);
  const ExtractTrace& trace = alg.last_extract();
  // These three conditions make the case meaningful: more maxima than the list holds, and fewer
  // minima than would fill theirs. Otherwise the counts below could not tell separate limits from
  // a shared one.
  ASSERT_GT(trace.oriented_max, 199);
  ASSERT_GT(trace.oriented_min, 0);
  ASSERT_LT(trace.oriented_min, 199);
  EXPECT_EQ(max_count(alg.current_record()), 199);
  EXPECT_EQ(min_count(alg.current_record()), trace.oriented_min);
  EXPECT_EQ(n, 199 + trace.oriented_min);
}

TEST(FeatureExtract, KindSelectsTheExtrema) {
  struct Case {
    const FeatureParams* params;
    int rows, cols, kind;
    bool maxima, minima;
  };
  // Kind 1 keeps maxima only and -1 minima only; the other tests pass 0 to get both. The ridge
  // image has to yield both kinds, or an empty list would prove nothing.
  const Case cases[] = {
      {&kSorrelParams, 112, 96, 1, true, false},
      {&kSorrelParams, 112, 96, -1, false, true},
      {&kQuillParams, 88, 88, 1, true, false},
      {&kQuillParams, 88, 88, -1, false, true},
  };
  fp_test::RidgePattern pattern;
  pattern.seed = 3;
  for (const Case& c : cases) {
    FeatureAlgorithm alg(*c.params);
    ASSERT_EQ(alg.feature_init(), 0);
    const std::vector<uint8_t> image = fp_test::ridge_image(pattern, c.rows, c.cols);
    const int n = alg.feature_extract(image.data(), c.rows, c.cols, 0, c.kind);
    EXPECT_EQ(max_count(alg.current_record()) > 0, c.maxima) << c.params->name << " kind " << c.kind;
    EXPECT_EQ(min_count(alg.current_record()) > 0, c.minima) << c.params->name << " kind " << c.kind;
    EXPECT_EQ(n, max_count(alg.current_record()) + min_count(alg.current_record()));
  }
}

TEST(FeatureExtract, SmallImagesAndTheSmallestScannedLevel) {
  struct Case {
    const FeatureParams* params;
    int rows;
    int cols;
    int levels_scanned;
  };
  // The shorter side decides. Sorrel scans nothing at 12, two levels from 13 and four from 26,
  // which is twice 13; Wisp has the same steps at 9 and 18. The rows just below each step, such as
  // 25, pin the exact limit.
  const Case cases[] = {
      {&kBrineParams, 12, 64, 0},  {&kQuillParams, 12, 88, 0},  {&kSorrelParams, 12, 96, 0},
      {&kSorrelParams, 96, 12, 0}, {&kSorrelParams, 13, 96, 2}, {&kSorrelParams, 25, 96, 2},
      {&kSorrelParams, 26, 96, 4}, {&kBrineParams, 9, 64, 0},   {&kBrineParams, 10, 64, 0},
      {&kBrineParams, 11, 64, 0},  {&kWispParams, 9, 48, 2},    {&kWispParams, 10, 48, 2},
      {&kWispParams, 11, 48, 2},   {&kWispParams, 12, 48, 2},   {&kWispParams, 8, 48, 0},
      {&kWispParams, 18, 48, 4},
  };
  fp_test::RidgePattern pattern;
  pattern.seed = 3;
  for (const Case& c : cases) {
    FeatureAlgorithm alg(*c.params);
    ASSERT_EQ(alg.feature_init(), 0);
    const std::vector<uint8_t> image = fp_test::ridge_image(pattern, c.rows, c.cols);
    const int n = alg.feature_extract(image.data(), c.rows, c.cols, 5, 0);
    EXPECT_EQ(alg.last_extract().levels_scanned, c.levels_scanned) << c.params->name << " " << c.rows << "x" << c.cols;
    if (c.levels_scanned == 0) {
      EXPECT_EQ(n, 0) << c.params->name << " " << c.rows << "x" << c.cols;
      // An image too small to scan is still a valid extraction: it returns 0 rather than -1, and
      // the record gets the new stamp.
      EXPECT_EQ(stamp_of(alg.current_record()), 5);
    }
  }
  // On a few rows Wisp still finds features where Brine cannot look.
  FeatureAlgorithm wisp(kWispParams);
  ASSERT_EQ(wisp.feature_init(), 0);
  const std::vector<uint8_t> image = fp_test::ridge_image(pattern, 12, 48);
  EXPECT_GT(wisp.feature_extract(image.data(), 12, 48, 0, 0), 0);
}

TEST(FeatureExtract, FlatImageGivesAnEmptyRecord) {
  for (const Model& m : kModels) {
    FeatureAlgorithm alg(*m.params);
    ASSERT_EQ(alg.feature_init(), 0);
    fp_test::RidgePattern pattern;
    const std::vector<uint8_t> textured = fp_test::ridge_image(pattern, m.rows, m.cols);
    // Fills the record first, so that the flat images below must clear old counts, descriptors and
    // planes instead of finding them zero already.
    ASSERT_GT(alg.feature_extract(textured.data(), m.rows, m.cols, 1, 0), 0);
    for (uint8_t level : {0, 128, 255}) {
      const std::vector<uint8_t> flat(static_cast<size_t>(m.rows) * m.cols, level);
      EXPECT_EQ(alg.feature_extract(flat.data(), m.rows, m.cols, 42, 0), 0);
      std::vector<uint8_t> expected(alg.layout().size(), 0);
      const int32_t stamp = 42;
      std::memcpy(expected.data(), &stamp, sizeof stamp);
      EXPECT_EQ(record_copy(alg), expected) << m.params->name << " level " << int(level);
    }
  }
}

TEST(FeatureExtract, ImageIsReadLastRowFirst) {
  FeatureAlgorithm alg(kSorrelParams);
  ASSERT_EQ(alg.feature_init(), 0);
  struct Case {
    int patch_row;
    bool large_y;
  };
  // Image row r ends up near y = 111 - r. The patch around row 12 covers rows 6 to 18 and lands
  // near y = 93 to 105, while the one around row 99 lands near 6 to 18. The limits of 80 and 32
  // leave room for features at the patch edges.
  for (const Case c : {Case{12, true}, Case{99, false}}) {
    const std::vector<uint8_t> image = patch_image(112, 96, c.patch_row);
    ASSERT_GT(alg.feature_extract(image.data(), 112, 96, 0, 1), 0);
    for (int i = 0; i < max_count(alg.current_record()); ++i) {
      const Point p = fp_test::max_position(alg.layout(), alg.current_record(), i);
      if (c.large_y) {
        EXPECT_GT(p.y, 80.0) << "patch near image row " << c.patch_row;
      } else {
        EXPECT_LT(p.y, 32.0) << "patch near image row " << c.patch_row;
      }
    }
  }
}

TEST(FeatureExtract, RefusesWhatItCannotHold) {
  FeatureAlgorithm uninitialised(kBrineParams);
  std::vector<uint8_t> image(64 * 64, 7);
  EXPECT_EQ(uninitialised.feature_extract(image.data(), 64, 64, 0, 0), -1);

  FeatureAlgorithm alg(kBrineParams);
  ASSERT_EQ(alg.feature_init(), 0);
  std::vector<uint8_t> large(65 * 64, 7);
  // 65 x 64 is one row more than Brine's 4096 samples. The product of 1 << 16 by itself is 2^32,
  // which does not fit 32 bits and could wrap to 0, so the size check must not rely on a 32-bit
  // product. Refusal has to come before the image is read, since the buffer is far smaller than
  // that.
  const struct {
    const uint8_t* image;
    int rows, cols;
  } cases[] = {{large.data(), 65, 64}, {large.data(), 64, 65}, {nullptr, 64, 64},
               {image.data(), 0, 64},  {image.data(), 64, -1}, {large.data(), 1 << 16, 1 << 16}};
  for (const auto& c : cases) {
    EXPECT_EQ(alg.feature_extract(c.image, c.rows, c.cols, 9, 0), -1) << c.rows << "x" << c.cols;
    EXPECT_EQ(max_count(alg.current_record()) + min_count(alg.current_record()), 0);
  }
  // A Sorrel crop may be taller or wider than 112 x 96 while its samples fit.
  FeatureAlgorithm sorrel(kSorrelParams);
  ASSERT_EQ(sorrel.feature_init(), 0);
  fp_test::RidgePattern pattern;
  // 96 x 112 has the same 10752 samples as 112 x 96, though its width exceeds the usual 96.
  const std::vector<uint8_t> wide = fp_test::ridge_image(pattern, 96, 112);
  EXPECT_GT(sorrel.feature_extract(wide.data(), 96, 112, 0, 0), 0);
}

// Records of fixed images, pinned as checksums: any change of a bit in the
// extraction (a reordered sum, a contracted multiply-add, another rounding)
// shows here on every build.
uint64_t fnv1a(const uint8_t* data, size_t size) {
  // Each byte is mixed in before the multiplication, so the order of bytes matters as well as
  // their values. The pinned checksums hold only for this start value and multiplier; changing
  // either means taking new checksums for each model.
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < size; ++i) {
    h ^= data[i];
    h *= 1099511628211ULL;
  }
  return h;
}

TEST(FeatureExtract, RecordsAreTheSameOnEveryBuild) {
  // In the order of kModels, since both are read with the same index.
  const uint64_t expected[] = {0xfc79c6ae8fe5425aULL, 0x03187ad564156a1cULL, 0x4d9efa75abe6d77eULL,
                               0x92ce5c3575812e23ULL};
  for (size_t i = 0; i < 4; ++i) {
    const Model& m = kModels[i];
    FeatureAlgorithm alg(*m.params);
    ASSERT_EQ(alg.feature_init(), 0);
    fp_test::RidgePattern pattern;
    pattern.seed = 9;
    fp_test::Placement placement;
    // A shift of half a pixel and a rotation place the pattern between pixel centres, so the image
    // is not a plain copy of the unmoved one.
    placement.dx = 1.5;
    placement.degrees = 7.0;
    const std::vector<uint8_t> image = fp_test::ridge_image(pattern, m.rows, m.cols, placement);
    alg.feature_extract(image.data(), m.rows, m.cols, 3, 0);
    // The checksum covers the whole record, stamp included, so the 3 passed above is part of the
    // expected value. On a mismatch the message prints the new checksum in hex.
    EXPECT_EQ(fnv1a(alg.current_record(), alg.layout().size()), expected[i])
        << m.params->name << " 0x" << std::hex << fnv1a(alg.current_record(), alg.layout().size());
  }
}

}  // namespace
