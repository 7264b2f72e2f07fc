// The cascade classifier: the eight compiled views expanded into oriented
// view models (upright, mirrored, turned by quarter turns) that point into
// the shared read-only records, bound per level to the feature planes, and
// the scoring of one 24 x 24 window.
#pragma once

#include <cstdint>

#include "libfacedetect/src/feature.h"
#include "libfacedetect/src/memblock.h"
#include "libfacedetect/src/model_format.h"

namespace fd {

constexpr int kMaxModels = 60;

// A compiled view: its angles, record counts and records in the model data.
struct ViewModel {
  int32_t yaw;
  int32_t roll;
  int32_t stage1Count;
  int32_t stage2Count;
  const uint8_t* stage1Records;
  const uint8_t* stage2Records;
};

// The compiled view table and the model data its records lie in.
const ViewModel* getDefaultModels(int* count);
const uint8_t* getModelData();

// Splits a buffer in the packed format into the eight views (records point
// into data).
void makeViewTable(const uint8_t* data, ViewModel out[kViewCount]);

// The models keep 32-bit words on every host: offsets stand where a 32-bit
// build keeps pointers, so each model block is the same size everywhere.
struct Stage1Entry {
  int32_t address;    // sample's offset from plane 0 for a window at (0, 0)
  int32_t weights;    // offset of the record's 59 weights in the model data
  int32_t threshold;  // of the pair this record ends
};
struct Stage2Entry {
  int32_t address[kStage2Points];
  int32_t weights;  // offset of the record's 16 weights in the model data
  int32_t threshold;
};
struct HidModel {
  int32_t yaw;
  int32_t roll;
  int32_t stage1Count;
  int32_t stage2Active;  // second-stage features evaluated now
  int32_t stage2Count;
  int32_t stage1;    // byte offset of the first-stage entries from the model
  int32_t stage2;    // byte offset of the second-stage entries
  int32_t view;      // index in the view table
  int32_t code;      // orientation: bit 0 mirrored, code / 2 quarter turns
  int32_t labelMap;  // number of the label map (the code)
};
static_assert(sizeof(Stage1Entry) == 12 && sizeof(Stage2Entry) == 40 && sizeof(HidModel) == 40,
              "the models keep their 32-bit layout");

inline const Stage1Entry* stage1Of(const HidModel* m) {
  return reinterpret_cast<const Stage1Entry*>(reinterpret_cast<const unsigned char*>(m) + m->stage1);
}
inline const Stage2Entry* stage2Of(const HidModel* m) {
  return reinterpret_cast<const Stage2Entry*>(reinterpret_cast<const unsigned char*>(m) + m->stage2);
}

// The uniform label maps of the eight codes: the label an image pattern has
// in the upright model.
extern const uint8_t kLabelMaps[8][kLbpLabelCount];

// A list of models and the feature planes they are bound to. The
// classifier and the detector's filtered view list share this shape.
struct Classifier {
  int32_t count;
  HidModel* models[kMaxModels];
  const FeatureImage* image;
};

int Classifier_create(Memblock* mb, Classifier** out, int directions, int angleFrontal, int angleHalfProfile,
                      int angleFullProfile);
void Classifier_setImage(Classifier* list, const FeatureImage* image);
// Main-arena bytes a classifier of these directions may take (an upper
// bound: the angle options are not considered).
int Classifier_calcMemSize(int directions);

// First stage of a window whose top-left corner in plane 0 is window.
bool HidModel_screen(const HidModel* m, const uint8_t* window);
// Both stages; on acceptance *sum is the total.
bool HidModel_evaluate(const HidModel* m, const uint8_t* window, int32_t* sum);
// The score of an accepted window's total: how far it cleared the last
// active feature's bound, at most 1000.
int HidModel_score(const HidModel* m, int32_t sum);

}  // namespace fd
