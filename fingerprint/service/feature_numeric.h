// The feature algorithm's own mathematics. Templates and match decisions
// depend on these exact approximations, bit for bit, so the algorithm never
// calls the standard mathematical library.
#pragma once

namespace fp_feature {

// x to the power y (x > 0); single precision inside, widened at the end.
double fast_pow(double x, double y);
// e to the power x: whole part by repeated multiplication, fraction by a
// nine-term series.
double series_exp(double x);
// Square root by 14 Newton steps from x / 2; 0 gives 0.
double newton_sqrt(double x);
// Sine and cosine (radians) by a 15-term Taylor series.
double series_sin(double x);
double series_cos(double x);
// Arctangent of y / x in [-pi, pi], single precision; -0 counts as positive.
float fast_atan2(float y, float x);
// Whole part toward zero, minus 1 for negative x: the floor for x > -1.
double floor_int(double x);

}  // namespace fp_feature
