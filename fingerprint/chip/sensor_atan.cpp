// The arctangent of the orientation measures of every chip library.
#include <math.h>

#include "fingerprint/chip/fp_chip.h"

double sensor_atan(double x) {
  // Ratios beyond 2 in magnitude, and undefined ones, carry no usable
  // orientation: they answer a signed zero, so that their angle is the
  // quarter turn.
  if (isnan(x) || x > 2.0) return 0.0;
  if (x < -2.0) return -0.0;
  return atan(x);
}
