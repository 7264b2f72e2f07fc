// The code tables, written as the standard lists them (bit strings without
// the sign bit) and laid out into the flat exported tables at compile time.
#include "mpeg4_encoder/src/coding/vlc_tables.h"

namespace {

// A code given as a string of '0' and '1' (blanks ignored).
constexpr Mp4EncVlcCode code_of(const char* bits) {
  // Reads the string from the most significant bit: "0101 01" gives code 21 and length 6. The
  // length has to be kept because leading zeros are part of the code. The longest strings here
  // have 12 bits, which fits the 16-bit field.
  uint16_t code = 0, len = 0;
  for (const char* p = bits; *p; ++p) {
    if (*p == ' ') continue;
    code = static_cast<uint16_t>(code << 1 | (*p == '1'));
    ++len;
  }
  return {code, len};
}

// Keeps the order of the strings, so a string's place in its list is the index that callers use.
// The size comes from the array, and a table declared with another size would not compile.
template <size_t N>
constexpr Mp4EncCodeTable<N> list_table(const char* const (&bits)[N]) {
  Mp4EncCodeTable<N> t{};
  for (size_t i = 0; i < N; ++i) t.e[i] = code_of(bits[i]);
  return t;
}

// One row of a coefficient table, in the order the standard prints it; the rows need not be
// sorted, since the layout functions below place them by value.
struct Event {
  // 1 when no nonzero coefficient follows in the block.
  int last;
  // Number of zero coefficients skipped in scan order before this one.
  int run;
  // Magnitude only; the sign is a separate bit after the code.
  int level;
  const char* bits;
};

// ISO/IEC 14496-2 Table B-17 (ITU-T H.263 Table 16): inter TCOEF.
constexpr Event kInter[] = {
    {0, 0, 1, "10"},             {0, 0, 2, "1111"},           {0, 0, 3, "0101 01"},
    {0, 0, 4, "0010 111"},       {0, 0, 5, "0001 1111"},      {0, 0, 6, "0001 0010 1"},
    {0, 0, 7, "0001 0010 0"},    {0, 0, 8, "0000 1000 01"},   {0, 0, 9, "0000 1000 00"},
    {0, 0, 10, "0000 0000 111"}, {0, 0, 11, "0000 0000 110"}, {0, 0, 12, "0000 0100 000"},
    {0, 1, 1, "110"},            {0, 1, 2, "0101 00"},        {0, 1, 3, "0001 1110"},
    {0, 1, 4, "0000 0011 11"},   {0, 1, 5, "0000 0100 001"},  {0, 1, 6, "0000 0101 0000"},
    {0, 2, 1, "1110"},           {0, 2, 2, "0001 1101"},      {0, 2, 3, "0000 0011 10"},
    {0, 2, 4, "0000 0101 0001"}, {0, 3, 1, "0110 1"},         {0, 3, 2, "0001 0001 1"},
    {0, 3, 3, "0000 0011 01"},   {0, 4, 1, "0110 0"},         {0, 4, 2, "0001 0001 0"},
    {0, 4, 3, "0000 0101 0010"}, {0, 5, 1, "0101 1"},         {0, 5, 2, "0000 0011 00"},
    {0, 5, 3, "0000 0101 0011"}, {0, 6, 1, "0100 11"},        {0, 6, 2, "0000 0010 11"},
    {0, 6, 3, "0000 0101 0100"}, {0, 7, 1, "0100 10"},        {0, 7, 2, "0000 0010 10"},
    {0, 8, 1, "0100 01"},        {0, 8, 2, "0000 0010 01"},   {0, 9, 1, "0100 00"},
    {0, 9, 2, "0000 0010 00"},   {0, 10, 1, "0010 110"},      {0, 10, 2, "0000 0101 0101"},
    {0, 11, 1, "0010 101"},      {0, 12, 1, "0010 100"},      {0, 13, 1, "0001 1100"},
    {0, 14, 1, "0001 1011"},     {0, 15, 1, "0001 0000 1"},   {0, 16, 1, "0001 0000 0"},
    {0, 17, 1, "0000 1111 1"},   {0, 18, 1, "0000 1111 0"},   {0, 19, 1, "0000 1110 1"},
    {0, 20, 1, "0000 1110 0"},   {0, 21, 1, "0000 1101 1"},   {0, 22, 1, "0000 1101 0"},
    {0, 23, 1, "0000 0100 010"}, {0, 24, 1, "0000 0100 011"}, {0, 25, 1, "0000 0101 0110"},
    {0, 26, 1, "0000 0101 0111"},
    {1, 0, 1, "0111"},           {1, 0, 2, "0000 1100 1"},    {1, 0, 3, "0000 0000 101"},
    {1, 1, 1, "0011 11"},        {1, 1, 2, "0000 0000 100"},  {1, 2, 1, "0011 10"},
    {1, 3, 1, "0011 01"},        {1, 4, 1, "0011 00"},        {1, 5, 1, "0010 011"},
    {1, 6, 1, "0010 010"},       {1, 7, 1, "0010 001"},       {1, 8, 1, "0010 000"},
    {1, 9, 1, "0001 1010"},      {1, 10, 1, "0001 1001"},     {1, 11, 1, "0001 1000"},
    {1, 12, 1, "0001 0111"},     {1, 13, 1, "0001 0110"},     {1, 14, 1, "0001 0101"},
    {1, 15, 1, "0001 0100"},     {1, 16, 1, "0001 0011"},     {1, 17, 1, "0000 1100 0"},
    {1, 18, 1, "0000 1011 1"},   {1, 19, 1, "0000 1011 0"},   {1, 20, 1, "0000 1010 1"},
    {1, 21, 1, "0000 1010 0"},   {1, 22, 1, "0000 1001 1"},   {1, 23, 1, "0000 1001 0"},
    {1, 24, 1, "0000 1000 1"},   {1, 25, 1, "0000 0001 11"},  {1, 26, 1, "0000 0001 10"},
    {1, 27, 1, "0000 0001 01"},  {1, 28, 1, "0000 0001 00"},  {1, 29, 1, "0000 0100 100"},
    {1, 30, 1, "0000 0100 101"}, {1, 31, 1, "0000 0100 110"}, {1, 32, 1, "0000 0100 111"},
    {1, 33, 1, "0000 0101 1000"}, {1, 34, 1, "0000 0101 1001"}, {1, 35, 1, "0000 0101 1010"},
    {1, 36, 1, "0000 0101 1011"}, {1, 37, 1, "0000 0101 1100"}, {1, 38, 1, "0000 0101 1101"},
    {1, 39, 1, "0000 0101 1110"}, {1, 40, 1, "0000 0101 1111"},
};

// ISO/IEC 14496-2 Table B-16: intra TCOEF.
constexpr Event kIntra[] = {
    {0, 0, 1, "10"},             {0, 0, 3, "1111"},           {0, 0, 6, "0101 01"},
    {0, 0, 9, "0010 111"},       {0, 0, 10, "0001 1111"},     {0, 0, 13, "0001 0010 1"},
    {0, 0, 14, "0001 0010 0"},   {0, 0, 17, "0000 1000 01"},  {0, 0, 18, "0000 1000 00"},
    {0, 0, 21, "0000 0000 111"}, {0, 0, 22, "0000 0000 110"}, {0, 0, 23, "0000 0100 000"},
    {0, 0, 2, "110"},            {0, 1, 2, "0101 00"},        {0, 0, 11, "0001 1110"},
    {0, 0, 19, "0000 0011 11"},  {0, 0, 24, "0000 0100 001"}, {0, 0, 25, "0000 0101 0000"},
    {0, 1, 1, "1110"},           {0, 0, 12, "0001 1101"},     {0, 0, 20, "0000 0011 10"},
    {0, 0, 26, "0000 0101 0001"}, {0, 0, 4, "0110 1"},        {0, 0, 15, "0001 0001 1"},
    {0, 1, 7, "0000 0011 01"},   {0, 0, 5, "0110 0"},         {0, 4, 2, "0001 0001 0"},
    {0, 0, 27, "0000 0101 0010"}, {0, 2, 1, "0101 1"},        {0, 2, 4, "0000 0011 00"},
    {0, 1, 9, "0000 0101 0011"}, {0, 0, 7, "0100 11"},        {0, 3, 4, "0000 0010 11"},
    {0, 6, 3, "0000 0101 0100"}, {0, 0, 8, "0100 10"},        {0, 4, 3, "0000 0010 10"},
    {0, 3, 1, "0100 01"},        {0, 8, 2, "0000 0010 01"},   {0, 4, 1, "0100 00"},
    {0, 5, 3, "0000 0010 00"},   {0, 1, 3, "0010 110"},       {0, 1, 10, "0000 0101 0101"},
    {0, 2, 2, "0010 101"},       {0, 7, 1, "0010 100"},       {0, 1, 4, "0001 1100"},
    {0, 3, 2, "0001 1011"},      {0, 0, 16, "0001 0000 1"},   {0, 1, 5, "0001 0000 0"},
    {0, 1, 6, "0000 1111 1"},    {0, 2, 3, "0000 1111 0"},    {0, 3, 3, "0000 1110 1"},
    {0, 5, 2, "0000 1110 0"},    {0, 6, 2, "0000 1101 1"},    {0, 7, 2, "0000 1101 0"},
    {0, 1, 8, "0000 0100 010"},  {0, 9, 2, "0000 0100 011"},  {0, 2, 5, "0000 0101 0110"},
    {0, 7, 3, "0000 0101 0111"},
    {1, 0, 1, "0111"},           {0, 11, 1, "0000 1100 1"},   {1, 0, 6, "0000 0000 101"},
    {1, 1, 1, "0011 11"},        {1, 0, 7, "0000 0000 100"},  {1, 2, 1, "0011 10"},
    {0, 5, 1, "0011 01"},        {1, 0, 2, "0011 00"},        {1, 5, 1, "0010 011"},
    {0, 6, 1, "0010 010"},       {1, 3, 1, "0010 001"},       {1, 4, 1, "0010 000"},
    {1, 9, 1, "0001 1010"},      {0, 8, 1, "0001 1001"},      {0, 9, 1, "0001 1000"},
    {0, 10, 1, "0001 0111"},     {1, 0, 3, "0001 0110"},      {1, 6, 1, "0001 0101"},
    {1, 7, 1, "0001 0100"},      {1, 8, 1, "0001 0011"},      {0, 12, 1, "0000 1100 0"},
    {1, 0, 4, "0000 1011 1"},    {1, 1, 2, "0000 1011 0"},    {1, 10, 1, "0000 1010 1"},
    {1, 11, 1, "0000 1010 0"},   {1, 12, 1, "0000 1001 1"},   {1, 13, 1, "0000 1001 0"},
    {1, 14, 1, "0000 1000 1"},   {0, 13, 1, "0000 0001 11"},  {1, 0, 5, "0000 0001 10"},
    {1, 1, 3, "0000 0001 01"},   {1, 2, 2, "0000 0001 00"},   {1, 3, 2, "0000 0100 100"},
    {1, 4, 2, "0000 0100 101"},  {1, 15, 1, "0000 0100 110"}, {1, 16, 1, "0000 0100 111"},
    {0, 14, 1, "0000 0101 1000"}, {1, 0, 8, "0000 0101 1001"}, {1, 5, 2, "0000 0101 1010"},
    {1, 6, 2, "0000 0101 1011"}, {1, 17, 1, "0000 0101 1100"}, {1, 18, 1, "0000 0101 1101"},
    {1, 19, 1, "0000 0101 1110"}, {1, 20, 1, "0000 0101 1111"},
};

// One flat table: events of one last value with runs in [run_lo, run_hi] and
// levels in [1, levels], at (run - run_lo) * levels + level - 1.
template <size_t N, size_t M>
constexpr Mp4EncCodeTable<N> flat_table(const Event (&events)[M], int last, int run_lo, int run_hi,
                                        int levels) {
  // Value initialisation gives unfilled slots length 0, which is how the lookups recognise a
  // combination without a code.
  Mp4EncCodeTable<N> t{};
  for (const Event& ev : events) {
    // Events outside the rectangle are dropped silently, so the bounds given for the exported
    // tables must together cover the whole list, and N must be the number of runs times levels.
    if (ev.last == last && ev.run >= run_lo && ev.run <= run_hi && ev.level <= levels) {
      // For runs 1 to 10 with 6 levels, run 3 and level 2 land at (3 - 1) * 6 + 2 - 1 = 13.
      t.e[(ev.run - run_lo) * levels + ev.level - 1] = code_of(ev.bits);
    }
  }
  return t;
}

// The largest level that has a code, for each last and run, at 64 * last + run. The first MPEG-4
// escape form subtracts this maximum from the level and codes the remainder with the normal table.
// In the inter list, last 0 and run 2 give 4. A run without any code keeps 0.
template <size_t M>
constexpr Mp4EncByteTable<128> max_level(const Event (&events)[M]) {
  Mp4EncByteTable<128> t{};
  for (const Event& ev : events) {
    uint8_t& e = t.e[64 * ev.last + ev.run];
    if (ev.level > e) e = static_cast<uint8_t>(ev.level);
  }
  return t;
}

// The counterpart by level: the longest run that has a code, at N / 2 * last + level, which the
// second MPEG-4 escape form needs to shorten a run.
template <size_t N, size_t M>
constexpr Mp4EncByteTable<N> max_run(const Event (&events)[M]) {
  // N / 2 must exceed the largest level, or levels of last 0 would spill into the half for last 1.
  // The intra list reaches level 27 and uses halves of 32; the inter list reaches 12 and uses
  // halves of 16.
  Mp4EncByteTable<N> t{};
  for (const Event& ev : events) {
    uint8_t& e = t.e[N / 2 * ev.last + ev.level];
    // A result of 0 is ambiguous: it stands both for a level coded with run 0 alone, such as intra
    // level 27, and for a level with no code.
    if (ev.run > e) e = static_cast<uint8_t>(ev.run);
  }
  return t;
}

// ISO/IEC 14496-2 Table B-6 (H.263 Table 7): MCBPC for I-VOPs.
constexpr const char* kMcbpcIntra[9] = {"0000 0000 1", "1",    "001",     "010",    "011",
                                        "0001",        "0000 01", "0000 10", "0000 11"};

// ISO/IEC 14496-2 Table B-7 (H.263 Table 8): MCBPC for P-VOPs, by
// mb_type + 8 CBPC (entries 5-7, 13-15 and 21-23 have no code).
constexpr const char* kMcbpcInter[29] = {
    "1",       "011",         "010",         "0001 1",      "0001 00",      "", "", "",
    "0011",    "0000 111",    "0000 101",    "0000 0100",   "0000 0001 00", "", "", "",
    "0010",    "0000 110",    "0000 100",    "0000 0011",   "0000 0001 1",  "", "", "",
    "0001 01", "0000 0010 1", "0000 0101",   "0000 011",    "0000 0001 01"};

// ISO/IEC 14496-2 Table B-8 (H.263 Table 9): CBPY, intra form.
constexpr const char* kCbpy[16] = {"0011",   "0010 1", "0010 0", "1001", "0001 1", "0111",
                                   "0000 10", "1011",  "0001 0", "0000 11", "0101", "1010",
                                   "0100",   "1000",   "0110",   "11"};

// ISO/IEC 14496-2 Tables B-13 and B-14: dct_dc_size_luminance and
// dct_dc_size_chrominance.
constexpr const char* kDcLuma[13] = {"011",       "11",         "10",          "010",
                                     "001",       "0001",       "0000 1",      "0000 01",
                                     "0000 001",  "0000 0001",  "0000 0000 1", "0000 0000 01",
                                     "0000 0000 001"};
// Indexed by size, the number of bits in the magnitude of the DC difference. A difference of 5 has
// size 3 and uses "001" here, but "010" in the luminance list. From size 2 on, a chrominance code
// is as long as its size.
constexpr const char* kDcChroma[13] = {"11",          "10",           "01",           "001",
                                       "0001",        "0000 1",       "0000 01",      "0000 001",
                                       "0000 0001",   "0000 0000 1",  "0000 0000 01", "0000 0000 001",
                                       "0000 0000 0001"};

// ISO/IEC 14496-2 Table B-12 (H.263 Table 14): motion_code by magnitude,
// without the sign bit.
constexpr const char* kMv[33] = {
    "1",              "01",             "001",           "0001",          "0000 11",
    "0000 101",       "0000 100",       "0000 011",      "0000 0101 1",   "0000 0101 0",
    "0000 0100 1",    "0000 0100 01",   "0000 0100 00",  "0000 0011 11",  "0000 0011 10",
    "0000 0011 01",   "0000 0011 00",   "0000 0010 11",  "0000 0010 10",  "0000 0010 01",
    "0000 0010 00",   "0000 0001 11",   "0000 0001 10",  "0000 0001 01",  "0000 0001 00",
    "0000 0000 111",  "0000 0000 110",  "0000 0000 101", "0000 0000 100", "0000 0000 011",
    "0000 0000 010",  "0000 0000 0011", "0000 0000 0010"};

}  // namespace

extern "C" {
// Entry 0 is the stuffing code, so real MBs start at entry 1.
const Mp4EncCodeTable<9> g_mcbpc_intra_tbl = list_table(kMcbpcIntra);
const Mp4EncCodeTable<29> g_mcbpc_inter_tbl = list_table(kMcbpcInter);
// Indexed by the four luma pattern bits with block 0 as the highest. Intra MBs use the pattern
// directly and inter MBs its complement, so entry 15 serves a full intra pattern and an empty
// inter one.
const Mp4EncCodeTable<16> g_cbpy_tbl = list_table(kCbpy);
const Mp4EncCodeTable<13> g_dc_tbl_luma = list_table(kDcLuma);
const Mp4EncCodeTable<13> g_dc_tbl_chroma = list_table(kDcChroma);
// Covers magnitudes 0 to 32; a magnitude of 0 takes no sign bit.
const Mp4EncCodeTable<33> g_mv_tbl = list_table(kMv);

// The inter events are cut into rectangles because the level range shrinks as runs grow; one block
// for all of them would need 2 * 41 * 12 = 984 slots, against 211 in these four. The bounds here
// are repeated in Mp4Enc_InterTcoefCode and have to change together with it.
const Mp4EncCodeTable<12> g_coeff_tbl0 = flat_table<12>(kInter, 0, 0, 0, 12);
const Mp4EncCodeTable<60> g_coeff_tbl1 = flat_table<60>(kInter, 0, 1, 10, 6);
const Mp4EncCodeTable<16> g_coeff_tbl2 = flat_table<16>(kInter, 0, 11, 26, 1);
// The last events share one rectangle of 41 runs by 3 levels, mostly gaps, since levels above 1
// exist only for runs 0 and 1.
const Mp4EncCodeTable<123> g_coeff_tbl3 = flat_table<123>(kInter, 1, 0, 40, 3);
// Intra events with last 0 fill the next four tables, again split by run. Mp4Enc_IntraTcoefCode
// holds the same bounds.
const Mp4EncCodeTable<27> g_coeff_tbl4 = flat_table<27>(kIntra, 0, 0, 0, 27);
const Mp4EncCodeTable<10> g_coeff_tbl5 = flat_table<10>(kIntra, 0, 1, 1, 10);
const Mp4EncCodeTable<40> g_coeff_tbl6 = flat_table<40>(kIntra, 0, 2, 9, 5);
const Mp4EncCodeTable<5> g_coeff_tbl7 = flat_table<5>(kIntra, 0, 10, 14, 1);
// Intra events with last 1: run 0, then runs 1 to 6, then runs 7 to 20.
const Mp4EncCodeTable<8> g_coeff_tbl8 = flat_table<8>(kIntra, 1, 0, 0, 8);
const Mp4EncCodeTable<18> g_coeff_tbl9 = flat_table<18>(kIntra, 1, 1, 6, 3);
const Mp4EncCodeTable<14> g_coeff_tbl10 = flat_table<14>(kIntra, 1, 7, 20, 1);

// The maxima come from the same event lists as the codes, so the escape decisions cannot drift
// away from the tables.
const Mp4EncByteTable<128> g_intra_max_level = max_level(kIntra);
const Mp4EncByteTable<128> g_inter_max_level = max_level(kInter);
const Mp4EncByteTable<64> g_intra_max_run = max_run<64>(kIntra);
const Mp4EncByteTable<32> g_inter_max_run = max_run<32>(kInter);

// Maps scan position to raster index: position 2 is 8, the first coefficient of the second row.
// Each index from 0 to 63 appears once, so a full walk visits the whole block.
const Mp4EncByteTable<64> g_standard_zigzag = {{
    0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
    41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
    30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63}};
}

namespace {

// Turns a gap inside a rectangle into the same null result as a value outside it, so callers have
// one test for "no code".
const Mp4EncVlcCode* present(const Mp4EncVlcCode& c) { return c.len ? &c : nullptr; }

}  // namespace

// Finds the code of an event, with level given as a magnitude; a negative level returns null. The
// returned pointer refers to a static table and must not be freed. Null means the event needs an
// escape.
const Mp4EncVlcCode* Mp4Enc_InterTcoefCode(int32_t last, int32_t run, int32_t level) {
  if (level < 1 || run < 0) return nullptr;
  if (last == 0) {
    // Run 0 has a code for each level from 1 to 12, so this row has no gaps.
    if (run == 0) return level <= 12 ? present(g_coeff_tbl0[level - 1]) : nullptr;
    // Run 3 with level 2 reads slot 13. Run 3 with level 4 reads slot 15, which is inside the
    // table but empty, and gives null.
    if (run <= 10) return level <= 6 ? present(g_coeff_tbl1[6 * (run - 1) + level - 1]) : nullptr;
    if (run <= 26) return level == 1 ? present(g_coeff_tbl2[run - 11]) : nullptr;
    return nullptr;
  }
  // Reached for any nonzero last. Run 1 with level 2 reads slot 4 and finds a code; run 5 with
  // level 2 reads slot 16, a gap.
  if (run <= 40 && level <= 3) return present(g_coeff_tbl3[3 * run + level - 1]);
  return nullptr;
}

// Works like the inter lookup with the same null convention, but intra levels reach higher at
// short runs, so runs 0 and 1 have tables of their own.
const Mp4EncVlcCode* Mp4Enc_IntraTcoefCode(int32_t last, int32_t run, int32_t level) {
  if (level < 1 || run < 0) return nullptr;
  if (last == 0) {
    if (run == 0) return level <= 27 ? present(g_coeff_tbl4[level - 1]) : nullptr;
    if (run == 1) return level <= 10 ? present(g_coeff_tbl5[level - 1]) : nullptr;
    // The table starts at run 2: run 4 with level 2 is slot 5 * 2 + 1 = 11, and run 9 with level 2
    // is slot 36. Run 9 with level 3 falls in a gap.
    if (run <= 9) return level <= 5 ? present(g_coeff_tbl6[5 * (run - 2) + level - 1]) : nullptr;
    if (run <= 14) return level == 1 ? present(g_coeff_tbl7[run - 10]) : nullptr;
    return nullptr;
  }
  if (run == 0) return level <= 8 ? present(g_coeff_tbl8[level - 1]) : nullptr;
  // Run 6 with level 2 is slot 3 * 5 + 1 = 16 and has a code, while level 3 at the same run is
  // slot 17 and has none.
  if (run <= 6) return level <= 3 ? present(g_coeff_tbl9[3 * (run - 1) + level - 1]) : nullptr;
  // Beyond run 6 level 1 alone is coded, so the run by itself is the index; runs above 20 have no
  // code.
  if (run <= 20) return level == 1 ? present(g_coeff_tbl10[run - 7]) : nullptr;
  return nullptr;
}
