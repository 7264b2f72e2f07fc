/*
 * Validates and generates the attribute models file. The parser walks counts and learners with a
 * running offset, then reads the mean shapes at their fixed offsets, and returns at the first
 * mismatch. The generator appends the same fields in the same order and within the same limits, so
 * its output passes the parser; a change to one side needs the matching change in the other.
 */
#include "libfaceattr/models/model_file.h"

#include <cstdlib>
#include <cstring>

namespace far_model {
namespace {

// Each byte is widened to uint32_t before its shift, so a top byte of 0x80 or more does not shift
// into the sign of an int.
int32_t read32(const uint8_t* p) {
  return static_cast<int32_t>(uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24);
}

void put32(std::vector<uint8_t>& out, int32_t v) {
  for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(static_cast<uint32_t>(v) >> (8 * b)));
}

const char* const kShapeNames[3] = {"frontal mean shape", "left half-profile mean shape",
                                    "right half-profile mean shape"};
const char* const kFields[6] = {"plane a", "x a", "y a", "plane b", "x b", "y b"};

}  // namespace

std::string check(const uint8_t* data, size_t size) {
  size_t at = 0;
  for (int k = 0; k < kModels; ++k) {
    const std::string name = kNames[k];
    if (size < at + 4) return name + ": count cut short at byte " + std::to_string(at);
    const int32_t count = read32(data + at);
    // Equality with the constant also keeps a negative count out of the size arithmetic below,
    // where the cast to size_t would make it huge.
    if (count != kCounts[k])
      return name + ": count " + std::to_string(count) + ", expected " + std::to_string(kCounts[k]);
    at += 4;
    // This one test covers the model's whole block, 400 x 40 = 16000 bytes for a count of 400, so
    // the loops below index without further tests.
    if (size < at + static_cast<size_t>(count) * kLearnerBytes) return name + ": learners cut short";
    for (int n = 0; n < count; ++n, at += kLearnerBytes) {
      for (int c = 0; c < 4; ++c) {
        for (int f = 0; f < 6; ++f) {
          const unsigned v = data[at + 6 * c + f];
          // Fields 0 and 3 are plane indices, the rest coordinates in a 128-pixel crop.
          // _FAR_runClassification indexes with these bytes unchecked, so the limits must hold
          // here.
          const unsigned limit = f % 3 == 0 ? 5 : 127;
          if (v > limit)
            return name + ": learner " + std::to_string(n) + " comparison " + std::to_string(c) + " " + kFields[f] +
                   " " + std::to_string(v) + " above " + std::to_string(limit);
        }
      }
    }
  }
  if (size < kFileSize) return "mean shapes cut short";
  if (size > kFileSize) return std::to_string(size - kFileSize) + " bytes after the mean shapes";
  int32_t shapes[3][kShapeInts];
  for (int s = 0; s < 3; ++s) {
    for (int i = 0; i < kShapeInts; ++i) shapes[s][i] = read32(data + shape_offset(s) + 4 * i);
    int64_t sx = 0, sy = 0;
    for (int p = 0; p < 7; ++p) sx += shapes[s][2 * p], sy += shapes[s][2 * p + 1];
    // Centring by integer division leaves a remainder of up to 6 in a sum of seven points, hence
    // the tolerance.
    if (std::llabs(sx) > 7 || std::llabs(sy) > 7)
      return std::string(kShapeNames[s]) + ": not centred (sums " + std::to_string(sx) + ", " + std::to_string(sy) +
             ")";
  }
  for (int p = 0; p < 7; ++p) {
    const int32_t* left = shapes[1] + 2 * kMirror[p];
    const int32_t* right = shapes[2] + 2 * p;
    // Mirroring negates x and keeps y, with 1 unit allowed for rounding. The int64_t operands keep
    // the sum and the difference from overflowing on extreme values.
    if (std::llabs(int64_t{right[0]} + left[0]) > 1 || std::llabs(int64_t{right[1]} - left[1]) > 1)
      return std::string(kShapeNames[2]) + ": point " + std::to_string(p) + " is not the mirror of the left one";
  }
  return "";
}

std::vector<uint8_t> placeholder(uint32_t seed) {
  std::vector<uint8_t> out;
  out.reserve(kFileSize);
  uint32_t state = seed * 2654435761u + 1;
  auto next = [&state] {
    state = state * 1664525u + 1013904223u;
    // The low bits of such a generator repeat after short periods, so they are dropped before the
    // modulo.
    return state >> 8;
  };
  for (int k = 0; k < kModels; ++k) {
    put32(out, kCounts[k]);
    for (int n = 0; n < kCounts[k]; ++n) {
      for (int c = 0; c < 4; ++c) {
        out.push_back(static_cast<uint8_t>(next() % 6));
        out.push_back(static_cast<uint8_t>(next() % 128));
        out.push_back(static_cast<uint8_t>(next() % 128));
        out.push_back(static_cast<uint8_t>(next() % 6));
        out.push_back(static_cast<uint8_t>(next() % 128));
        out.push_back(static_cast<uint8_t>(next() % 128));
      }
      for (int leaf = 0; leaf < 16; ++leaf) {
        // Leaves fall in -3..3 without 0: a drawn 0 becomes 1, so every comparison pattern moves
        // the sum.
        int v = static_cast<int>(next() % 7) - 3;
        out.push_back(static_cast<uint8_t>(static_cast<int8_t>(v == 0 ? 1 : v)));
      }
    }
  }
  // Eye centres 64 pixels apart (Q10), nose below them, mouth lower still;
  // the half profile is turned so that its nose tip lies left of the eye
  // centre and the far side is foreshortened.
  const int32_t frontal[kShapeInts] = {-48, -20, -16, -20, 16, -20, 48, -20, 0, 12, -24, 40, 24, 40};
  const int32_t left[kShapeInts] = {-40, -20, -18, -20, 6, -20, 22, -20, -22, 12, -24, 40, 6, 40};
  int32_t shapes[3][kShapeInts];
  for (int s = 0; s < 2; ++s) {
    const int32_t* src = s == 0 ? frontal : left;
    int32_t cx = 0, cy = 0;
    for (int p = 0; p < 7; ++p) cx += src[2 * p] * 1024, cy += src[2 * p + 1] * 1024;
    // The frontal y values sum to 12 x 1024 = 12288; 12288 / 7 = 1755, and the centred values sum
    // to 3, within the parser's tolerance.
    cx /= 7, cy /= 7;
    for (int p = 0; p < 7; ++p) shapes[s][2 * p] = src[2 * p] * 1024 - cx, shapes[s][2 * p + 1] = src[2 * p + 1] * 1024 - cy;
  }
  for (int p = 0; p < 7; ++p) {
    shapes[2][2 * p] = -shapes[1][2 * kMirror[p]];
    shapes[2][2 * p + 1] = shapes[1][2 * kMirror[p] + 1];
  }
  for (int s = 0; s < 3; ++s)
    for (int i = 0; i < kShapeInts; ++i) put32(out, shapes[s][i]);
  return out;
}

}  // namespace far_model
