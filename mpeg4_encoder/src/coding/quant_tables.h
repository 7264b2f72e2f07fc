// Quantiser tables, indexed by the quantiser 1..31 (entry 0 unused), and the
// reciprocal pairs that divide a DC value by its dc_scaler.
#pragma once

#include <stdint.h>

struct Mp4EncDcDivider {
  int32_t shift;       // e = ceil(log2 s) - 1
  int32_t multiplier;  // m = round(2^(e + 12) / s)
};

struct Mp4EncQuantTables {
  int32_t inverse[32];  // floor(65536 / (2 QP)) + 1
  uint8_t scaler_y[32];
  uint8_t scaler_c[32];
  Mp4EncDcDivider divider[47];  // entries 8..46 by dc_scaler
};

constexpr Mp4EncQuantTables Mp4Enc_MakeQuantTables() {
  Mp4EncQuantTables t{};
  for (int qp = 1; qp < 32; ++qp) {
    t.inverse[qp] = 65536 / (2 * qp) + 1;
    // The luminance and chrominance dc_scaler of the standard.
    t.scaler_y[qp] = static_cast<uint8_t>(qp <= 4 ? 8 : qp <= 8 ? 2 * qp : qp <= 24 ? qp + 8 : 2 * qp - 16);
    t.scaler_c[qp] = static_cast<uint8_t>(qp <= 4 ? 8 : qp <= 24 ? (qp + 13) / 2 : qp - 6);
  }
  for (int s = 8; s <= 46; ++s) {
    int e = 0;
    while ((1 << (e + 1)) < s) ++e;  // the least e with 2^(e+1) >= s
    const int64_t num = int64_t{1} << (e + 12);
    t.divider[s] = {e, static_cast<int32_t>((2 * num + s) / (2 * s))};
  }
  return t;
}

inline constexpr Mp4EncQuantTables kMp4EncQuant = Mp4Enc_MakeQuantTables();
inline constexpr const int32_t (&g_quantInverse)[32] = kMp4EncQuant.inverse;
inline constexpr const uint8_t (&g_dc_scaler_tbl_y)[32] = kMp4EncQuant.scaler_y;
inline constexpr const uint8_t (&g_dc_scaler_tbl_c)[32] = kMp4EncQuant.scaler_c;
inline constexpr const Mp4EncDcDivider (&g_DC_scaler)[47] = kMp4EncQuant.divider;

static_assert(kMp4EncQuant.inverse[1] == 32769 && kMp4EncQuant.inverse[31] == 1058, "quantInverse");
static_assert(kMp4EncQuant.divider[8].shift == 2 && kMp4EncQuant.divider[8].multiplier == 2048, "s 8");
static_assert(kMp4EncQuant.divider[9].shift == 3 && kMp4EncQuant.divider[9].multiplier == 3641, "s 9");
static_assert(kMp4EncQuant.divider[46].shift == 5 && kMp4EncQuant.divider[46].multiplier == 2849, "s 46");

// x / s rounded to nearest, for x >= 0 and s a dc_scaler (8..46).
inline int32_t Mp4Enc_DivideByScaler(int32_t x, int32_t scaler) {
  const Mp4EncDcDivider& d = g_DC_scaler[scaler];
  return (d.multiplier * x + (1 << (d.shift + 11))) >> (d.shift + 12);
}
