// The code tables of the block and macroblock layers, exported by the
// library. Each code entry is (code, length in bits); length 0 marks a value
// without a code. Codes are given without their sign bit.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "mpeg4_encoder/src/records.h"

template <size_t N>
struct Mp4EncCodeTable {
  Mp4EncVlcCode e[N];
  constexpr const Mp4EncVlcCode& operator[](size_t i) const { return e[i]; }
  static constexpr size_t size() { return N; }
};

template <size_t N>
struct Mp4EncByteTable {
  uint8_t e[N];
  constexpr uint8_t operator[](size_t i) const { return e[i]; }
  static constexpr size_t size() { return N; }
};

#define MP4ENC_TABLE_EXPORT __attribute__((visibility("default")))

// Layout of the transform coefficient tables (the index within each table):
//   inter (also H.263) last 0: tbl0 run 0, levels 1-12 (level - 1);
//     tbl1 runs 1-10, levels 1-6 (6 (run - 1) + level - 1);
//     tbl2 runs 11-26, level 1 (run - 11)
//   inter last 1: tbl3 runs 0-40, levels 1-3 (3 run + level - 1)
//   intra last 0: tbl4 run 0, levels 1-27; tbl5 run 1, levels 1-10;
//     tbl6 runs 2-9, levels 1-5 (5 (run - 2) + level - 1);
//     tbl7 runs 10-14, level 1 (run - 10)
//   intra last 1: tbl8 run 0, levels 1-8; tbl9 runs 1-6, levels 1-3
//     (3 (run - 1) + level - 1); tbl10 runs 7-20, level 1 (run - 7)
extern "C" {
// Entry 0 the stuffing code, 1-4 mb_type 3 with CBPC 0-3, 5-8 mb_type 4.
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<9> g_mcbpc_intra_tbl;
// mb_type + 8 CBPC for mb_type 0-4.
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<29> g_mcbpc_inter_tbl;
// By the intra form of the luma pattern.
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<16> g_cbpy_tbl;
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<13> g_dc_tbl_luma;
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<13> g_dc_tbl_chroma;
// By |motion_code| 0-32.
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<33> g_mv_tbl;
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<12> g_coeff_tbl0;
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<60> g_coeff_tbl1;
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<16> g_coeff_tbl2;
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<123> g_coeff_tbl3;
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<27> g_coeff_tbl4;
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<10> g_coeff_tbl5;
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<40> g_coeff_tbl6;
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<5> g_coeff_tbl7;
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<8> g_coeff_tbl8;
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<18> g_coeff_tbl9;
extern MP4ENC_TABLE_EXPORT const Mp4EncCodeTable<14> g_coeff_tbl10;
// LMAX by run: last 0 at entries 0-63, last 1 at 64-127.
extern MP4ENC_TABLE_EXPORT const Mp4EncByteTable<128> g_intra_max_level;
extern MP4ENC_TABLE_EXPORT const Mp4EncByteTable<128> g_inter_max_level;
// RMAX by level (entry 0 unused): last 0 first, last 1 from entry 32 (intra)
// or 16 (inter). A level without any code has 0.
extern MP4ENC_TABLE_EXPORT const Mp4EncByteTable<64> g_intra_max_run;
extern MP4ENC_TABLE_EXPORT const Mp4EncByteTable<32> g_inter_max_run;
// Raster index of each scan position.
extern MP4ENC_TABLE_EXPORT const Mp4EncByteTable<64> g_standard_zigzag;
}

constexpr uint32_t kMp4EncIntraMaxRunLast1 = 32;  // first last-1 entry of g_intra_max_run
constexpr uint32_t kMp4EncInterMaxRunLast1 = 16;  // of g_inter_max_run

// The transform coefficient code of (last, run, level), or null when the
// table has none (level >= 1).
const Mp4EncVlcCode* Mp4Enc_IntraTcoefCode(int32_t last, int32_t run, int32_t level);
const Mp4EncVlcCode* Mp4Enc_InterTcoefCode(int32_t last, int32_t run, int32_t level);
