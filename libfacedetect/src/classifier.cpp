/*
 * Builds a HidModel per chosen view and orientation from the model bytes and runs it over image
 * windows. Classifier_create picks the views and allocates the models from the Memblock,
 * Classifier_setImage then fills in the sample addresses for the image's planes, and after that
 * HidModel_screen, HidModel_evaluate and HidModel_score can judge windows. Models hold offsets
 * instead of pointers: weights count from g_data, samples from the window's corner in plane 0. A
 * model is therefore valid only with the data it was made from.
 */
#include "libfacedetect/src/classifier.h"

#include <array>

#include "libfacedetect/src/report.h"

extern "C" const uint8_t fd_compiled_model_data[];

namespace fd {
namespace {

constexpr const char* kModule = "libfacedetect/src/classifier";
// These numbers go to report() as the place of a failure; they are constants and do not follow the
// calls when code moves.
constexpr int kLineModelAlloc = 78;
constexpr int kLineModelCreateFrom = 137;
constexpr int kLineAddOnDir = 220;
constexpr int kLineClassifierRecord = 260;
constexpr int kLineClassifierModels = 289;

// Where a sample (x, y) of the upright model is read in the window, and
// which model bit an image neighbour bit becomes, per orientation code.
struct Orientation {
  int colX, colY, colC;  // column = colX * x + colY * y + colC
  int rowX, rowY, rowC;  // row likewise
  int bitSign, bitShift;  // model bit = (bitSign * i + bitShift) mod 8
};
constexpr int kLast = kWindowSide - 1;
// Code 2 reads the sample (5, 3) at column 23 - 3 = 20, row 5, and turns image bit 0 into model
// bit 6: a quarter turn moves the ring of 8 neighbours by two places.
constexpr Orientation kOrientations[8] = {
    {1, 0, 0, 0, 1, 0, 1, 0},           // 0: x, y
    {-1, 0, kLast, 0, 1, 0, -1, 2},     // 1: 23 - x, y
    {0, -1, kLast, 1, 0, 0, 1, 6},      // 2: 23 - y, x
    {0, -1, kLast, -1, 0, kLast, -1, 4},  // 3: 23 - y, 23 - x
    {-1, 0, kLast, 0, -1, kLast, 1, 4},   // 4: 23 - x, 23 - y
    {1, 0, 0, 0, -1, kLast, -1, 6},     // 5: x, 23 - y
    {0, 1, 0, -1, 0, kLast, 1, 2},      // 6: y, 23 - x
    {0, 1, 0, 1, 0, 0, -1, 0},          // 7: y, x
};

constexpr std::array<std::array<uint8_t, kLbpLabelCount>, 8> buildLabelMaps() {
  std::array<std::array<uint8_t, kLbpLabelCount>, 8> maps{};
  for (int c = 0; c < 8; ++c) {
    const Orientation& o = kOrientations[c];
    for (int p = 0; p < 256; ++p) {
      int q = 0;
      for (int i = 0; i < 8; ++i) {
        // The remainder keeps its sign in C++, hence the added 8: code 3 with i = 7 gives -7 + 4 =
        // -3, which becomes 5. A negative shift count would be undefined.
        if ((p >> i) & 1) q |= 1 << (((o.bitSign * i + o.bitShift) % 8 + 8) % 8);
      }
      // The non-uniform patterns share one label and write the same cell. They agree on its value,
      // because turning or mirroring the ring keeps its number of 0/1 changes.
      maps[c][uniformLbpLabelOf(p)] = uniformLbpLabelOf(q);
    }
  }
  return maps;
}
constexpr auto kMaps = buildLabelMaps();

struct CompiledViews {
  ViewModel views[kViewCount];
};
CompiledViews makeCompiledViews() {
  CompiledViews c;
  makeViewTable(fd_compiled_model_data, c.views);
  return c;
}
// Made when the library is loaded and only read afterwards, so detectors
// created on several threads share it without a lock.
const CompiledViews kCompiledViews = makeCompiledViews();

// The table in use: the compiled one unless a test has put its own.
const ViewModel* g_views = kCompiledViews.views;
// g_views, g_viewCount and g_data must change together: the views' record pointers and the models'
// weight offsets both refer to g_data.
int g_viewCount = kViewCount;
const uint8_t* g_data = fd_compiled_model_data;

const ViewModel* views(int* count) {
  *count = g_viewCount;
  return g_views;
}

// 12 and 40 bytes per entry plus 40 fixed ones, rounded up to a multiple of 16: two first-stage
// entries and one second-stage entry give 24 + 40 + 55 = 119, masked to 112.
int modelBytes(int stage1Count, int stage2Count) {
  return (12 * stage1Count + 40 * stage2Count + 55) & ~15;
}

int HidModel_alloc(Memblock* mb, HidModel** out, int stage1Count, int stage2Count) {
  void* block = nullptr;
  const int rc = mbMalloc(mb, &block, static_cast<int>(sizeof(HidModel)) + 12 * stage1Count + 40 * stage2Count, 0);
  if (rc != FACE_OK) return report(rc, "HidModel_alloc", kInnerFailed, kModule, kLineModelAlloc);
  *out = static_cast<HidModel*>(block);
  return FACE_OK;
}

int HidModel_createFrom(Memblock* mb, HidModel** out, int viewIndex, int code) {
  int count = 0;
  const ViewModel& v = views(&count)[viewIndex];
  HidModel* m = nullptr;
  const int rc = HidModel_alloc(mb, &m, v.stage1Count, v.stage2Count);
  if (rc != FACE_OK) return report(rc, "HidModel_createFrom", kInnerFailed, kModule, kLineModelCreateFrom);
  const bool mirrored = (code & 1) != 0;
  m->yaw = mirrored ? -v.yaw : v.yaw;
  // Every two codes add a quarter turn: roll 30 with code 5 gives -30 + 180 = 150; with code 6 it
  // gives 30 + 270 = 300, which the next line brings to -60.
  m->roll = (mirrored ? -v.roll : v.roll) + 90 * (code / 2);
  if (m->roll > 180) m->roll -= 360;
  m->stage1Count = v.stage1Count;
  // HidModel_evaluate stops at stage2Active while Classifier_setImage places all stage2Count
  // entries, so lowering stage2Active needs no new placement.
  m->stage2Active = v.stage2Count;
  m->stage2Count = v.stage2Count;
  m->stage1 = static_cast<int32_t>(sizeof(HidModel));
  m->stage2 = m->stage1 + 12 * v.stage1Count;
  m->view = viewIndex;
  m->code = code;
  m->labelMap = code;
  auto* s1 = const_cast<Stage1Entry*>(stage1Of(m));
  for (int k = 0; k < v.stage1Count; ++k) {
    const uint8_t* rec = v.stage1Records + k * kStage1RecordSize;
    // Stays 0 until Classifier_setImage; evaluated before that, every sample would be the window's
    // first pixel.
    s1[k].address = 0;
    s1[k].weights = static_cast<int32_t>(rec + kStage1Weights - g_data);
    s1[k].threshold = readThreshold(rec + kStage1Threshold);
  }
  auto* s2 = const_cast<Stage2Entry*>(stage2Of(m));
  for (int k = 0; k < v.stage2Count; ++k) {
    const uint8_t* rec = v.stage2Records + k * kStage2RecordSize;
    for (int& a : s2[k].address) a = 0;
    s2[k].weights = static_cast<int32_t>(rec + kStage2Weights - g_data);
    s2[k].threshold = readThreshold(rec + kStage2Threshold);
  }
  *out = m;
  return FACE_OK;
}

// The models of one view for the requested directions: per direction bit
// 1, 2, 4, 8 the code 0, 2, 4, 6, each followed by its mirror image, which
// the frontal upright view does not need (it is its own mirror image).
int Classifier_addHidModelOnDir(Memblock* mb, Classifier* c, int viewIndex, int directions) {
  int count = 0;
  const ViewModel& v = views(&count)[viewIndex];
  const bool selfMirror = v.yaw == 0 && v.roll == 0;
  for (int q = 0; q < 4; ++q) {
    if ((directions & (1 << q)) == 0) continue;
    for (int mirror = 0; mirror < (selfMirror ? 1 : 2); ++mirror) {
      // A full list ends the adding with FACE_OK, so the views left out are those tried last, the
      // profile ones before the frontal.
      if (c->count >= kMaxModels) return FACE_OK;
      HidModel* m = nullptr;
      const int rc = HidModel_createFrom(mb, &m, viewIndex, 2 * q + mirror);
      if (rc != FACE_OK) return report(rc, "Classifier_addHidModelOnDir", kInnerFailed, kModule, kLineAddOnDir);
      c->models[c->count++] = m;
    }
  }
  return FACE_OK;
}

int8_t weightAt(int32_t offset, int index) { return static_cast<int8_t>(g_data[offset + index]); }

}  // namespace

const uint8_t kLabelMaps[8][kLbpLabelCount] = {
#define FD_MAP(c) \
  {kMaps[c][0],  kMaps[c][1],  kMaps[c][2],  kMaps[c][3],  kMaps[c][4],  kMaps[c][5],  kMaps[c][6],  kMaps[c][7],  \
   kMaps[c][8],  kMaps[c][9],  kMaps[c][10], kMaps[c][11], kMaps[c][12], kMaps[c][13], kMaps[c][14], kMaps[c][15], \
   kMaps[c][16], kMaps[c][17], kMaps[c][18], kMaps[c][19], kMaps[c][20], kMaps[c][21], kMaps[c][22], kMaps[c][23], \
   kMaps[c][24], kMaps[c][25], kMaps[c][26], kMaps[c][27], kMaps[c][28], kMaps[c][29], kMaps[c][30], kMaps[c][31], \
   kMaps[c][32], kMaps[c][33], kMaps[c][34], kMaps[c][35], kMaps[c][36], kMaps[c][37], kMaps[c][38], kMaps[c][39], \
   kMaps[c][40], kMaps[c][41], kMaps[c][42], kMaps[c][43], kMaps[c][44], kMaps[c][45], kMaps[c][46], kMaps[c][47], \
   kMaps[c][48], kMaps[c][49], kMaps[c][50], kMaps[c][51], kMaps[c][52], kMaps[c][53], kMaps[c][54], kMaps[c][55], \
   kMaps[c][56], kMaps[c][57], kMaps[c][58]}
    FD_MAP(0), FD_MAP(1), FD_MAP(2), FD_MAP(3), FD_MAP(4), FD_MAP(5), FD_MAP(6), FD_MAP(7),
#undef FD_MAP
};

// Copies no records: the views point into data, which must outlive the table.
void makeViewTable(const uint8_t* data, ViewModel out[kViewCount]) {
  const uint8_t* p = data;
  for (int i = 0; i < kViewCount; ++i) {
    const ViewLayout& s = kViewLayouts[i];
    out[i] = ViewModel{s.yaw, s.roll, s.stage1Count, s.stage2Count, p,
                       p + static_cast<size_t>(s.stage1Count) * kStage1RecordSize};
    p += viewDataSize(s);
  }
}

const ViewModel* getDefaultModels(int* count) { return views(count); }

const uint8_t* getModelData() { return g_data; }

int Classifier_create(Memblock* mb, Classifier** out, int directions, int angleFrontal, int angleHalfProfile,
                      int angleFullProfile) {
  *out = nullptr;
  void* block = nullptr;
  int rc = mbMalloc(mb, &block, static_cast<int>(sizeof(Classifier)), 1);
  if (rc != FACE_OK) return report(rc, "Classifier_create", kInnerFailed, kModule, kLineClassifierRecord);
  auto* c = static_cast<Classifier*>(block);
  c->count = 0;
  int count = 0;
  const ViewModel* table = views(&count);
  const struct {
    int yaw;
    int option;
  } classes[] = {{0, angleFrontal}, {45, angleHalfProfile}, {90, angleFullProfile}};
  for (const auto& cls : classes) {
    if (cls.option == 0) continue;
    for (int i = 0; i < count; ++i) {
      const ViewModel& v = table[i];
      if ((v.yaw < 0 ? -v.yaw : v.yaw) != cls.yaw) continue;
      // Option 1 keeps the views without roll; any other nonzero value takes the tilted ones too.
      if (cls.option == 1 && v.roll != 0) continue;
      rc = Classifier_addHidModelOnDir(mb, c, i, directions);
      if (rc != FACE_OK) return report(rc, "Classifier_create", kInnerFailed, kModule, kLineClassifierModels);
    }
  }
  *out = c;
  return FACE_OK;
}

void Classifier_setImage(Classifier* list, const FeatureImage* image) {
  list->image = image;
  // Locals, so that the stores into the entries cannot make the compiler
  // read the planes and the step again for every sample.
  const int32_t step = image->images[0].step;
  int32_t planeOffset[7];
  for (int k = 0; k < 7; ++k) planeOffset[k] = static_cast<int32_t>(image->images[k].data - image->images[0].data);
  const uint8_t* data = g_data;
  for (int i = 0; i < list->count; ++i) {
    HidModel* m = list->models[i];
    const Orientation o = kOrientations[m->code];
    // With code 2 and step 100, the sample (5, 3) of plane 0 lands at 5 * 100 + 20 = 520 from the
    // window's corner. The same offset serves every window position, so placing is done once per
    // image and not per window.
    auto place = [&](int plane, int x, int y) {
      const int col = o.colX * x + o.colY * y + o.colC;
      const int row = o.rowX * x + o.rowY * y + o.rowC;
      return planeOffset[plane] + row * step + col;
    };
    auto* s1 = const_cast<Stage1Entry*>(stage1Of(m));
    for (int k = 0; k < m->stage1Count; ++k) {
      const uint8_t* rec = data + s1[k].weights - kStage1Weights;
      s1[k].address = place(rec[0], rec[1], rec[2]);
    }
    auto* s2 = const_cast<Stage2Entry*>(stage2Of(m));
    for (int k = 0; k < m->stage2Count; ++k) {
      const uint8_t* rec = data + s2[k].weights - kStage2Weights;
      for (int p = 0; p < kStage2Points; ++p) {
        s2[k].address[p] = place(rec[3 * p] + 2, rec[3 * p + 1], rec[3 * p + 2]);
      }
    }
  }
}

// Counts models for the worst case, whatever the angle options: a code and its mirror image when
// directions is 1, otherwise all eight codes. The frontal upright view needs only half of that.
int Classifier_calcMemSize(int directions) {
  const int perView = directions == 1 ? 2 : 8;
  int count = 0;
  const ViewModel* table = views(&count);
  int64_t bytes = sizeof(Classifier);
  for (int i = 0; i < count; ++i) bytes += int64_t{perView} * modelBytes(table[i].stage1Count, table[i].stage2Count);
  return static_cast<int>(bytes);
}

// Runs the same first stage as HidModel_evaluate without handing on the sum, so a window refused
// here would be refused there too.
bool HidModel_screen(const HidModel* m, const uint8_t* window) {
  const Stage1Entry* e = stage1Of(m);
  const uint8_t* map = kLabelMaps[m->labelMap];
  int32_t s = 0;
  // Records count in pairs, and an odd last one is left out. The samples index a map of 59
  // entries, so planes 0 and 1 must hold labels 0 to 58.
  for (int k = 0; k + 1 < m->stage1Count; k += 2) {
    s += weightAt(e[k].weights, map[window[e[k].address]]) + weightAt(e[k + 1].weights, map[window[e[k + 1].address]]);
    if (s < e[k + 1].threshold) return false;
  }
  return true;
}

// Starts again from the first stage because the second adds to its sum. *sum is written only when
// the window passes.
bool HidModel_evaluate(const HidModel* m, const uint8_t* window, int32_t* sum) {
  const Stage1Entry* e1 = stage1Of(m);
  const uint8_t* map = kLabelMaps[m->labelMap];
  int32_t s = 0;
  for (int k = 0; k + 1 < m->stage1Count; k += 2) {
    s += weightAt(e1[k].weights, map[window[e1[k].address]]) +
         weightAt(e1[k + 1].weights, map[window[e1[k + 1].address]]);
    if (s < e1[k + 1].threshold) return false;
  }
  const Stage2Entry* e2 = stage2Of(m);
  for (int k = 0; k < m->stage2Active; ++k) {
    const int32_t* a = e2[k].address;
    // A tie leaves its bit 0: a darker second point in the first two pairs and ties in the other
    // two give 1 + 2 = 3.
    const int code = (window[a[1]] < window[a[0]] ? 1 : 0) + (window[a[3]] < window[a[2]] ? 2 : 0) +
                     (window[a[5]] < window[a[4]] ? 4 : 0) + (window[a[7]] < window[a[6]] ? 8 : 0);
    s += weightAt(e2[k].weights, code);
    if (s < e2[k].threshold) return false;
  }
  *sum = s;
  return true;
}

int HidModel_score(const HidModel* m, int32_t sum) {
  // The last bound evaluated is the zero point: sum 50 against bound 0 scores 50. A window that
  // passed has at least that bound, so the lower clamp matters only when no second-stage entry is
  // active.
  const int32_t bound = m->stage2Active > 0 ? stage2Of(m)[m->stage2Active - 1].threshold : 0;
  const int32_t score = sum - bound;
  return score > 1000 ? 1000 : (score < 0 ? 0 : score);
}

// The tests' seam, declared for them in test_seams.h; they reach it through
// the link.
namespace seam {

// Keeps the pointers, so table and data must outlive their use. Classifiers made before a switch
// hold offsets into the former data and must be created again.
void setViewTable(const ViewModel* table, int count, const uint8_t* data) {
  g_views = table != nullptr ? table : kCompiledViews.views;
  g_viewCount = table != nullptr ? count : kViewCount;
  g_data = table != nullptr ? data : fd_compiled_model_data;
}

}  // namespace seam

}  // namespace fd
