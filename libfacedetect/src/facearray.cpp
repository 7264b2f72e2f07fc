/*
 * Groups the many windows that hit one face into a component and reduces the components to the
 * faces reported. During a scan FaceArray_addFace merges each candidate into the first similar
 * component, keeping raw sums beside a running box; lists filled separately are joined with
 * FaceArray_merge. FaceArray_postProcess then turns sums into means, suppresses overlapping faces,
 * filters and limits the list. The sums and the count of a component must agree until its means
 * have been taken.
 */
#include "libfacedetect/src/facearray.h"

#include <algorithm>
#include <cstdlib>

#include "libfacedetect/src/report.h"

namespace fd {

bool isSameFace(const FD_FACEINFO& c, const FD_FACEINFO& f) {
  // 64-bit: coordinates and sizes come from callers' images of up to 8192
  // pixels scaled, and differences of extreme values must not wrap.
  if (std::llabs(int64_t{c.yawAngle} - f.yawAngle) >= 71) return false;
  // Angles are compared around the circle: 170 and -170 differ by 340, which becomes 20 and
  // passes.
  int64_t d = std::llabs(int64_t{c.rollAngle} - f.rollAngle);
  d = std::min(d, 360 - d);
  if (d >= 46) return false;
  const int64_t m = std::max(c.width, f.width);
  // For a larger width of 100 the bound is 39, so a width of 61 still matches and 60 does not.
  if (std::llabs(int64_t{c.width} - f.width) > ((m * 409) >> 10)) return false;
  const int64_t reach = (m * 460) >> 10;
  // Adding half the size difference turns the distance of the left edges into the distance of the
  // centres. With x 10, width 100 against x 25, width 80 this gives 10 + 10 - 25 = -5.
  if (std::llabs(c.x + ((int64_t{c.width} - f.width) >> 1) - f.x) > reach) return false;
  if (std::llabs(c.y + ((int64_t{c.height} - f.height) >> 1) - f.y) > reach) return false;
  return true;
}

}  // namespace fd

namespace fd {
namespace {

constexpr const char* kModule = "libfacedetect/src/facearray";

FaceComp newComp(const FD_FACEINFO& c) {
  FaceComp f{};
  f.sumX = c.x;
  f.sumY = c.y;
  f.sumWidth = c.width;
  f.sumHeight = c.height;
  f.sumYaw = c.yawAngle;
  f.sumRoll = c.rollAngle;
  f.firstScore = c.score;
  f.firstId = c.id;
  f.face = c;
  f.count = 1;
  f.removed = 0;
  f.lost = 0;
  // Index 0 is a valid face, so -1 has to mark "no match".
  f.link = -1;
  return f;
}

// Multiplies by a fixed-point reciprocal k of the count and rounds down, so the result can fall
// just under the true mean: for a sum of 300 over 3 windows, k is 2048 / 3 = 682 and the result is
// 99.
int32_t mean(int32_t sum, int64_t k, int sh) { return static_cast<int32_t>((k * sum) >> sh); }

// A profile view's box moves an eighth of its width towards the face's side.
void profileShift(const FD_FACEINFO& f, int64_t* x, int64_t* y) {
  *x = f.x;
  *y = f.y;
  // Only the copies in x and y move; the stored face keeps its place. An upright face of width 80
  // at yaw 90 is compared 10 pixels further left.
  if (std::abs(f.yawAngle) <= 45) return;
  int64_t s = f.width >> 3;
  if (f.yawAngle > 0) s = -s;
  if (f.rollAngle >= -45 && f.rollAngle <= 45) {
    *x += s;
  } else if (f.rollAngle >= 46 && f.rollAngle <= 134) {
    *y += s;
  } else {
    *y -= s;
  }
}

int64_t overlap(int64_t a0, int64_t alen, int64_t b0, int64_t blen) {
  const int64_t lo = std::max(a0, b0);
  const int64_t hi = std::min(a0 + alen, b0 + blen);
  return hi > lo ? hi - lo : 0;
}

// Lets each remaining face A remove the faces B it overlaps. A pair that A does not win is met
// again with the roles swapped when the outer loop reaches B.
void resolvePass(FaceArray* arr) {
  for (int i = 0; i < arr->count; ++i) {
    FaceComp& A = arr->items[i];
    for (int j = 0; j < arr->count && A.removed == 0; ++j) {
      FaceComp& B = arr->items[j];
      if (j == i || B.removed != 0) continue;
      const FD_FACEINFO& a = A.face;
      const FD_FACEINFO& b = B.face;
      int64_t ax, ay, bx, by;
      profileShift(a, &ax, &ay);
      profileShift(b, &bx, &by);
      const int64_t iw = overlap(ax, a.width, bx, b.width);
      const int64_t ih = overlap(ay, a.height, by, b.height);
      if (iw * ih == 0) continue;
      // The overlap is scaled by 32 and the areas are divided by 32, so the bound below is a
      // quarter of the smaller box. Two 100 x 100 boxes shifted by 50 give o = 159744 against 312
      // * 256 = 79872 and count as overlapping.
      const int64_t o = (iw * ih * 32) & ~int64_t{1023};
      const int64_t sa = (int64_t{a.height} * a.width) >> 5;
      const int64_t sb = (int64_t{b.height} * b.width) >> 5;
      if (o < std::min(sa, sb) * 256) continue;
      const int nA = A.count;
      const int nB = B.count;
      bool remove;
      // With fewer than three windows on either side the count decides, and the width only breaks
      // a tie. For equal counts and widths the face met first wins.
      if (std::min(nA, nB) < 3) {
        // When both faces are well supported and their widths differ by at most about 12 %, the
        // more frontal view wins; otherwise the wider box does.
        remove = nB < nA || (nA == nB && b.width <= a.width);
      } else if (std::llabs(int64_t{a.width} - b.width) * 1024 <= 122 * int64_t{std::min(a.width, b.width)} &&
                 std::abs(a.yawAngle) < std::abs(b.yawAngle)) {
        remove = true;
      } else {
        remove = b.width <= a.width;
      }
      if (!remove) continue;
      B.removed = 1;
      // From about 45 % of the larger box on, A also takes over B's windows, so two single hits
      // can together pass the neighbour filter. The sums are not joined, so FaceArray_finishComp
      // must not run on A after this.
      if (o >= 460 * std::max(sa, sb)) A.count = nA + nB;
    }
  }
}

}  // namespace

int FaceArray_calcMemSize(int n) {
  // The items are rounded up to 16 bytes: one component takes 96 instead of 84, plus the header.
  return static_cast<int>(((84 * static_cast<int64_t>(n) + 15) & ~int64_t{15}) + sizeof(FaceArray));
}

int FaceArray_create(Memblock* mb, FaceArray** out, int capacity) {
  *out = nullptr;
  void* block = nullptr;
  int rc = mbMalloc(mb, &block, FaceArray_calcMemSize(capacity), 1);
  if (rc != FACE_OK) return report(rc, "FaceArray_create", kInnerFailed, kModule, 311);
  auto* a = static_cast<FaceArray*>(block);
  a->items = reinterpret_cast<FaceComp*>(a + 1);
  a->count = 0;
  a->capacity = capacity;
  *out = a;
  return FACE_OK;
}

// The items stay in memory; only the count makes them valid.
void FaceArray_clear(FaceArray* a) { a->count = 0; }

int FaceArray_getCount(const FaceArray* a) { return a->count; }

int FaceArray_getFace(const FaceArray* i_faceArray, int i_faceIndex, FD_FACEINFO* o_face) {
  if (!(i_faceIndex >= 0 && i_faceIndex < i_faceArray->count)) {
    return report(FACE_ERR_FAILED, "FaceArray_getFace",
                  "Assertion: i_faceIndex >= 0 && i_faceIndex < i_faceArray->count failed", kModule, 428);
  }
  *o_face = i_faceArray->items[i_faceIndex].face;
  return FACE_OK;
}

// When the array is full, a candidate that matches nothing is dropped, while matching ones are
// still merged.
void FaceArray_addFace(FaceArray* a, const FD_FACEINFO& c) {
  for (int i = 0; i < a->count; ++i) {
    FaceComp& f = a->items[i];
    if (!isSameFace(c, f.face)) continue;
    f.count += 1;
    f.face.score = std::max(f.face.score, c.score);
    f.sumX += c.x;
    f.sumY += c.y;
    f.sumWidth += c.width;
    f.sumHeight += c.height;
    f.sumYaw += c.yawAngle;
    f.sumRoll += c.rollAngle;
    // Keeps the sum on the same turn as the component's roll. For a component at 170, a candidate
    // at -170 is added as 190, so the mean is 180 and not 0.
    if (std::abs(f.face.rollAngle - c.rollAngle) > 179) f.sumRoll += c.rollAngle <= 0 ? 360 : -360;
    FD_FACEINFO& e = f.face;
    // The running box moves a quarter of the way to the new window, from 100 to 110 for a
    // candidate at 140. It only steers later matching, since the exact sums replace it at the end.
    // The roll stays fixed as the reference for unwrapping.
    e.x = (c.x + 3 * e.x) >> 2;
    e.y = (c.y + 3 * e.y) >> 2;
    e.width = (c.width + 3 * e.width) >> 2;
    e.height = (c.height + 3 * e.height) >> 2;
    e.yawAngle = (c.yawAngle + 3 * e.yawAngle) >> 2;
    return;
  }
  if (a->count < a->capacity) a->items[a->count++] = newComp(c);
}

int FaceArray_addComp(FaceArray* a, const FaceComp& comp) {
  if (a->count >= a->capacity) return 0;
  a->items[a->count++] = comp;
  return 1;
}

void FaceArray_cleanup(FaceArray* a) {
  int kept = 0;
  for (int i = 0; i < a->count; ++i) {
    // Compacts in place and keeps the order; kept never passes i, so no unread item is
    // overwritten.
    if (a->items[i].removed == 0) a->items[kept++] = a->items[i];
  }
  a->count = kept;
}

void FaceArray_copy(FaceArray* dst, const FaceArray* src) {
  // Faces beyond the target's capacity are cut off from the end.
  dst->count = std::min(src->count, dst->capacity);
  std::copy(src->items, src->items + dst->count, dst->items);
}

void FaceArray_finishComp(FaceComp* c) {
  FD_FACEINFO& e = c->face;
  if (c->count >= 2) {
    // Larger counts get a finer reciprocal, because 2048 / count would lose too much precision.
    const int sh = c->count < 32 ? 11 : 14;
    const int64_t k = (int64_t{1} << sh) / c->count;
    e.x = mean(c->sumX, k, sh);
    e.y = mean(c->sumY, k, sh);
    e.width = mean(c->sumWidth, k, sh);
    e.height = mean(c->sumHeight, k, sh);
    e.yawAngle = mean(c->sumYaw, k, sh);
    e.rollAngle = mean(c->sumRoll, k, sh);
  }
  // Brings an unwrapped mean back into -179..180: -190 becomes 170, -180 becomes 180, and 190
  // becomes -170 in the branch below.
  if (e.rollAngle < -179) {
    e.rollAngle += 360 * (((-e.rollAngle - 180) >> 3) / 45 + 1);
  } else if (e.rollAngle > 180) {
    e.rollAngle = ((e.rollAngle - 181) % 360) - 179;
  }
}

void FaceArray_mergeFaceComp(FaceArray* a, const FaceComp& g) {
  for (int i = 0; i < a->count; ++i) {
    FaceComp& f = a->items[i];
    if (!isSameFace(g.face, f.face)) continue;
    f.count += g.count;
    f.face.score = std::max(f.face.score, g.face.score);
    f.sumX += g.sumX;
    f.sumY += g.sumY;
    f.sumWidth += g.sumWidth;
    f.sumHeight += g.sumHeight;
    f.sumYaw += g.sumYaw;
    f.sumRoll += g.sumRoll;
    if (std::abs(f.face.rollAngle - g.face.rollAngle) > 179) {
      // All windows in g's sum must move by the same full turn, hence the factor g.count.
      f.sumRoll += g.count * (g.face.rollAngle > 0 ? -360 : 360);
    }
    // FaceArray_finishComp replaces the roll by the mean, but later merges still unwrap against
    // the reference roll, so that is put back.
    const int32_t roll = f.face.rollAngle;
    FaceArray_finishComp(&f);
    f.face.rollAngle = roll;
    return;
  }
  FaceArray_addComp(a, g);
}

void FaceArray_merge(FaceArray* dst, const FaceArray* src) {
  for (int i = 0; i < src->count; ++i) FaceArray_mergeFaceComp(dst, src->items[i]);
}

void FaceArray_resolveOverlaps(FaceArray* a) {
  resolvePass(a);
  // Counts taken over in the first pass can change who wins, so the pairs left are judged once
  // more.
  resolvePass(a);
}

// An insertion sort: stable and in place, since a detection call takes no
// memory from the heap; it runs only when more faces remain than asked for.
void FaceArray_sortBySize(FaceArray* a) {
  for (int i = 1; i < a->count; ++i) {
    const FaceComp c = a->items[i];
    int j = i;
    for (; j > 0 && a->items[j - 1].face.width < c.face.width; --j) a->items[j] = a->items[j - 1];
    a->items[j] = c;
  }
}

void FaceArray_postProcess(FaceArray* a, int scoreThreshold, int maxFaceNum, int minNeighbours) {
  // The order matters: means come first because the overlap test needs final boxes and may change
  // counts, and the neighbour filter comes after it to see the joined counts.
  for (int i = 0; i < a->count; ++i) FaceArray_finishComp(&a->items[i]);
  FaceArray_resolveOverlaps(a);
  for (int i = 0; i < a->count; ++i) {
    FaceComp& c = a->items[i];
    // A minNeighbours of 1 or less, or a scoreThreshold of 0 or less, switches that filter off.
    if (minNeighbours > 1 && c.count < minNeighbours) c.removed = 1;
    if (scoreThreshold > 0 && c.face.score < scoreThreshold) c.removed = 1;
  }
  FaceArray_cleanup(a);
  // Faces are ordered by size only when some must go; otherwise they keep the order in which they
  // were found.
  if (a->count > maxFaceNum) {
    FaceArray_sortBySize(a);
    a->count = std::max(maxFaceNum, 0);
  }
}

}  // namespace fd
