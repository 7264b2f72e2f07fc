/*
 * Turns quantised coefficients, DC differences and motion vector differences into variable-length
 * codes for the bit writer. The block coders share one zigzag scan, code_block, which reduces a
 * block to (last, run, level) events and passes them to an MPEG-4 intra, MPEG-4 inter or H.263
 * event coder. An event coder tries the code table first and falls back to escape codes. The TCOEF
 * forms also dequantise the block in place during the scan, while the Entropy forms leave it
 * untouched. No state is kept here between calls; the position in the stream lives in the bit
 * writer.
 */
#include "mpeg4_encoder/src/coding/coef_coding.h"

#include "mpeg4_encoder/src/coding/vlc_tables.h"

namespace {

constexpr uint32_t kEscape = 3;  // 0000011
constexpr uint32_t kEscapeLen = 7;

int32_t magnitude(int32_t v) { return v < 0 ? -v : v; }
uint32_t sign_bit(int32_t v) { return v < 0 ? 1u : 0u; }

using CodeLookup = const Mp4EncVlcCode* (*)(int32_t last, int32_t run, int32_t level);


// One MPEG-4 event: the table code, else escape 1 (level reduced by LMAX),
// escape 2 (run reduced by RMAX + 1), escape 3 (fixed length).
void code_mpeg4_event(Mp4EncBitstream* bs, CodeLookup lookup, const uint8_t* max_level,
                      const uint8_t* max_run, int32_t max_run_levels, int32_t last, int32_t run,
                      int32_t level) {
  // The tables are indexed by magnitude; the sign follows the code as one bit, 1 for negative.
  const int32_t l = magnitude(level);
  const uint32_t s = sign_bit(level);
  if (const Mp4EncVlcCode* c = lookup(last, run, l)) {
    Mp4Enc_PutBits(bs, static_cast<uint32_t>(c->code) << 1 | s, c->len + 1u);
    return;
  }
  // max_level has 64 runs for each value of last, so a longer run would index the wrong row. As an
  // example, if the entry were 27, a magnitude of 30 would be looked up as 3.
  if (run < 64) {
    const int32_t reduced = l - max_level[64 * last + run];
    if (const Mp4EncVlcCode* c = lookup(last, run, reduced)) {
      const uint32_t len = kEscapeLen + 1 + c->len + 1;
      Mp4Enc_PutBits(bs, (kEscape << 1 | 0) << (c->len + 1) | static_cast<uint32_t>(c->code) << 1 | s, len);
      return;
    }
  }
  // A row of max_run has max_run_levels entries, so a larger magnitude would read outside it. As
  // an example, if the entry were 10, a run of 12 would be looked up as 1.
  if (l < max_run_levels) {
    const int32_t reduced = run - max_run[max_run_levels * last + l] - 1;
    if (const Mp4EncVlcCode* c = lookup(last, reduced, l)) {
      const uint32_t len = kEscapeLen + 2 + c->len + 1;
      Mp4Enc_PutBits(bs, (kEscape << 2 | 2) << (c->len + 1) | static_cast<uint32_t>(c->code) << 1 | s, len);
      return;
    }
  }
  // Field widths are 9 for escape and mode, 1 for last, 6 for run, a marker, 12 for level and a
  // marker, 30 bits in all. The level is in two's complement, so -3 becomes 0xFFD. Run has to stay
  // below 64 and level within -2048..2047, or the fields would overlap or lose bits.
  const uint32_t code = (kEscape << 2 | 3) << 21 | static_cast<uint32_t>(last) << 20 |
                        static_cast<uint32_t>(run) << 14 | 1u << 13 |
                        (static_cast<uint32_t>(level) & 0xFFF) << 1 | 1u;
  Mp4Enc_PutBits(bs, code, 30);
}

void intra_event(Mp4EncBitstream* bs, int32_t last, int32_t run, int32_t level) {
  code_mpeg4_event(bs, Mp4Enc_IntraTcoefCode, g_intra_max_level.e, g_intra_max_run.e,
                   kMp4EncIntraMaxRunLast1, last, run, level);
}

void inter_event(Mp4EncBitstream* bs, int32_t last, int32_t run, int32_t level) {
  code_mpeg4_event(bs, Mp4Enc_InterTcoefCode, g_inter_max_level.e, g_inter_max_run.e,
                   kMp4EncInterMaxRunLast1, last, run, level);
}

using EventCoder = void (*)(Mp4EncBitstream* bs, int32_t last, int32_t run, int32_t level);

// Scans the block from a scan position; every nonzero level but the
// count-th is coded when the next one is found, the count-th as the last.
// With dequantise, each level is replaced by its inverse-quantised value
// once it has been read.
template <bool kDequantise>
void code_block(Mp4EncBitstream* bs, EventCoder coder, int32_t qp, int32_t* block, int32_t count,
                int32_t first) {
  // An event is held back until the next nonzero level shows that it is not the last. Levels 5, 0,
  // 0, -2 with count 2 give (last 0, run 0, level 5), then (last 1, run 2, level -2). The count
  // has to match the nonzero levels from the first position on: a smaller positive count stops
  // early and leaves the rest uncoded and not dequantised.
  int32_t run = 0, pending_run = 0, pending_level = 0, found = 0;
  for (int32_t pos = first; pos < 64; ++pos) {
    const int32_t at = g_standard_zigzag[pos];
    const int32_t level = block[at];
    if (level == 0) {
      ++run;
      continue;
    }
    // The level was copied out above, so the stream gets the quantised value while the block
    // receives the reconstructed one.
    if (kDequantise) block[at] = Mp4Enc_DequantLevel(level, qp);
    if (found) coder(bs, 0, pending_run, pending_level);
    pending_run = run;
    pending_level = level;
    run = 0;
    if (++found == count) break;
  }
  // Nothing is written when the scan finds no nonzero level.
  if (found) coder(bs, 1, pending_run, pending_level);
}

void h263_event(Mp4EncBitstream* bs, int32_t last, int32_t run, int32_t level) {
  Mp4Enc_H263Event(bs, last, run, level);
}

}  // namespace

void Mp4Enc_IntraDC_DPCM(Mp4EncBitstream* bs, int32_t difference, int32_t block) {
  const uint32_t m = static_cast<uint32_t>(magnitude(difference));
  // Ends as the number of bits in the magnitude: 0 for 0, 3 for 5.
  uint32_t size = 0;
  while ((m >> size) != 0) ++size;
  const Mp4EncVlcCode& c = block < 4 ? g_dc_tbl_luma[size] : g_dc_tbl_chroma[size];
  uint32_t code = c.code, len = c.len;
  if (size > 0) {
    // Negative values are sent as the value plus 2^size - 1, so their top bit is 0. With size 3, 5
    // is sent as 101 and -5 as 2, which is 010. A zero difference has the size code alone.
    const uint32_t bits = difference > 0 ? static_cast<uint32_t>(difference)
                                         : static_cast<uint32_t>(difference + (1 << size) - 1);
    code = code << size | bits;
    len += size;
    // A marker bit follows more than 8 difference bits.
    if (size > 8) {
      code = code << 1 | 1;
      ++len;
    }
  }
  Mp4Enc_PutBits(bs, code, len);
}

void Mp4Enc_IntraEvent(Mp4EncBitstream* bs, int32_t run, int32_t level) { intra_event(bs, 0, run, level); }
void Mp4Enc_IntraLastEvent(Mp4EncBitstream* bs, int32_t run, int32_t level) { intra_event(bs, 1, run, level); }
void Mp4Enc_InterEvent(Mp4EncBitstream* bs, int32_t run, int32_t level) { inter_event(bs, 0, run, level); }
void Mp4Enc_InterLastEvent(Mp4EncBitstream* bs, int32_t run, int32_t level) { inter_event(bs, 1, run, level); }

void Mp4Enc_H263Event(Mp4EncBitstream* bs, int32_t last, int32_t run, int32_t level) {
  if (const Mp4EncVlcCode* c = Mp4Enc_InterTcoefCode(last, run, magnitude(level))) {
    Mp4Enc_PutBits(bs, static_cast<uint32_t>(c->code) << 1 | sign_bit(level), c->len + 1u);
    return;
  }
  // H.263 has a single escape form here: 7 escape bits, 1 for last, 6 for run and 8 for level, 22
  // in all. Only the low 8 bits of the level are sent, so -3 becomes 0xFD.
  const uint32_t code = kEscape << 15 | static_cast<uint32_t>(last) << 14 | static_cast<uint32_t>(run) << 8 |
                        (static_cast<uint32_t>(level) & 0xFF);
  Mp4Enc_PutBits(bs, code, 22);
}

void Mp4Enc_Mp4IntraEntropy(Mp4EncBitstream* bs, int32_t qp, const int32_t* block, int32_t count) {
  // The const_cast is never used to write, because the false template argument disables the
  // dequantising store. The scan starts at 1 since the intra DC is coded separately, so count must
  // leave the DC out.
  code_block<false>(bs, intra_event, qp, const_cast<int32_t*>(block), count, 1);
}

void Mp4Enc_Mp4InterEntropy(Mp4EncBitstream* bs, int32_t qp, const int32_t* block, int32_t count) {
  code_block<false>(bs, inter_event, qp, const_cast<int32_t*>(block), count, 0);
}

void Mp4Enc_Mp4IntraTCOEF(Mp4EncBitstream* bs, int32_t qp, int32_t* block, int32_t count) {
  code_block<true>(bs, intra_event, qp, block, count, 1);
}

void Mp4Enc_Mp4InterTCOEF(Mp4EncBitstream* bs, int32_t qp, int32_t* block, int32_t count) {
  code_block<true>(bs, inter_event, qp, block, count, 0);
}

void Mp4Enc_H263IntraTCOEF(Mp4EncBitstream* bs, int32_t qp, int32_t* block, int32_t count,
                           int32_t first_position) {
  code_block<true>(bs, h263_event, qp, block, count, first_position);
}

void Mp4Enc_EncDiffMV(Mp4EncBitstream* bs, int32_t /*cbp*/, const Mp4EncMbMode* mb) {
  uint32_t code = 0, len = 0;
  const int32_t diffs[2] = {mb->mv.x - mb->pred_mv.x, mb->mv.y - mb->pred_mv.y};
  for (int32_t d : diffs) {
    // Wraps the difference into -32..31, as the decoder adds it modulo 64. A vector of 30
    // predicted as -10 differs by 40, which is sent as -24. One correction is enough for
    // differences from -96 to 95.
    if (d < -32) d += 64;
    if (d >= 32) d -= 64;
    const Mp4EncVlcCode& c = g_mv_tbl[static_cast<uint32_t>(magnitude(d))];
    // Both components, x first, gather in one word for a single write, so together they must fit
    // in 32 bits. A zero component has no sign bit.
    code = code << c.len | c.code;
    len += c.len;
    if (d != 0) {
      code = code << 1 | sign_bit(d);
      ++len;
    }
  }
  Mp4Enc_PutBits(bs, code, len);
}
