// Integer square root and Q10 sine and cosine of whole degrees, from tables.
#include <cstdint>

#include "face_common/face_kit.h"

namespace {

// ⌊16 √i⌋; the unsigned copies hold it in bytes.
#if defined(FACE_KIT_DETECT) || defined(FACE_KIT_ALIGN)
using SqrtEntry = uint8_t;
#else
using SqrtEntry = int32_t;
#endif
// The largest entry is ⌊16 √255⌋ = 255, so a byte holds every value.
const SqrtEntry kSqrtTable[256] = {
    0,   16,  22,  27,  32,  35,  39,  42,  45,  48,  50,  53,  55,  57,  59,  61,  64,  65,  67,  69,  71,  73,
    75,  76,  78,  80,  81,  83,  84,  86,  87,  89,  90,  91,  93,  94,  96,  97,  98,  99,  101, 102, 103, 104,
    106, 107, 108, 109, 110, 112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126, 128, 128,
    129, 130, 131, 132, 133, 134, 135, 136, 137, 138, 139, 140, 141, 142, 143, 144, 144, 145, 146, 147, 148, 149,
    150, 150, 151, 152, 153, 154, 155, 155, 156, 157, 158, 159, 160, 160, 161, 162, 163, 163, 164, 165, 166, 167,
    167, 168, 169, 170, 170, 171, 172, 173, 173, 174, 175, 176, 176, 177, 178, 178, 179, 180, 181, 181, 182, 183,
    183, 184, 185, 185, 186, 187, 187, 188, 189, 189, 190, 191, 192, 192, 193, 193, 194, 195, 195, 196, 197, 197,
    198, 199, 199, 200, 201, 201, 202, 203, 203, 204, 204, 205, 206, 206, 207, 208, 208, 209, 209, 210, 211, 211,
    212, 212, 213, 214, 214, 215, 215, 216, 217, 217, 218, 218, 219, 219, 220, 221, 221, 222, 222, 223, 224, 224,
    225, 225, 226, 226, 227, 227, 228, 229, 229, 230, 230, 231, 231, 232, 232, 233, 234, 234, 235, 235, 236, 236,
    237, 237, 238, 238, 239, 240, 240, 241, 241, 242, 242, 243, 243, 244, 244, 245, 245, 246, 246, 247, 247, 248,
    248, 249, 249, 250, 250, 251, 251, 252, 252, 253, 253, 254, 254, 255};

// round(1024 sin i°), i = 0..90.
const int32_t kSineTable[91] = {
    0,    18,   36,   54,   71,   89,   107,  125,  143,  160,  178,  195,  213,  230,  248,  265,  282,  299,  316,
    333,  350,  367,  384,  400,  416,  433,  449,  465,  481,  496,  512,  527,  543,  558,  573,  587,  602,  616,
    630,  644,  658,  672,  685,  698,  711,  724,  737,  749,  761,  773,  784,  796,  807,  818,  828,  839,  849,
    859,  868,  878,  887,  896,  904,  912,  920,  928,  935,  943,  949,  956,  962,  968,  974,  979,  984,  989,
    994,  998,  1002, 1005, 1008, 1011, 1014, 1016, 1018, 1020, 1022, 1023, 1023, 1024, 1024};

// Widens the entry to 32 bits, so that callers can shift and multiply it without losing high bits
// in the byte copies.
uint32_t T(uint32_t i) { return kSqrtTable[i]; }

// Table estimate, then integer Newton steps; squares are formed in 64 bits so
// the final correction holds up to 2^32 − 1.
int sqrt_unsigned(uint32_t x) {
  // Dropping the four fraction bits leaves the floor: x = 200 reads 226, and 226 >> 4 = 14.
  if (x < 256) return static_cast<int>(T(x) >> 4);
  if (x < 65536) {
    uint32_t e;
    // Each right shift of x by two bits halves its root, so the estimate is scaled back by half as
    // many bits. Each range brings the index to 64..255, where the table is finest.
    if (x < 1024) e = T(x >> 2) >> 3;
    else if (x < 4096) e = T(x >> 4) >> 2;
    else if (x < 16384) e = T(x >> 6) >> 1;
    else e = T(x >> 8);
    // The estimate is never above the root and at most one below it. For x = 1089, T(68) >> 2 =
    // 32, and 33 × 33 = 1089 still fits, giving 33.
    return static_cast<int>((e + 1) * (e + 1) <= x ? e + 1 : e);
  }
  uint64_t r;
  if (x < (1u << 24)) {
    uint32_t e;
    if (x < (1u << 18)) e = T(x >> 10) << 1;
    else if (x < (1u << 20)) e = T(x >> 12) << 2;
    else if (x < (1u << 22)) e = T(x >> 14) << 3;
    else e = T(x >> 16) << 4;
    // One averaging step is enough here. The added 1 rounds up, so the result is never below the
    // floor and at most one above. For x = 100000, e = 314 and x / e = 318 give 316.
    r = (uint64_t{e} + 1 + x / e) >> 1;
  } else {
    uint32_t e;
    if (x < (1u << 26)) e = T(x >> 18) << 5;
    else if (x < (1u << 28)) e = T(x >> 20) << 6;
    else if (x < (1u << 30)) e = T(x >> 22) << 7;
    else e = T(x >> 24) << 8;
    // The coarser estimate needs two steps. For x = 2^32 − 1, e = 65280, t = 65537 and r = 65536,
    // which the correction below lowers to 65535.
    const uint64_t t = (uint64_t{e} + 1 + x / e) >> 1;
    r = (t + 1 + x / t) >> 1;
  }
  if (r * r > x) --r;
  return static_cast<int>(r);
}

// Folded in 64 bits so that |INT32_MIN| and 90 − angle cannot overflow.
int sine(int64_t deg) {
  const int64_t a = (deg < 0 ? -deg : deg) % 360;
  const int32_t s = deg < 0 ? -1 : 1;
  // Half a turn only changes the sign and sine mirrors about 90°, so the index stays in 0..90. For
  // −210: a = 210, f = 30, i = 30, v = −512, and the last negation returns 512.
  const int64_t f = a >= 180 ? a - 180 : a;
  const int64_t i = f > 90 ? 180 - f : f;
  const int32_t v = kSineTable[i] * s;
  return a >= 180 ? -v : v;
}

}  // namespace

#if defined(FACE_KIT_DETECT) || defined(FACE_KIT_ALIGN)
namespace FACE_KIT_NS {
int sqrtfix(uint32_t x) { return sqrt_unsigned(x); }
int sinfix(int deg) { return sine(deg); }
int cosfix(int deg) { return sine(90 - int64_t{deg}); }
}  // namespace FACE_KIT_NS
#else
// Negatives must be caught before the cast, which would turn −1 into 2^32 − 1 and return 65535.
int FACE_KIT_NAME(sqrtfix)(int x) { return x < 0 ? -1 : sqrt_unsigned(static_cast<uint32_t>(x)); }
int FACE_KIT_NAME(sinfix)(int deg) { return sine(deg); }
int FACE_KIT_NAME(cosfix)(int deg) { return sine(90 - int64_t{deg}); }
#endif
