/*
 * Reads and writes the EXIF record as raw bytes, guided by tables instead of a struct layout. A
 * setting type is looked up in kSettings, whose row names the rule, the target fields and the flag
 * bit; exif_put then finds each field's offset and width in kFields. Exposure takes its own path
 * through set_exposure, since it needs 64-bit input and a computed fraction. Nothing here locks,
 * so callers must not change one record from two threads at once.
 */
#include "camera_sensor/src/core/exif_record.h"

#include <cstring>

namespace camera_sensor {
namespace {

// Indexed by the ExifField value, so rows must stand in the enum's order; the assertion below
// checks only their number. Two rows overlap: word1734 covers bytes 1734 to 1737 and so includes
// type30_flag at 1736, which means that writing the word also overwrites that flag.
const ExifFieldInfo kFields[] = {
    {"flags", 0, 4},
    {"flags2", 4, 4},
    {"exposure_numerator", 8, 4},
    {"exposure_denominator", 12, 4},
    {"f_number_numerator", 16, 4},
    {"f_number_denominator", 20, 4},
    {"half24", 24, 2},
    {"type4_word_c", 284, 4},
    {"type4_value", 288, 2},
    {"type4_word_a", 544, 4},
    {"type4_word_b", 548, 4},
    {"type7_numerator", 828, 4},
    {"type7_denominator", 832, 4},
    {"type8_light_a", 836, 4},
    {"type8_light_b", 840, 4},
    {"type10_numerator", 852, 4},
    {"type10_denominator", 856, 4},
    {"type13_code", 870, 2},
    {"type14_value", 872, 2},
    {"rational876_numerator", 876, 4},
    {"rational876_denominator", 880, 4},
    {"byte1462", 1462, 1},
    {"word1734", 1734, 4},
    {"type30_flag", 1736, 2},
    {"type33_code", 1750, 2},
    {"type35_light", 1754, 2},
    {"type36_light", 1756, 2},
    {"type37_light", 1758, 2},
};
static_assert(sizeof kFields / sizeof kFields[0] == static_cast<size_t>(ExifField::kCount), "one row per field");

// Both sets of defaults, over a cleared record.
struct ExifDefault {
  ExifField field;
  uint32_t context;
  uint32_t plugin;
};
// Flags and values belong together: the plug-in word 0x8482 has bits 1, 7, 10 and 15 set, and the
// first three mark the 14/5 fractions (2.8) of types 1, 7 and 10. A field without a row starts as
// zero.
const ExifDefault kDefaults[] = {
    {ExifField::kFlags, 0x6200c486u, 0x8482u},
    {ExifField::kFNumberNumerator, 14, 14},
    {ExifField::kFNumberDenominator, 5, 5},
    {ExifField::kHalf24, 4, 0},
    {ExifField::kType7Numerator, 14, 14},
    {ExifField::kType7Denominator, 5, 5},
    {ExifField::kType10Numerator, 14, 14},
    {ExifField::kType10Denominator, 5, 5},
    {ExifField::kRational876Numerator, 289, 289},
    {ExifField::kRational876Denominator, 100, 100},
    {ExifField::kByte1462, 3, 0},
    {ExifField::kWord1734, 0, 0},
};

// How a setting's value becomes its fields.
enum class Rule {
  kValue,       // the value
  kHundredths,  // value / 100: numerator and denominator
  kTenths,      // value / 10
  kLightCode,   // every field the light code of the value
  kType13Code,  // the value's code from kType13Codes, 255 past it
  kNonZero,     // 1 for a nonzero value
  kType33Code,  // 3 for 1, 0 for 0, 255 otherwise
  kType4,       // the constants 1, 2, 3, then the value; the flag cleared for 6
  kExposure,    // nanoseconds as a fraction of a second
};

// `bit` is a position within the word that `flags` names. Types above 32 in the table use kFlags2
// at type minus 32, so type 35 has bit 3; exposure, type 40, has bit 0 of kFlags. The order of
// `fields` matters: fractions list the numerator first, and type 4 puts its value in the fourth.
struct ExifSetting {
  uint32_t type;
  Rule rule;
  ExifField flags;
  unsigned bit;
  uint32_t field_count;
  ExifField fields[4];
};
const ExifSetting kSettings[] = {
    {1, Rule::kHundredths, ExifField::kFlags, 1, 2, {ExifField::kFNumberNumerator, ExifField::kFNumberDenominator}},
    {4, Rule::kType4, ExifField::kFlags, 4, 4,
     {ExifField::kType4WordA, ExifField::kType4WordB, ExifField::kType4WordC, ExifField::kType4Value}},
    {7, Rule::kTenths, ExifField::kFlags, 7, 2, {ExifField::kType7Numerator, ExifField::kType7Denominator}},
    {8, Rule::kLightCode, ExifField::kFlags, 8, 2, {ExifField::kType8LightA, ExifField::kType8LightB}},
    {10, Rule::kTenths, ExifField::kFlags, 10, 2, {ExifField::kType10Numerator, ExifField::kType10Denominator}},
    {13, Rule::kType13Code, ExifField::kFlags, 13, 1, {ExifField::kType13Code}},
    {14, Rule::kValue, ExifField::kFlags, 14, 1, {ExifField::kType14Value}},
    {30, Rule::kNonZero, ExifField::kFlags, 30, 1, {ExifField::kType30Flag}},
    {33, Rule::kType33Code, ExifField::kFlags2, 1, 1, {ExifField::kType33Code}},
    {35, Rule::kLightCode, ExifField::kFlags2, 3, 1, {ExifField::kType35Light}},
    {36, Rule::kLightCode, ExifField::kFlags2, 4, 1, {ExifField::kType36Light}},
    {37, Rule::kLightCode, ExifField::kFlags2, 5, 1, {ExifField::kType37Light}},
    {kExifExposureNs, Rule::kExposure, ExifField::kFlags, 0, 2,
     {ExifField::kExposureNumerator, ExifField::kExposureDenominator}},
};

const uint16_t kType13Codes[] = {0, 3, 15, 14, 2, 1, 10};

uint32_t light_code(uint32_t value) {
  if (value <= 2) return 1;
  if (value == 3) return 0;
  if (value <= 6) return 2;
  return 255;
}

// Exposure time in seconds as a fraction, from nanoseconds; below a
// microsecond the flag is cleared and the old fraction stays.
void set_exposure(sensor_exif_info* exif, const ExifSetting& s, uint64_t v) {
  if (v < 1000) {
    exif_set_bit(exif, s.flags, s.bit, false);
    return;
  }
  exif_set_bit(exif, s.flags, s.bit, true);
  uint64_t d = v / 1000;
  uint64_t numerator, denominator;
  // The limit is one second counted in whole microseconds. Up to it the fraction is 1/n: 33333333
  // ns gives d = 33333, and 1000000 / 33333 rounds to 30, so 1/30 is stored.
  if (v <= 1000000999ull) {
    numerator = 1;
    denominator = static_cast<uint64_t>(1000000.0 / static_cast<double>(d) + 0.5);
  } else {
    // Longer times first become a fraction equal to whole seconds. For 2.5 s, d is 2500000, q is 1
    // and r is 500000, which gives 4/2; the check below finds that half a second is missing.
    uint64_t q = d > 1999999 ? (d - 1000000 - 1) / 1000000 : 0;
    uint64_t r = d - 1000000 * (q + 1);
    denominator = r != 0 ? 1000000 / r : 0;
    numerator = denominator * (q + 1);
  }
  uint64_t back = denominator != 0 ? numerator * 1000000000ull / denominator : 0;
  uint64_t diff = v > back ? v - back : back - v;
  // More than 100 microseconds of error switches to a numerator of 1000. For 0.7 s the first try
  // is 1/1, so 1000/1429 is stored, about 0.6998 s; 2.5 s becomes 1000/400.
  if (diff > 100000) {
    numerator = 1000;
    denominator = static_cast<uint64_t>(1000000.0 / static_cast<double>(d) * 1000.0 + 0.5);
  }
  // Exposures of hours would round to nothing.
  if (denominator == 0) denominator = 1;
  exif_put(exif, s.fields[0], static_cast<uint32_t>(numerator));
  exif_put(exif, s.fields[1], static_cast<uint32_t>(denominator));
}

// Writes the fields of a non-exposure setting, then its flag bit. The bit is normally set; type 4
// with value 6 clears it although its four fields have been written.
void apply(sensor_exif_info* exif, const ExifSetting& s, uint32_t value) {
  bool flag = true;
  switch (s.rule) {
    case Rule::kValue: exif_put(exif, s.fields[0], value); break;
    case Rule::kHundredths:
    case Rule::kTenths:
      exif_put(exif, s.fields[0], value);
      exif_put(exif, s.fields[1], s.rule == Rule::kHundredths ? 100 : 10);
      break;
    case Rule::kLightCode:
      for (uint32_t i = 0; i < s.field_count; ++i) exif_put(exif, s.fields[i], light_code(value));
      break;
    case Rule::kType13Code:
      exif_put(exif, s.fields[0], value < sizeof kType13Codes / sizeof kType13Codes[0] ? kType13Codes[value] : 255);
      break;
    case Rule::kNonZero: exif_put(exif, s.fields[0], value != 0 ? 1 : 0); break;
    case Rule::kType33Code: exif_put(exif, s.fields[0], value == 1 ? 3 : value == 0 ? 0 : 255); break;
    case Rule::kType4:
      for (uint32_t i = 0; i < 3; ++i) exif_put(exif, s.fields[i], i + 1);
      exif_put(exif, s.fields[3], value);
      flag = value != 6;
      break;
    // Returns before the flag is touched, because set_exposure chooses the bit itself.
    case Rule::kExposure: return;  // set_exposure
  }
  exif_set_bit(exif, s.flags, s.bit, flag);
}

}  // namespace

const ExifFieldInfo& exif_field(ExifField field) { return kFields[static_cast<size_t>(field)]; }

uint32_t exif_get(const sensor_exif_info* exif, ExifField field) {
  const ExifFieldInfo& f = exif_field(field);
  uint32_t v = 0;
  // memcpy is needed because some fields are unaligned, such as the four bytes at 1734. Narrow
  // fields fill the low bytes of the zeroed `v`, which relies on a little-endian host.
  std::memcpy(&v, exif->bytes + f.offset, f.width);
  return v;
}

void exif_put(sensor_exif_info* exif, ExifField field, uint32_t value) {
  const ExifFieldInfo& f = exif_field(field);
  std::memcpy(exif->bytes + f.offset, &value, f.width);
}

// `bit` must be below 32, the width of the flag word. The other bits are read and written back
// unchanged.
void exif_set_bit(sensor_exif_info* exif, ExifField flags, unsigned bit, bool on) {
  uint32_t word = exif_get(exif, flags);
  exif_put(exif, flags, on ? word | (1u << bit) : word & ~(1u << bit));
}

void exif_fill_defaults(sensor_exif_info* exif, ExifDefaults which) {
  std::memset(exif, 0, sizeof *exif);
  for (const ExifDefault& d : kDefaults) exif_put(exif, d.field, which == ExifDefaults::kContext ? d.context : d.plugin);
}

void exif_set(sensor_exif_info* exif, uint32_t type, uint64_t value) {
  for (const ExifSetting& s : kSettings) {
    if (s.type != type) continue;
    // Exposure keeps all 64 bits, since 32 bits of nanoseconds end near 4.29 s; values of other
    // types are cut to their low 32 bits.
    if (s.rule == Rule::kExposure)
      set_exposure(exif, s, value);
    else
      apply(exif, s, static_cast<uint32_t>(value));
    return;
  }
}

}  // namespace camera_sensor
