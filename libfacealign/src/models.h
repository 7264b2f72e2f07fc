// The trained models: their records, the model file that holds them (one
// parser for the build, the trainer and the tools) and the getters that
// bind the file compiled into the library.
//
// File layout, little-endian, each record's fields in order with every
// pointer replaced by the data it points to: a Mat16_t is rows, cols, Q
// (int32) and rows × cols int16; a SparseMat16_t is rows, cols, Q, the
// values (int16) and the deltas (uint8); a cascade is its stage count
// (int32) and its stages. Order: frontal shape model (mean, mirrored mean,
// basis), half-profile shape model, frontal and half-profile detect
// cascades, frontal and half-profile track cascades, frontal and
// half-profile SVMs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "libfacealign/src/build.h"
#include "libfacealign/src/matrix.h"

namespace FA_NS {

// Mean and mirrored mean: 1 × 2N, Q3, crop coordinates; basis: 2N × E, Q12,
// the eigenvectors as columns.
struct AsmModel {
  Mat16_t mean;
  Mat16_t mirror;
  Mat16_t basis;
};

struct RegressModel {
  int32_t stageCount;
  const SparseMat16_t* stages;
};

using SvmModel = SparseMat16_t;

enum Pose { kFrontal = 0, kHalfProfile = 1 };

// The file's content, owning its arrays.
struct Mat16Data {
  int32_t rows = 0, cols = 0, Q = 0;
  std::vector<int16_t> data;
};
struct SparseData {
  int32_t rows = 0, cols = 0, Q = 0;
  std::vector<int16_t> values;
  std::vector<uint8_t> deltas;
};
struct ModelFile {
  Mat16Data mean[2], mirror[2], basis[2];
  std::vector<SparseData> detect[2], track[2];
  SparseData svm[2];
};

// "" and *out filled for a valid file; otherwise what is wrong, naming the
// first bad field. Refuses any size, count, Q or column other than the
// layout's, and bytes after the last record.
std::string parseModelFile(const uint8_t* data, size_t size, ModelFile* out);
// Every size and count of the layout is fixed, so a valid file has exactly
// this many bytes.
size_t modelFileSize();
std::vector<uint8_t> writeModelFile(const ModelFile& file);
// A valid file that places the mean shape and never moves it: plausible
// means, a unit basis, zero stages and a zero SVM.
ModelFile placeholderModels();
std::vector<uint8_t> placeholderFile();

// The records over a ModelFile's arrays (which must outlive them).
struct BoundModels {
  AsmModel shape[2];
  std::vector<SparseMat16_t> detectStages[2], trackStages[2];
  RegressModel detect[2], track[2];
  SvmModel svm[2];
};
void bindModels(ModelFile* file, BoundModels* out);

// Mirrors a shape given as (x, y) values in Q: x → ((width − 1) << Q) − x,
// then the mirror pairs swap places.
void mirrorShapeValues(int32_t* values, int width, int q);

// The models compiled into the library, bound on first use.
const AsmModel* getFrontalAsmModel();
const AsmModel* getHalfprofileAsmModel();
const RegressModel* getFrontalDetectModel();
const RegressModel* getHalfprofileDetectModel();
const RegressModel* getFrontalTrackModel();
const RegressModel* getHalfprofileTrackModel();
const SvmModel* getFrontalSvmModel();
const SvmModel* getHalfprofileSvmModel();

}  // namespace FA_NS
