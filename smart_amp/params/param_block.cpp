/*
 * Gives access to a raw parameter block by field name and turns whole parameter files into bytes
 * and back. One table maps each listed name to its offset, type and element count; set and get
 * both look the name up there, check the index, and copy the element in or out of the raw struct.
 * A file is a header, then for each mode a fixed-width name and its channel blocks laid end to
 * end; ParamFile::bytes writes that layout and parse walks it in the same order, so a change to
 * one needs the same change in the other.
 */
#include "smart_amp/params/param_block.h"

#include <string.h>

#include <stdexcept>

namespace smart_amp_test {

// Takes name and offset from the same token, so these two can't drift apart; type and count are
// typed by hand and must match the struct member, because set and get trust them for the width and
// bounds of their copies.
#define FIELD(name, type, count) {#name, offsetof(ISC_PARA_BLOCK, name), FieldType::type, count}

const std::vector<Field>& param_fields() {
  // Built once on the first call and kept until the program ends, which is why find_field can hand
  // out pointers into it.
  static const std::vector<Field> fields = {
      FIELD(fs, kI32, 1), FIELD(model_gain, kI16, 1), FIELD(volt_scale, kI16, 1),
      FIELD(lookahead_blocks, kI16, 1), FIELD(temp_offset_ref, kI16, 1), FIELD(vsense_gain, kI16, 1),
      FIELD(isense_gain, kI16, 1), FIELD(sigpath_enable, kI16, 1), FIELD(excursion_limit_enable, kI16, 1),
      FIELD(voltage_limit_enable, kI16, 1), FIELD(thermal_gain_enable, kI16, 1), FIELD(antires_enable, kI16, 1),
      FIELD(monitor_mode, kI16, 1), FIELD(f0_nominal, kI32, 1), FIELD(le_coef, kI32, 1), FIELD(mech_coef, kI16, 1),
      FIELD(model_scale, kI16, 1), FIELD(re_scale, kI16, 1), FIELD(r_nominal, kI16, 1),
      FIELD(excursion_scale, kI16, 1), FIELD(temp_divisor, kI16, 1), FIELD(r_ref, kI16, 1),
      FIELD(t_ambient, kI16, 1), FIELD(hold_blocks, kI16, 1), FIELD(silence_threshold, kI32, 1),
      FIELD(volt_threshold, kI32, 1), FIELD(volt_level_limit, kI32, 1), FIELD(excursion_threshold, kI32, 1),
      FIELD(excursion_level_limit, kI32, 1), FIELD(volt_attack, kI32, 1), FIELD(volt_release, kI32, 1),
      FIELD(volt_ramp_coef, kI32, 1), FIELD(excursion_attack, kI32, 1), FIELD(excursion_release, kI32, 1),
      FIELD(excursion_ramp_coef, kI32, 1), FIELD(level_fall_coef, kI32, 1), FIELD(level_rise_coef, kI32, 1),
      FIELD(initial_gain, kI32, 1), FIELD(max_gain, kI32, 1), FIELD(pilot_amplitude, kI16, 1),
      FIELD(adf_mu, kI32, 1), FIELD(adf_ratio_max, kI32, 1), FIELD(model_smooth, kI16, 1),
      FIELD(adapt_level_min, kI32, 1), FIELD(temp_coef, kI32, 1), FIELD(temp_frames, kI16, 1),
      FIELD(thermal_level_min, kI32, 1), FIELD(antires_q, kI16, 1), FIELD(antires_gain, kI16, 1),
      FIELD(eq_sections, kI16, 1), FIELD(decim_taps, kI16, 1), FIELD(eq_coefs, kI32, 50),
      FIELD(decim_coefs, kI32, 64), FIELD(pilot_filter_coefs, kI32, 5), FIELD(temp_filter_coefs, kI32, 5),
      FIELD(spk_response, kI32, 130), FIELD(bass_enable, kI16, 1), FIELD(bass_gain, kI16, 1),
      FIELD(bass_bp_coefs, kI32, 5), FIELD(bass_hp_coefs, kI32, 15), FIELD(tone_detect_enable, kI16, 1),
      FIELD(tone_seg_len, kI16, 1), FIELD(tone_segments, kI16, 1), FIELD(tone_tolerance, kI16, 1),
      FIELD(thermal_ratio_max, kI16, 1), FIELD(thermal_attack, kI16, 1), FIELD(thermal_decay, kI16, 1),
      FIELD(thermal_slope, kI16, 1), FIELD(thermal_recover_coef, kI16, 1), FIELD(thermal_recover_slope, kU16, 1),
      FIELD(damage_detect_enable, kI16, 1), FIELD(res_high, kI16, 1), FIELD(res_low, kI16, 1),
      FIELD(damage_r_max, kI16, 1), FIELD(pilot_enable, kI16, 1), FIELD(feedback_mode, kI16, 1),
      FIELD(eq_enable, kI16, 1), FIELD(monitor_interval, kI16, 1), FIELD(adapt_interval, kI16, 1),
      FIELD(postfilter_enable, kI16, 1), FIELD(postfilter_sections, kI16, 1), FIELD(postfilter_threshold, kI32, 1),
      FIELD(postfilter_smooth, kI16, 1), FIELD(postfilter_coefs, kI32, 20), FIELD(adf_reg_band, kI16, 1),
      FIELD(adf_reg, kI16, 1), FIELD(est_filter_coefs, kI32, 5), FIELD(battery_enable, kU16, 1),
      FIELD(battery_offset, kI16, 1),
  };
  return fields;
}

#undef FIELD

const Field* find_field(const std::string& name) {
  for (const Field& f : param_fields())
    if (name == f.name) return &f;
  return nullptr;
}

namespace {

size_t element_size(FieldType t) { return t == FieldType::kI32 ? 4 : 2; }

// Shared gate for set and get: both rely on it to throw before any address is computed. With count
// 50, indexes 0 to 49 pass and 50 throws.
const Field& checked(const std::string& name, int index) {
  const Field* f = find_field(name);
  if (!f) throw std::invalid_argument("unknown field " + name);
  if (index < 0 || index >= f->count) throw std::invalid_argument("index outside " + name);
  return *f;
}

}  // namespace

ParamBlock::ParamBlock() { memset(&raw_, 0, sizeof(raw_)); }

ParamBlock& ParamBlock::set(const std::string& name, int64_t value, int index) {
  const Field& f = checked(name, index);
  // The index counts elements, not bytes: index 7 of a kI32 field lies 28 bytes past the field's
  // offset, of a 16-bit field 14 bytes.
  uint8_t* p = reinterpret_cast<uint8_t*>(&raw_) + f.offset + index * element_size(f.type);
  if (f.type == FieldType::kI32) {
    int32_t v = static_cast<int32_t>(value);
    memcpy(p, &v, 4);
  } else {
    // One path serves kI16 and kU16, since the stored bits are the same: -1 is stored as 0xFFFF,
    // which get returns as -1 or 65535 depending on the field's type.
    uint16_t v = static_cast<uint16_t>(value);
    memcpy(p, &v, 2);
  }
  return *this;
}

// Elements past the end of values keep their old contents. If values is longer than the field, the
// throw comes only after the elements that fit have been written.
ParamBlock& ParamBlock::set_all(const std::string& name, const std::vector<int32_t>& values) {
  for (size_t i = 0; i < values.size(); ++i) set(name, values[i], static_cast<int>(i));
  return *this;
}

int64_t ParamBlock::get(const std::string& name, int index) const {
  const Field& f = checked(name, index);
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&raw_) + f.offset + index * element_size(f.type);
  switch (f.type) {
    case FieldType::kI32: {
      int32_t v;
      memcpy(&v, p, 4);
      return v;
    }
    case FieldType::kI16: {
      int16_t v;
      memcpy(&v, p, 2);
      return v;
    }
    // Only kU16 reaches this branch; reading through an unsigned type keeps 0x8000 and above
    // positive when widened to the return type.
    default: {
      uint16_t v;
      memcpy(&v, p, 2);
      return v;
    }
  }
}

std::string ParamBlock::bytes() const { return std::string(reinterpret_cast<const char*>(&raw_), sizeof(raw_)); }

std::string ParamFile::bytes() const {
  ISC_FILE_HEADER h;
  memset(&h, 0, sizeof(h));
  h.header_value = header_value;
  h.channel_count = static_cast<uint8_t>(channels);
  h.mode_count = static_cast<uint8_t>(modes.size());
  h.block_size = ISC_PARA_BLOCK_SIZE;
  std::string out(reinterpret_cast<const char*>(&h), sizeof(h));
  for (const ParamMode& m : modes) {
    // A longer name is cut and a shorter one padded with zeros, so the blocks after it start at a
    // fixed distance. A name that fills the width has no terminator.
    std::string name = m.name.substr(0, ISC_MODE_NAME_SIZE);
    name.resize(ISC_MODE_NAME_SIZE, '\0');
    out += name;
    // The channels member, not the mode's own list, decides how many blocks are written: extra
    // blocks are dropped and absent ones become all-zero blocks, keeping modes equal in size.
    for (int c = 0; c < channels; ++c) out += c < static_cast<int>(m.channels.size()) ? m.channels[c].bytes()
                                                                                      : ParamBlock().bytes();
  }
  return out;
}

// All checks come before the first write to out, so a false return leaves it as it was. Bytes
// beyond the needed size are ignored.
bool ParamFile::parse(const std::string& bytes, ParamFile* out) {
  if (bytes.size() < sizeof(ISC_FILE_HEADER)) return false;
  ISC_FILE_HEADER h;
  memcpy(&h, bytes.data(), sizeof(h));
  if (h.block_size != ISC_PARA_BLOCK_SIZE) return false;
  size_t need = sizeof(h) + size_t{h.mode_count} * (ISC_MODE_NAME_SIZE + size_t{h.channel_count} * ISC_PARA_BLOCK_SIZE);
  if (bytes.size() < need) return false;
  out->header_value = h.header_value;
  out->channels = h.channel_count;
  out->modes.clear();
  size_t pos = sizeof(h);
  for (int m = 0; m < h.mode_count; ++m) {
    ParamMode mode;
    // The bounded length search stops at the field's width, so a name without a terminator doesn't
    // run on into the first block.
    mode.name = std::string(bytes.data() + pos, strnlen(bytes.data() + pos, ISC_MODE_NAME_SIZE));
    pos += ISC_MODE_NAME_SIZE;
    for (int c = 0; c < h.channel_count; ++c, pos += ISC_PARA_BLOCK_SIZE) {
      ISC_PARA_BLOCK raw;
      memcpy(&raw, bytes.data() + pos, sizeof(raw));
      mode.channels.emplace_back(raw);
    }
    out->modes.push_back(mode);
  }
  return true;
}

}  // namespace smart_amp_test
