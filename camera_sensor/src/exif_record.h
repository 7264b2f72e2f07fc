// The EXIF record (`sensor_exif_info`, 2,032 bytes): the fields the library
// touches with their offsets and widths, their accessors, the two sets of
// defaults (the context's and the plug-in helpers'), and the setter's table
// that says which fields and flag bit each setting type writes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "camera_sensor/include/camera_sensor/sensor_plugin.h"

namespace camera_sensor {

// Words at fixed offsets, in the host's order (little-endian); the names say
// what the setter puts there (a field set by one type is named after it).
enum class ExifField {
  kFlags,               // 0, u32: one bit per type set
  kFlags2,              // 4, u32: bits of types 33, 35, 36 and 37
  kExposureNumerator,   // 8, u32: exposure time in seconds
  kExposureDenominator, // 12
  kFNumberNumerator,    // 16, u32
  kFNumberDenominator,  // 20
  kHalf24,              // 24, u16
  kType4WordC,          // 284, u32
  kType4Value,          // 288, u16
  kType4WordA,          // 544, u32
  kType4WordB,          // 548, u32
  kType7Numerator,      // 828, u32: tenths
  kType7Denominator,    // 832
  kType8LightA,         // 836, u32: light code
  kType8LightB,         // 840, u32: light code
  kType10Numerator,     // 852, u32: tenths
  kType10Denominator,   // 856
  kType13Code,          // 870, u16
  kType14Value,         // 872, u16
  kRational876Numerator,   // 876, u32
  kRational876Denominator, // 880
  kByte1462,            // 1462, u8
  kWord1734,            // 1734, u32
  kType30Flag,          // 1736, u16
  kType33Code,          // 1750, u16
  kType35Light,         // 1754, u16: light code
  kType36Light,         // 1756, u16: light code
  kType37Light,         // 1758, u16: light code
  kCount
};

struct ExifFieldInfo {
  const char* name;
  uint16_t offset;
  uint8_t width;  // bytes: 1, 2 or 4
};
const ExifFieldInfo& exif_field(ExifField field);

// The field's value; a write keeps the low bytes of `value` that fit.
uint32_t exif_get(const sensor_exif_info* exif, ExifField field);
void exif_put(sensor_exif_info* exif, ExifField field, uint32_t value);
void exif_set_bit(sensor_exif_info* exif, ExifField flags, unsigned bit, bool on);

// Clears the record and writes one set of defaults.
enum class ExifDefaults { kContext, kPlugin };
void exif_fill_defaults(sensor_exif_info* exif, ExifDefaults which);

// The setter's types: 40 (exposure in ns) and the field types of the table;
// other types change nothing. Type 0 (exposure in lines) is the caller's,
// which knows the line time, and arrives here as type 40.
enum : uint32_t { kExifExposureLines = 0, kExifExposureNs = 40 };
void exif_set(sensor_exif_info* exif, uint32_t type, uint64_t value);

}  // namespace camera_sensor
