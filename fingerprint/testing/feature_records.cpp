/*
 * Builds packed feature records at the offsets a RecordLayout gives, and reads counts and
 * positions back from them. A Scene draws its descriptors and positions from a seed once; probe
 * and record_at then pass them through a RecordBuilder, so a shared feature has identical
 * descriptor bytes on both sides of a match.
 */
#include "fingerprint/testing/feature_records.h"

#include <cstring>

#include "fingerprint/service/feature_numeric.h"

namespace fp_test {

Descriptor random_descriptor(uint32_t seed) {
  uint64_t state = seed * 0x9E3779B97F4A7C15ULL + 0x632BE59BD9B4E019ULL;
  Descriptor d;
  for (auto& byte : d) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The top byte is used because the low bits of a generator modulo a power of two repeat with
    // short periods.
    byte = static_cast<uint8_t>(state >> 56);
  }
  return d;
}

RecordBuilder::RecordBuilder(const RecordLayout& layout, int32_t stamp) : layout_(layout), bytes_(layout.size(), 0) {
  std::memcpy(bytes_.data(), &stamp, sizeof stamp);
}

RecordBuilder& RecordBuilder::add(bool maxima, const Descriptor& descriptor, Point position) {
  // Maxima and minima fill separate arrays, numbered from 0. The third maximum (n = 2) goes to
  // max_desc() + 128 and max_pos() + 32. Nothing checks n against the layout, so callers must stay
  // within its capacity.
  int32_t& n = counts_[maxima ? 0 : 1];
  const size_t desc = (maxima ? layout_.max_desc() : layout_.min_desc()) + static_cast<size_t>(n) * 64;
  const size_t pos = (maxima ? layout_.max_pos() : layout_.min_pos()) + static_cast<size_t>(n) * 16;
  std::memcpy(bytes_.data() + desc, descriptor.data(), 64);
  std::memcpy(bytes_.data() + pos, &position.x, 8);
  std::memcpy(bytes_.data() + pos + 8, &position.y, 8);
  ++n;
  // Rewritten on each add, so bytes() is a consistent record at any point.
  std::memcpy(bytes_.data() + (maxima ? 4 : 8), &n, sizeof n);
  return *this;
}

int32_t max_count(const uint8_t* record) {
  int32_t n;
  std::memcpy(&n, record + 4, sizeof n);
  return n;
}

int32_t min_count(const uint8_t* record) {
  int32_t n;
  std::memcpy(&n, record + 8, sizeof n);
  return n;
}

Point max_position(const RecordLayout& layout, const uint8_t* record, int i) {
  Point p;
  std::memcpy(&p.x, record + layout.max_pos() + 16 * static_cast<size_t>(i), 8);
  std::memcpy(&p.y, record + layout.max_pos() + 16 * static_cast<size_t>(i) + 8, 8);
  return p;
}

Template::Template(const RecordLayout& layout, int capacity)
    : size_(layout.size()), bytes_(size_ * static_cast<size_t>(capacity), 0) {}

// The record must hold at least size_ bytes and index must be below the capacity. Putting index 3
// first makes count 4 and leaves slots 0 to 2 zeroed.
void Template::put(int index, const std::vector<uint8_t>& record) {
  std::memcpy(bytes_.data() + size_ * static_cast<size_t>(index), record.data(), size_);
  if (count < index + 1) count = index + 1;
}

std::vector<uint8_t> Template::record(int index) const {
  const auto begin = bytes_.begin() + static_cast<std::ptrdiff_t>(size_ * static_cast<size_t>(index));
  return std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(size_));
}

Motion shift(double dx, double dy) {
  return [dx, dy](Point p) { return Point{p.x + dx, p.y + dy}; };
}

Motion rotate(double degrees, double cx, double cy, double dx, double dy) {
  const double theta = degrees * 3.141592653589793 / 180.0;
  const double c = fp_feature::series_cos(theta);
  const double s = fp_feature::series_sin(theta);
  // Captures by value, as the closure outlives this call. A turn of 90 degrees about (24, 24)
  // takes (34, 24) to about (24, 34).
  return [=](Point p) {
    const double x = p.x - cx;
    const double y = p.y - cy;
    return Point{c * x - s * y + cx + dx, s * x + c * y + cy + dy};
  };
}

Scene::Scene(const RecordLayout& layout, int features, uint32_t seed) : layout_(layout), seed_(seed) {
  for (int i = 0; i < features; ++i) {
    descriptors_.push_back(random_descriptor(seed * 7919 + static_cast<uint32_t>(i)));
    // Columns differ for each i, and rows repeat only after 29 features, since 7 and 29 share no
    // factor. Feature 5 sits at (15.5, 14.25).
    positions_.push_back(Point{8.0 + 1.5 * i, 8.25 + (i * 7) % 29});
  }
}

void Scene::add_own(RecordBuilder& builder, uint32_t own_seed) const {
  for (int i = 0; i < 5; ++i) {
    // Row 40.5 lies below the lowest probe maximum, at 36.25, so these never coincide with an
    // unmoved one.
    builder.add(true, random_descriptor(own_seed * 31 + static_cast<uint32_t>(i)), Point{9.3 + 5.1 * i, 40.5});
  }
  for (int i = 0; i < 3; ++i) {
    builder.add(false, random_descriptor(own_seed * 31 + 10 + static_cast<uint32_t>(i)), Point{10.7 + 6.3 * i, 5.5});
  }
}

std::vector<uint8_t> Scene::probe(int32_t stamp) const {
  RecordBuilder builder(layout_, stamp);
  for (size_t i = 0; i < descriptors_.size(); ++i) builder.add(true, descriptors_[i], positions_[i]);
  for (int i = 0; i < 3; ++i) {
    builder.add(false, random_descriptor(seed_ * 7919 + 500 + static_cast<uint32_t>(i)), Point{12.2 + 7.7 * i, 44.0});
  }
  return builder.bytes();
}

std::vector<uint8_t> Scene::record(int shared, const Motion& motion, int32_t stamp, uint32_t own_seed) const {
  std::vector<int> indices;
  std::vector<Point> positions;
  for (int i = 0; i < shared; ++i) {
    indices.push_back(i);
    positions.push_back(motion(positions_[i]));
  }
  return record_at(indices, positions, stamp, own_seed);
}

std::vector<uint8_t> Scene::record_at(const std::vector<int>& shared, const std::vector<Point>& positions,
                                      int32_t stamp, uint32_t own_seed) const {
  RecordBuilder builder(layout_, stamp);
  // Shared maxima go in first, so maximum k of the record is shared[k] at positions[k]; record(12,
  // ...) yields 17 maxima, the last five its own.
  for (size_t k = 0; k < shared.size(); ++k) builder.add(true, descriptors_[shared[k]], positions[k]);
  add_own(builder, own_seed);
  return builder.bytes();
}

}  // namespace fp_test
