// Numeric utilities of the fingerprint library. Each result is specified to
// the bit, because it feeds thresholds elsewhere: keep the order of the
// operations and the precision of each step.
#pragma once

#include <stdint.h>

// -a for negative a (INT32_MIN stays itself).
int util_abs(int a);
// Approximate length of the vector (a, b), by two refinement steps in single
// precision.
int util_hypot(int a, int b);
// Square root by 14 Newton steps; x is 0 or positive.
double util_sqrt(double x);
// e to the power x: whole powers by repeated multiplication, the fraction by
// a ten-term series.
double util_exp(double x);
// The integer part of x, plus one for positive x (whole numbers rise too).
double util_upper_int(double x);
// Parabolic sine, x in radians within -pi to pi.
float util_sin(float x);
// Cosine through util_sin, for x from -3pi/2 to 5pi/2.
float util_cos(float x);
uint32_t util_bswap32(uint32_t x);
uint64_t util_bswap64(uint64_t x);
// Copies rows of width bytes from (x, y) of a source with the given stride;
// the caller keeps the window inside the source (the height is not read).
void util_copy_window(const uint8_t* src, int stride, int height, uint8_t* dst, int width, int rows, int x, int y);
// Two upper-case hexadecimal digits per byte, each followed by a space, or by
// a newline after every 30th byte; NUL-terminated. Returns 3 x count; more
// than 341 bytes stop after the 341st, with the NUL at out[1023] and 1023
// returned. out must hold 1024 characters for long inputs.
int util_hex_format(char* out, const uint8_t* data, int count);
// util_hex_format into a local buffer; the text goes nowhere.
int util_hex_dump(const uint8_t* data, int count);
// Formats the values into a local buffer; the text goes nowhere.
void util_int_dump(const int* values, int count);
