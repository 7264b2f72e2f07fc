// Hand-made feature records for matching and template tests: a probe of
// known features, and records that share a chosen number of them at moved
// positions, so the pairs, the fitted motion and the scores are known in
// advance.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <vector>

#include "fingerprint/service/feature_algorithm.h"

namespace fp_test {

using fp_feature::Point;
using fp_feature::RecordLayout;
using Descriptor = std::array<uint8_t, 64>;

// Random bytes: two different seeds give descriptors far apart, with no
// nearest neighbour clearly better than the rest.
Descriptor random_descriptor(uint32_t seed);

class RecordBuilder {
 public:
  explicit RecordBuilder(const RecordLayout& layout, int32_t stamp = 0);
  RecordBuilder& add(bool maxima, const Descriptor& descriptor, Point position);
  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  RecordLayout layout_;
  std::vector<uint8_t> bytes_;
  int32_t counts_[2] = {0, 0};
};

int32_t max_count(const uint8_t* record);
int32_t min_count(const uint8_t* record);
Point max_position(const RecordLayout& layout, const uint8_t* record, int i);

// Records back to back, as a template slot holds them.
class Template {
 public:
  Template(const RecordLayout& layout, int capacity);
  void put(int index, const std::vector<uint8_t>& record);  // grows the count to cover index
  std::vector<uint8_t> record(int index) const;
  uint8_t* records() { return bytes_.data(); }
  int count = 0;

 private:
  size_t size_;
  std::vector<uint8_t> bytes_;
};

using Motion = std::function<Point(Point)>;
Motion shift(double dx, double dy);
// Rotation by `degrees` about (cx, cy), then a shift.
Motion rotate(double degrees, double cx, double cy, double dx = 0.0, double dy = 0.0);

// A probe of `features` maxima at distinct columns inside a 48 x 48 image
// (three minima of its own besides), and records built against it.
class Scene {
 public:
  explicit Scene(const RecordLayout& layout, int features = 20, uint32_t seed = 1);
  std::vector<uint8_t> probe(int32_t stamp = 0) const;
  // Shares the first `shared` probe maxima, each at motion(probe position);
  // five maxima and three minima of its own complete it.
  std::vector<uint8_t> record(int shared, const Motion& motion, int32_t stamp = 0, uint32_t own_seed = 1000) const;
  // Shares the probe maxima listed, each at its own position from `positions`.
  std::vector<uint8_t> record_at(const std::vector<int>& shared, const std::vector<Point>& positions, int32_t stamp = 0,
                                 uint32_t own_seed = 1000) const;
  Point position(int i) const { return positions_[i]; }
  const Descriptor& descriptor(int i) const { return descriptors_[i]; }

 private:
  void add_own(RecordBuilder& builder, uint32_t own_seed) const;

  RecordLayout layout_;
  uint32_t seed_;
  std::vector<Descriptor> descriptors_;
  std::vector<Point> positions_;
};

}  // namespace fp_test
