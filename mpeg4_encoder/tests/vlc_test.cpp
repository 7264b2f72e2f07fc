// The code tables and the coefficient coders, on hand-worked codes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mpeg4_encoder/src/coding/coef_coding.h"
#include "mpeg4_encoder/src/coding/vlc_tables.h"
#include "mpeg4_encoder/tests/encoder_fixture.h"

namespace {

using enc_test::pattern;
using enc_test::written_bits;

// Writes the code as text, highest bit first, keeping leading zeros: code 1 of length 3 gives
// "001". The sign bit is not part of a TCOEF code, so callers append it.
std::string bits_of(const Mp4EncVlcCode& c) {
  std::string s;
  for (int b = c.len - 1; b >= 0; --b) s += (c.code >> b & 1) ? '1' : '0';
  return s;
}

// No code is a prefix of another (codes of length 0 are absent).
::testing::AssertionResult prefix_free(const std::vector<std::string>& codes) {
  // Tries each pair in both orders. Two equal codes also fail, since a string is a prefix of
  // itself, and an empty string would fail against any other code.
  for (size_t i = 0; i < codes.size(); ++i) {
    for (size_t j = 0; j < codes.size(); ++j) {
      if (i != j && codes[j].compare(0, codes[i].size(), codes[i]) == 0) {
        return ::testing::AssertionFailure() << codes[i] << " is a prefix of " << codes[j];
      }
    }
  }
  return ::testing::AssertionSuccess();
}

template <size_t N>
std::vector<std::string> codes_of(const Mp4EncCodeTable<N>& t) {
  std::vector<std::string> out;
  for (size_t i = 0; i < N; ++i) {
    // Length 0 marks an unused entry; kept, its empty string would count as a prefix of the
    // others.
    if (t[i].len) out.push_back(bits_of(t[i]));
  }
  return out;
}

using Lookup = const Mp4EncVlcCode* (*)(int32_t, int32_t, int32_t);

// Every code of a TCOEF table, and the escape.
std::vector<std::string> tcoef_codes(Lookup lookup) {
  // The escape goes in with the codes, so that the prefix check covers it too.
  std::vector<std::string> out = {"0000011"};
  for (int last = 0; last < 2; ++last) {
    for (int run = 0; run < 64; ++run) {
      for (int level = 1; level < 64; ++level) {
        // The lookup returns null where a combination has no code.
        if (const Mp4EncVlcCode* c = lookup(last, run, level)) out.push_back(bits_of(*c));
      }
    }
  }
  return out;
}

TEST(EncVlcTables, EveryTableIsPrefixFree) {
  EXPECT_TRUE(prefix_free(codes_of(g_mcbpc_intra_tbl)));
  EXPECT_TRUE(prefix_free(codes_of(g_mcbpc_inter_tbl)));
  EXPECT_TRUE(prefix_free(codes_of(g_cbpy_tbl)));
  EXPECT_TRUE(prefix_free(codes_of(g_dc_tbl_luma)));
  EXPECT_TRUE(prefix_free(codes_of(g_dc_tbl_chroma)));
  EXPECT_TRUE(prefix_free(codes_of(g_mv_tbl)));
  const auto intra = tcoef_codes(Mp4Enc_IntraTcoefCode);
  const auto inter = tcoef_codes(Mp4Enc_InterTcoefCode);
  // 102 codes plus the escape.
  EXPECT_EQ(intra.size(), 103u);
  EXPECT_EQ(inter.size(), 103u);
  EXPECT_TRUE(prefix_free(intra));
  EXPECT_TRUE(prefix_free(inter));
  EXPECT_EQ(g_mcbpc_intra_tbl.size(), 9u);
  EXPECT_EQ(bits_of(g_mcbpc_intra_tbl[0]), "000000001");
  for (int cbpc = 0; cbpc < 4; ++cbpc) {
    EXPECT_GT(g_mcbpc_inter_tbl[3 + 8 * cbpc].len, 0) << cbpc;
    // Entries sit at type + 8 * cbpc, so types 5 to 7 of cbpc 1 are entries 13 to 15. For cbpc 3
    // this loop does not run, which leaves entries 29 to 31 unexamined.
    for (int type = 5; type < 8 && cbpc < 3; ++type) EXPECT_EQ(g_mcbpc_inter_tbl[type + 8 * cbpc].len, 0);
  }
}

// One half of a TCOEF table, for one value of last, with the limits its codes must reach but not
// pass.
struct TcoefLimits {
  const char* name;
  Lookup lookup;
  const Mp4EncByteTable<128>* max_level;
  const uint8_t* max_run;
  int last;
  int max_run_at;  // first entry of this last value in the RMAX table
  int runs;        // runs 0..runs-1 have codes
  int levels;      // levels 1..levels
};

class EncTcoefLimits : public ::testing::TestWithParam<TcoefLimits> {};

// Codes exist exactly inside the limits, for every level up to LMAX(run), and
// the LMAX and RMAX tables agree with them.
TEST_P(EncTcoefLimits, CodesLieInsideTheLimitsAndMatchTheLimitTables) {
  const TcoefLimits& t = GetParam();
  int max_level_seen = 0;
  for (int run = 0; run < 64; ++run) {
    int lmax = 0;
    for (int level = 1; level < 64; ++level) {
      const bool has = t.lookup(t.last, run, level) != nullptr;
      if (has) {
        EXPECT_LT(run, t.runs) << run;
        EXPECT_LE(level, t.levels) << level;
        // lmax is the last level found, so codes must run on from level 1 without a gap: levels 1,
        // 2 and 4 would fail at 4, where lmax is still 2.
        EXPECT_EQ(lmax, level - 1) << "gap at run " << run << " level " << level;
        lmax = level;
      }
    }
    // Also holds for runs without codes, where the table must say 0. Run 5 with last 1 is read at
    // index 69.
    EXPECT_EQ((*t.max_level)[64 * t.last + run], lmax) << "run " << run;
    if (run < t.runs) {
      EXPECT_GT(lmax, 0) << "run " << run;
    }
    if (lmax > max_level_seen) max_level_seen = lmax;
  }
  // The level limit must be reached by some run, not merely respected.
  EXPECT_EQ(max_level_seen, t.levels);
  for (int level = 1; level <= t.levels; ++level) {
    // Runs ascend, so the last hit is the largest. If a level had no code, -1 would remain, which
    // no uint8_t entry can equal.
    int rmax = -1;
    for (int run = 0; run < 64; ++run) {
      if (t.lookup(t.last, run, level)) rmax = run;
    }
    EXPECT_EQ(t.max_run[t.max_run_at + level], rmax) << "level " << level;
  }
}

// Since levels start at 1, the RMAX entries of the last = 1 rows begin one past the offset: 33 for
// intra, 17 for inter.
INSTANTIATE_TEST_SUITE_P(
    Tables, EncTcoefLimits,
    ::testing::Values(
        TcoefLimits{"intra_last0", Mp4Enc_IntraTcoefCode, &g_intra_max_level, g_intra_max_run.e, 0, 0, 15, 27},
        TcoefLimits{"intra_last1", Mp4Enc_IntraTcoefCode, &g_intra_max_level, g_intra_max_run.e, 1, 32, 21, 8},
        TcoefLimits{"inter_last0", Mp4Enc_InterTcoefCode, &g_inter_max_level, g_inter_max_run.e, 0, 0, 27, 12},
        TcoefLimits{"inter_last1", Mp4Enc_InterTcoefCode, &g_inter_max_level, g_inter_max_run.e, 1, 16, 41, 3}),
    [](const ::testing::TestParamInfo<TcoefLimits>& info) { return std::string(info.param.name); });

TEST(EncVlcTables, ZigzagVisitsEveryPositionInScanOrder) {
  std::vector<int> seen(64, 0);
  // Counting visits shows the scan to be a permutation: a repeated position would leave another at
  // 0.
  for (int i = 0; i < 64; ++i) ++seen[g_standard_zigzag[i]];
  for (int i = 0; i < 64; ++i) EXPECT_EQ(seen[i], 1) << i;
  // Positions 8 and 16 lie in the first column, which tells this scan from its transpose.
  EXPECT_EQ(g_standard_zigzag[2], 8);
  EXPECT_EQ(g_standard_zigzag[3], 16);
  EXPECT_EQ(g_standard_zigzag[63], 63);
}

class EncCoders : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running on an instance that failed to set up.
  void SetUp() override { ASSERT_EQ(instance_.init({176, 144}), 0); }
  // Restarts the instance's one bitstream, so each case sees only its own bits. Text wanted from
  // an earlier case must be taken with written_bits before the next call.
  Mp4EncBitstream* bs() {
    Mp4Enc_InitBitstrm(instance_.vop());
    return instance_.vop()->bitstrm_ptr;
  }
  enc_test::Instance instance_;
};

TEST_F(EncCoders, DcDifferentialSizesAndMarker) {
  struct Case {
    int32_t d;
    int32_t block;
    const char* bits;
  };
  // Each row is a size code, then the magnitude in that many bits, inverted when negative, then a
  // marker 1 for sizes above 8. So 255 has size 8 and no marker, while -256 has size 9: 100000000
  // inverted is 011111111, followed by the marker. Blocks 4 and 5 use the chroma size codes.
  const Case cases[] = {
      {0, 0, "011"},
      {1, 0, "11 1"},
      {-1, 0, "11 0"},
      {0, 4, "11"},
      {-1, 5, "10 0"},
      {255, 0, "0000001 11111111"},
      {-256, 0, "00000001 011111111 1"},
      {2047, 4, "00000000001 11111111111 1"},
      {-3, 1, "10 00"},
  };
  for (const Case& c : cases) {
    Mp4EncBitstream* w = bs();
    Mp4Enc_IntraDC_DPCM(w, c.d, c.block);
    EXPECT_EQ(written_bits(w), pattern(c.bits)) << c.d << " block " << c.block;
  }
}

using BlockCoder = void (*)(Mp4EncBitstream*, int32_t, const int32_t*, int32_t);

std::string inter_code(int last, int run, int level) {
  // Dereferences the lookup, so it may be asked only for combinations that have a code.
  return bits_of(*Mp4Enc_InterTcoefCode(last, run, level));
}

// One block with the given levels at scan positions, coded by a coder.
struct BlockCase {
  const char* name;
  BlockCoder coder;
  std::vector<std::pair<int, int>> levels;  // (scan position, level)
  std::string bits;
};

TEST_F(EncCoders, EventsAndEscapes) {
  // Escape 1 lowers the level by LMAX: 13 - 12 codes as level 1. Escape 2 shortens the run: 30 -
  // 26 - 1 = 3. Escape 3 spells out last, a 6-bit run, a marker, a 12-bit two's complement level
  // and another marker, so -40 appears as 111111011000. In intra blocks runs count from scan
  // position 1, which makes the run before position 63 equal to 62.
  const BlockCase cases[] = {
      // run 63 - RMAX 40 - 1 = 22 has a code of its own
      {"inter_last_position_run63", Mp4Enc_Mp4InterEntropy, {{63, 1}},
       "0000011" "10" + inter_code(1, 22, 1) + "0"},
      {"intra_last_position_run62", Mp4Enc_Mp4IntraEntropy, {{63, -1}},
       pattern("0000011 11 1 111110 1 111111111111 1")},
      {"inter_escape1", Mp4Enc_Mp4InterEntropy, {{0, 13}, {1, 1}},
       "0000011" "0" + inter_code(0, 0, 1) + "0" + inter_code(1, 0, 1) + "0"},
      {"inter_escape2", Mp4Enc_Mp4InterEntropy, {{30, 1}, {31, -1}},
       "0000011" "10" + inter_code(0, 3, 1) + "0" + inter_code(1, 0, 1) + "1"},
      {"inter_escape3", Mp4Enc_Mp4InterEntropy, {{40, 100}}, pattern("0000011 11 1 101000 1 000001100100 1")},
      {"intra_escape3_negative", Mp4Enc_Mp4IntraEntropy, {{1, -40}},
       pattern("0000011 11 1 000000 1 111111011000 1")},
      {"intra_table_codes", Mp4Enc_Mp4IntraEntropy, {{0, 99}, {1, 2}, {3, -1}},
       pattern("110 0  0011 11 1")},
      {"intra_escape1_last", Mp4Enc_Mp4IntraEntropy, {{1, 9}},
       pattern("0000011 0 0111 0")},
  };
  for (const BlockCase& c : cases) {
    std::vector<int32_t> block(64, 0);
    int32_t count = 0;
    for (auto [pos, level] : c.levels) {
      block[g_standard_zigzag[pos]] = level;
      // The intra coder neither codes nor counts position 0: intra_table_codes has three levels
      // but a count of 2.
      if (pos > 0 || c.coder == Mp4Enc_Mp4InterEntropy) ++count;
    }
    Mp4EncBitstream* w = bs();
    c.coder(w, 4, block.data(), count);
    EXPECT_EQ(written_bits(w), c.bits) << c.name;
  }
}

// The coding forms that dequantise leave (2|L| + 1) QP - (QP even) with L's
// sign at every coded position and write the same bits as the plain forms.
TEST_F(EncCoders, CodingWithInverseQuantisation) {
  std::vector<int32_t> levels(64, 0);
  levels[0] = 50;
  levels[g_standard_zigzag[1]] = 3;
  levels[g_standard_zigzag[5]] = -2;
  levels[g_standard_zigzag[63]] = 1;
  for (int32_t qp : {4, 7}) {
    // A fresh copy for each QP, because the dequantising coder overwrites the levels.
    std::vector<int32_t> block = levels;
    Mp4EncBitstream* w = bs();
    // The count of 3 leaves out the DC level of 50.
    Mp4Enc_Mp4IntraEntropy(w, qp, block.data(), 3);
    const std::string plain = written_bits(w);
    w = bs();
    Mp4Enc_Mp4IntraTCOEF(w, qp, block.data(), 3);
    EXPECT_EQ(written_bits(w), plain);
    // For QP 4, level 3 becomes 7 * 4 - 1 = 27 and -2 becomes -19. For QP 7 nothing is subtracted,
    // giving 49 and -35.
    const int32_t odd = qp & 1 ? 0 : 1;
    EXPECT_EQ(block[0], 50);  // intra DC untouched
    EXPECT_EQ(block[g_standard_zigzag[1]], 7 * qp - odd);
    EXPECT_EQ(block[g_standard_zigzag[5]], -(5 * qp - odd));
    EXPECT_EQ(block[63], 3 * qp - odd);
  }
}

TEST_F(EncCoders, H263Events) {
  struct Case {
    int32_t last, run, level;
    std::string bits;
  };
  // The escape here has a single form: last, a 6-bit run and an 8-bit two's complement level, so
  // -127 is 10000001. Level 13 at run 0 goes straight to it, where the MPEG-4 inter coder would
  // first try a lowered level.
  const Case cases[] = {
      {0, 0, -127, pattern("0000011 0 000000 10000001")},
      {1, 5, 127, pattern("0000011 1 000101 01111111")},
      {0, 0, 13, pattern("0000011 0 000000 00001101")},
      {1, 40, -1, inter_code(1, 40, 1) + "1"},
      {0, 26, 1, inter_code(0, 26, 1) + "0"},
  };
  for (const Case& c : cases) {
    Mp4EncBitstream* w = bs();
    Mp4Enc_H263Event(w, c.last, c.run, c.level);
    EXPECT_EQ(written_bits(w), c.bits) << c.last << " " << c.run << " " << c.level;
  }
}

TEST_F(EncCoders, VectorDifferencesWrapIntoTheRange) {
  struct Case {
    int16_t dx, dy;
    std::string bits;
  };
  // Differences outside -32..31 wrap by 64: 33 becomes -31, and 64 becomes 0. The horizontal code
  // comes first.
  const Case cases[] = {
      {0, 0, "11"},
      {1, -1, "010 011"},
      {33, -33, pattern("0000 0000 0011 1  0000 0000 0011 0")},  // coded as -31 and +31
      {-32, 31, pattern("0000 0000 0010 1  0000 0000 0011 0")},
      {20, -21, pattern("0000 0010 00 0  0000 0001 11 1")},
      {-64, 64, "11"},
  };
  for (const Case& c : cases) {
    Mp4EncMbMode mb = {};
    // A non-zero prediction shows that the coder subtracts it: dx 33 gives a vector of 38, yet -31
    // is coded.
    mb.pred_mv = {5, -7};
    mb.mv = {static_cast<int16_t>(5 + c.dx), static_cast<int16_t>(-7 + c.dy)};
    Mp4EncBitstream* w = bs();
    Mp4Enc_EncDiffMV(w, 0, &mb);
    EXPECT_EQ(written_bits(w), pattern(c.bits)) << c.dx << " " << c.dy;
  }
}

}  // namespace
