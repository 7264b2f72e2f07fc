// Lane-wise single-precision helpers shared by the layers that need an
// exponential or a reciprocal: one definition each, so every layer that uses
// them gives the same bits.
#pragma once

namespace fv {

// Four-lane exponential: the argument clamped to ±88.3762626647949, split
// into n·ln 2 + r, a degree-5 polynomial for e^r and 2^n built from its bits.
// NaN lanes stay NaN.
void vexp4(const float in[4], float out[4]);

// Four-lane natural logarithm: the exponent and a mantissa in
// [√½, √2) − 1, a degree-8 polynomial. Lanes at or below 0, and NaN lanes,
// give NaN with all bits set.
void vlog4(const float in[4], float out[4]);

// The engine's reciprocal estimate, refined by the caller's Newton step. On
// this host it is the exact single-precision 1 / r.
inline float recip_estimate(float r) { return 1.0f / r; }

}  // namespace fv
