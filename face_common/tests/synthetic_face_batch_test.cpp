#include <vector>

#include <gtest/gtest.h>

#include "face_common/renderer/synthetic_face.h"

namespace {

using namespace facesynth;

// Threads share the head cache and nothing else: the bytes and labels of a
// batch do not depend on how many draw it.
TEST(SyntheticFaceBatch, ThreadsShareTheHeadCacheAndChangeNoByte) {
  RenderRequest rq;
  rq.variation = Variation::kMild;
  std::vector<FaceRecord> one, four;
  const std::vector<uint8_t> a = render_batch(30, 32, 7, 9, 32, BatchFormat::kRgb, rq, 1, &one);
  const std::vector<uint8_t> b = render_batch(30, 32, 7, 9, 32, BatchFormat::kRgb, rq, 4, &four);
  ASSERT_EQ(a.size(), 9u * 32 * 32 * 3);
  EXPECT_TRUE(a == b);
  ASSERT_EQ(four.size(), 9u);
  for (size_t i = 0; i < 9; ++i) {
    EXPECT_EQ(four[i].identity.seed, 30 + i / 3);
    EXPECT_EQ(labels_row("x", 0, one[i]), labels_row("x", 0, four[i]));
  }
}

TEST(SyntheticFaceBatch, CacheKeepsAtMostItsCapacity) {
  HeadCache cache(2);
  const Identity a = make_identity(1), b = make_identity(2), c = make_identity(3);
  auto ha = cache.get(a);
  EXPECT_EQ(cache.get(a), ha) << "a cached head is shared";
  cache.get(b);
  cache.get(c);  // a is the oldest and goes
  EXPECT_NE(cache.get(a), ha);
  EXPECT_EQ(cache.get(a)->vertices.size(), ha->vertices.size());
  // The mean head is not identity 0.
  EXPECT_NE(cache.get(mean_identity()), cache.get(make_identity(0)));
}

// A run over many identities holds the heads of those it is drawing: a
// released identity leaves, every haircut of it, while a head a caller
// holds stays whole; a batch releases each identity once its crops are
// drawn.
TEST(SyntheticFaceBatch, FinishedIdentitiesLeaveTheCache) {
  HeadCache cache;
  const Identity a = make_identity(1), b = make_identity(2);
  uint64_t render = 0;
  while (restyle(a, render).hair_style == a.hair_style && restyle(a, render).facial_hair == a.facial_hair) ++render;
  const auto ha = cache.get(a);
  cache.get(restyle(a, render));
  const auto hb = cache.get(b);
  ASSERT_EQ(cache.size(), 3u);
  cache.release(a.seed);
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.get(b), hb);
  EXPECT_FALSE(ha->vertices.empty());
  EXPECT_NE(cache.get(a), ha) << "a released head is built anew";

  const size_t before = shared_heads().size();
  std::vector<FaceRecord> labels;
  render_batch(40, 45, 0, 2, 24, BatchFormat::kGrey, RenderRequest{}, 3, &labels);
  EXPECT_EQ(shared_heads().size(), before);
}

}  // namespace
