// Hand-made models bound to a handle, so that geometry and arithmetic have
// exact expected values: the placeholder's means (every coordinate a whole
// pixel), a unit basis, cascades without stages and a zero SVM unless a test
// sets its own.
#pragma once

#include "libfacealign/src/facealign.h"
#include "libfacealign/src/models.h"

namespace FA_NS {

struct TestModels {
  ModelFile file;
  BoundModels bound;

  TestModels() : file(placeholderModels()) {
    for (int p = 0; p < 2; ++p) {
      file.detect[p].clear();
      file.track[p].clear();
    }
    rebind();
  }
  // After a change to file.
  void rebind() { bindModels(&file, &bound); }

  void bindTo(AlignDetector* d) const {
    d->frontalAsm = &bound.shape[kFrontal];
    d->halfprofileAsm = &bound.shape[kHalfProfile];
    d->frontalDetect = &bound.detect[kFrontal];
    d->halfprofileDetect = &bound.detect[kHalfProfile];
    d->frontalTrack = &bound.track[kFrontal];
    d->halfprofileTrack = &bound.track[kHalfProfile];
    d->frontalSvm = &bound.svm[kFrontal];
    d->halfprofileSvm = &bound.svm[kHalfProfile];
  }
};

}  // namespace FA_NS
