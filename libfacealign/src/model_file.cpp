/*
 * Converts the trained models between their file bytes and ModelFile, and gives the matrix code
 * views on them. parseModelFile reads through a Reader in a fixed order, comparing headers with
 * the sizes built into the program; an empty string means success, other text names the first
 * problem. writeModelFile emits the same order, and fileBytes adds up the same parts, so the three
 * must change together. bindModels comes last: its views point into the ModelFile's vectors, which
 * must outlive them and keep their size.
 */
#include <cstring>

#include "libfacealign/src/models.h"

namespace FA_NS {
namespace {

const char* const kPoseName[2] = {"frontal", "half-profile"};

// A cursor over bytes it does not own. pos_ stays at or below size_, so size_ - pos_ cannot wrap,
// and a read that does not fit returns false without moving the cursor.
class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool int32(int32_t* v) {
    if (size_ - pos_ < 4) return false;
    uint32_t u = 0;
    // Little-endian whatever the host: bytes 01 02 00 00 give 513.
    for (int i = 3; i >= 0; --i) u = (u << 8) | data_[pos_ + i];
    *v = static_cast<int32_t>(u);
    pos_ += 4;
    return true;
  }
  bool int16s(std::vector<int16_t>* out, size_t n) {
    // Dividing the remainder avoids overflow in 2 · n: with 5 bytes left, 2 values fit and 3 are
    // refused. The test precedes the resize, so a truncated file causes no allocation.
    if ((size_ - pos_) / 2 < n) return false;
    out->resize(n);
    for (size_t i = 0; i < n; ++i) {
      (*out)[i] = static_cast<int16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
      pos_ += 2;
    }
    return true;
  }
  bool bytes(std::vector<uint8_t>* out, size_t n) {
    if (size_ - pos_ < n) return false;
    out->assign(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return true;
  }
  bool atEnd() const { return pos_ == size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Reads three integers and demands an exact match, stopping at the first difference. The message
// carries both numbers, such as "rows 2, expected 1".
std::string header(Reader* r, const std::string& field, int32_t rows, int32_t cols, int32_t q, int32_t* got) {
  const char* names[3] = {"rows", "cols", "Q"};
  const int32_t want[3] = {rows, cols, q};
  for (int i = 0; i < 3; ++i) {
    if (!r->int32(&got[i])) return field + ": truncated at " + names[i];
    if (got[i] != want[i]) {
      return field + ": " + names[i] + " " + std::to_string(got[i]) + ", expected " + std::to_string(want[i]);
    }
  }
  return "";
}

std::string readMat16(Reader* r, const std::string& field, int32_t rows, int32_t cols, int32_t q, Mat16Data* m) {
  int32_t got[3];
  // Past this check the stored sizes equal the caller's constants, so a damaged header cannot set
  // the amount allocated below.
  std::string problem = header(r, field, rows, cols, q, got);
  if (!problem.empty()) return problem;
  m->rows = rows;
  m->cols = cols;
  m->Q = q;
  if (!r->int16s(&m->data, static_cast<size_t>(rows) * cols)) return field + ": truncated in the values";
  return "";
}

std::string readSparse(Reader* r, const std::string& field, int32_t rows, int32_t entries, int32_t q,
                       SparseData* s) {
  int32_t got[3];
  std::string problem = header(r, field, rows, entries, q, got);
  if (!problem.empty()) return problem;
  s->rows = rows;
  s->cols = entries;
  s->Q = q;
  const size_t n = static_cast<size_t>(rows) * entries;
  if (!r->int16s(&s->values, n)) return field + ": truncated in the values";
  if (!r->bytes(&s->deltas, n)) return field + ": truncated in the deltas";
  // Deltas are unsigned, so the column cannot fall along a row and its final sum is its largest:
  // 200, 0, 100 ends at 300. Checking that sum therefore covers the whole row, which
  // SparseMat16_multiplyVector16 relies on when it indexes without a test.
  for (int32_t row = 0; row < rows; ++row) {
    int64_t column = 0;
    for (int32_t k = 0; k < entries; ++k) column += s->deltas[static_cast<size_t>(row) * entries + k];
    if (column > kBiasColumn) {
      return field + ": row " + std::to_string(row) + " reaches column " + std::to_string(column) +
             ", beyond " + std::to_string(kBiasColumn);
    }
  }
  return "";
}

std::string readCascade(Reader* r, const std::string& field, int32_t stages, const int* entries,
                        std::vector<SparseData>* out) {
  int32_t count = 0;
  if (!r->int32(&count)) return field + ": truncated at the stage count";
  if (count != stages) {
    return field + ": stage count " + std::to_string(count) + ", expected " + std::to_string(stages);
  }
  // Sized once up front, so the element addresses passed to readSparse stay valid through the
  // loop.
  out->assign(stages, SparseData());
  for (int32_t i = 0; i < stages; ++i) {
    const std::string problem =
        readSparse(r, field + " stage " + std::to_string(i), kEigenvectors, entries[i], kStageQ, &(*out)[i]);
    if (!problem.empty()) return problem;
  }
  return "";
}

// The inverse of Reader::int32, low byte first. Shifting the unsigned copy makes −2 come out as FE
// FF FF FF.
void putInt32(std::vector<uint8_t>* out, int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(u >> (8 * i)));
}

void putInt16s(std::vector<uint8_t>* out, const std::vector<int16_t>& v) {
  for (int16_t x : v) {
    out->push_back(static_cast<uint8_t>(static_cast<uint16_t>(x)));
    out->push_back(static_cast<uint8_t>(static_cast<uint16_t>(x) >> 8));
  }
}

void putMat16(std::vector<uint8_t>* out, const Mat16Data& m) {
  putInt32(out, m.rows);
  putInt32(out, m.cols);
  putInt32(out, m.Q);
  putInt16s(out, m.data);
}

// The values go out as one run and the deltas as another, not interleaved, because readSparse
// takes them in two reads.
void putSparse(std::vector<uint8_t>* out, const SparseData& s) {
  putInt32(out, s.rows);
  putInt32(out, s.cols);
  putInt32(out, s.Q);
  putInt16s(out, s.values);
  out->insert(out->end(), s.deltas.begin(), s.deltas.end());
}

// With value 0 and delta 0, the entries are padding on column 0: the product is 0 for any vector,
// and the column check in readSparse passes.
SparseData zeroSparse(int rows, int entries, int q) {
  SparseData s;
  s.rows = rows;
  s.cols = entries;
  s.Q = q;
  s.values.assign(static_cast<size_t>(rows) * entries, 0);
  s.deltas.assign(static_cast<size_t>(rows) * entries, 0);
  return s;
}

Mat16Data toMat16(int rows, int cols, int q, const std::vector<int32_t>& values) {
  Mat16Data m;
  m.rows = rows;
  m.cols = cols;
  m.Q = q;
  // Narrows to int16 without a check, so callers must pass values that fit.
  m.data.assign(values.begin(), values.end());
  return m;
}

// Crop pixels of the 28 landmarks of a frontal face whose box spans 40..120:
// eyes, nose, mouth corners, outline, outer and inner lips.
const int kFrontalMean[28][2] = {
    {58, 56},  {72, 56},  {88, 56},  {102, 56}, {80, 76},  {67, 94}, {93, 94},  {44, 60},  {50, 96},  {80, 118},
    {110, 96}, {116, 60}, {68, 93},  {74, 90},  {80, 91},  {86, 90}, {92, 93},  {92, 96},  {86, 100}, {80, 101},
    {74, 100}, {68, 96},  {73, 94},  {80, 94},  {87, 94},  {87, 95}, {80, 96},  {73, 95}};

constexpr size_t kHeaderBytes = 3 * 4;

constexpr size_t mat16Bytes(size_t rows, size_t cols) { return kHeaderBytes + rows * cols * 2; }

// Each entry is an int16 value and a uint8 delta.
constexpr size_t sparseBytes(size_t rows, size_t entries) { return kHeaderBytes + rows * entries * 3; }

// N comes from the array, so the stage count follows the entry table; the first 4 bytes are the
// stored count.
template <size_t N>
constexpr size_t cascadeBytes(const int (&entries)[N]) {
  size_t bytes = 4;
  for (int e : entries) bytes += sparseBytes(kEigenvectors, static_cast<size_t>(e));
  return bytes;
}

// Adds up per pose although the file groups by section; the total is the same. The factor 2 stands
// for the mean and the mirrored mean.
constexpr size_t fileBytes() {
  size_t bytes = 0;
  for (int p = 0; p < 2; ++p) {
    bytes += 2 * mat16Bytes(1, kShapeValues) + mat16Bytes(kShapeValues, kEigenvectors);
    bytes += cascadeBytes(kEntryCounts.detect[p]) + cascadeBytes(kEntryCounts.track[p]);
    bytes += sparseBytes(1, static_cast<size_t>(kEntryCounts.svm[p]));
  }
  return bytes;
}

}  // namespace

size_t modelFileSize() { return fileBytes(); }

// Mirrors interleaved x, y values in place, in two steps: reflect the x values, then exchange the
// paired landmarks.
void mirrorShapeValues(int32_t* values, int width, int q) {
  // The last pixel column in fixed point. For width 100 and q = 3 it is 792, so x = 10 (80)
  // becomes 712, which is 89.
  const int32_t edge = static_cast<int32_t>(static_cast<uint32_t>(width - 1) << q);
  for (int i = 0; i < kPoints; ++i) values[2 * i] = wrapSub(edge, values[2 * i]);
  // After reflection a left-side landmark holds a right-side position, so partners trade both
  // coordinates to keep the numbering's meaning. A pair listed twice would swap back. Landmarks
  // without a partner keep their index.
  for (const auto& pair : kMirrorPairs) {
    for (int c = 0; c < 2; ++c) {
      const int32_t t = values[2 * pair[0] + c];
      values[2 * pair[0] + c] = values[2 * pair[1] + c];
      values[2 * pair[1] + c] = t;
    }
  }
}

// Parses into a local ModelFile and moves it out just on full success, so a failure leaves *out as
// it was. A null out makes the call a pure check.
std::string parseModelFile(const uint8_t* data, size_t size, ModelFile* out) {
  Reader r(data, size);
  ModelFile f;
  std::string problem;
  // The loop conditions stop at the first problem, so later sections cannot overwrite its message
  // or read from a misplaced cursor. Both poses of one section precede the next section.
  for (int p = 0; p < 2 && problem.empty(); ++p) {
    const std::string name = std::string(kPoseName[p]) + " shape model";
    problem = readMat16(&r, name + " mean", 1, kShapeValues, kShapeQ, &f.mean[p]);
    if (problem.empty()) problem = readMat16(&r, name + " mirrored mean", 1, kShapeValues, kShapeQ, &f.mirror[p]);
    if (problem.empty()) problem = readMat16(&r, name + " basis", kShapeValues, kEigenvectors, kBasisQ, &f.basis[p]);
  }
  for (int p = 0; p < 2 && problem.empty(); ++p) {
    problem = readCascade(&r, std::string(kPoseName[p]) + " detect cascade", kDetectStages,
                          kEntryCounts.detect[p], &f.detect[p]);
  }
  for (int p = 0; p < 2 && problem.empty(); ++p) {
    problem = readCascade(&r, std::string(kPoseName[p]) + " track cascade", kTrackStages, kEntryCounts.track[p],
                          &f.track[p]);
  }
  for (int p = 0; p < 2 && problem.empty(); ++p) {
    problem = readSparse(&r, std::string(kPoseName[p]) + " SVM", 1, kEntryCounts.svm[p], kSvmQ, &f.svm[p]);
  }
  // Surplus bytes are an error too, so an accepted file has exactly the expected length.
  if (problem.empty() && !r.atEnd()) problem = "bytes after the half-profile SVM";
  if (problem.empty() && out != nullptr) *out = std::move(f);
  return problem;
}

// Writes sizes as they stand in f without checking them; a ModelFile with other dimensions yields
// bytes that parseModelFile rejects.
std::vector<uint8_t> writeModelFile(const ModelFile& f) {
  std::vector<uint8_t> out;
  for (int p = 0; p < 2; ++p) {
    putMat16(&out, f.mean[p]);
    putMat16(&out, f.mirror[p]);
    putMat16(&out, f.basis[p]);
  }
  // Both arrays decay to pointers to their first pose, which lets one loop write the detect
  // section, then the track section.
  for (const auto* cascades : {f.detect, f.track}) {
    for (int p = 0; p < 2; ++p) {
      putInt32(&out, static_cast<int32_t>(cascades[p].size()));
      for (const SparseData& s : cascades[p]) putSparse(&out, s);
    }
  }
  for (int p = 0; p < 2; ++p) putSparse(&out, f.svm[p]);
  return out;
}

// Builds models of the right dimensions without training: a plausible mean face, a simple basis,
// and regressors and SVMs whose entries are zero.
ModelFile placeholderModels() {
  ModelFile f;
  for (int p = 0; p < 2; ++p) {
    std::vector<int32_t> mean(kShapeValues);
    for (int i = 0; i < kPoints; ++i) {
      // For the half profile, x = 58 moves to 80 − 27 = 53 and x = 102 to 80 + 16 − 6 = 90. Points
      // at exactly 80 take the right-hand branch and land on 74, apart from the nose tip.
      int x = kFrontalMean[i][0];
      // The half-profile face turns so that its nose tip lies left of the
      // eye centre: the far side narrows.
      if (p == kHalfProfile) x = x < 80 ? 80 - (80 - x) * 5 / 4 : 80 + (x - 80) * 3 / 4 - (i == 4 ? 12 : 6);
      if (p == kHalfProfile && i == 4) x = 68;
      // Three fraction bits: pixel 58 is stored as 464.
      mean[2 * i] = x * 8;
      mean[2 * i + 1] = kFrontalMean[i][1] * 8;
    }
    std::vector<int32_t> mirror = mean;
    mirrorShapeValues(mirror.data(), kCropSize, kShapeQ);
    f.mean[p] = toMat16(1, kShapeValues, kShapeQ, mean);
    f.mirror[p] = toMat16(1, kShapeValues, kShapeQ, mirror);
    std::vector<int32_t> basis(static_cast<size_t>(kShapeValues) * kEigenvectors, 0);
    // One nonzero entry at row e, column e, so coefficient e moves shape value e alone. This needs
    // at least as many shape values as eigenvectors.
    for (int e = 0; e < kEigenvectors; ++e) basis[static_cast<size_t>(e) * kEigenvectors + e] = 4096;
    f.basis[p] = toMat16(kShapeValues, kEigenvectors, kBasisQ, basis);
    for (int s = 0; s < kDetectStages; ++s) {
      f.detect[p].push_back(zeroSparse(kEigenvectors, kEntryCounts.detect[p][s], kStageQ));
    }
    for (int s = 0; s < kTrackStages; ++s) {
      f.track[p].push_back(zeroSparse(kEigenvectors, kEntryCounts.track[p][s], kStageQ));
    }
    f.svm[p] = zeroSparse(1, kEntryCounts.svm[p], kSvmQ);
  }
  return f;
}

std::vector<uint8_t> placeholderFile() { return writeModelFile(placeholderModels()); }

// Copies no elements: the views take the addresses of the vectors in f, which is why f is not
// const.
void bindModels(ModelFile* f, BoundModels* out) {
  const auto mat16 = [](Mat16Data& m) { return Mat16_t{m.rows, m.cols, m.Q, m.data.data()}; };
  const auto sparse = [](SparseData& s) { return SparseMat16_t{s.rows, s.cols, s.Q, s.values.data(), s.deltas.data()}; };
  for (int p = 0; p < 2; ++p) {
    out->shape[p] = AsmModel{mat16(f->mean[p]), mat16(f->mirror[p]), mat16(f->basis[p])};
    // Clearing first lets the same BoundModels be bound again without keeping old stages.
    out->detectStages[p].clear();
    out->trackStages[p].clear();
    for (SparseData& s : f->detect[p]) out->detectStages[p].push_back(sparse(s));
    for (SparseData& s : f->track[p]) out->trackStages[p].push_back(sparse(s));
    // The stage pointers are taken after the last push_back, since a growing vector may move its
    // elements and leave an earlier pointer dangling.
    out->detect[p] = RegressModel{static_cast<int32_t>(out->detectStages[p].size()), out->detectStages[p].data()};
    out->track[p] = RegressModel{static_cast<int32_t>(out->trackStages[p].size()), out->trackStages[p].data()};
    out->svm[p] = sparse(f->svm[p]);
  }
}

}  // namespace FA_NS
