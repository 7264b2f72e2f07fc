// The training renders: a run over many identities releases each one's
// heads when its renders are drawn, so that it holds only those it draws.
#include <gtest/gtest.h>

#include "face_common/renderer/synthetic_face.h"
#include "libfaceverify/training/face_renders.h"

namespace {

TEST(FaceRenders, ReleasedIdentitiesAndTheirSiblingsLeaveTheHeadCache) {
  const size_t before = facesynth::shared_heads().size();
  const fvtrain::RenderRange range = fvtrain::training_range();
  fvtrain::render_face(71, 0, 3, range);
  fvtrain::render_sibling_face(71, 0, 3, range);
  fvtrain::render_face(72, 0, 3, range);
  EXPECT_EQ(facesynth::shared_heads().size(), before + 3);
  fvtrain::release_faces(71);
  EXPECT_EQ(facesynth::shared_heads().size(), before + 1);
  fvtrain::release_faces(72);
  EXPECT_EQ(facesynth::shared_heads().size(), before);
}

}  // namespace
