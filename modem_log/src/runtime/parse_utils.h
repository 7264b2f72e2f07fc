// Token and number scanning shared by the configuration parser, the control
// socket and the CP state listeners. Whitespace is exactly space, tab, line
// feed and carriage return.
#pragma once

#include <stdint.h>

// Next token of a NUL-terminated text: its start and (tlen) its length, or
// null when only whitespace is left.
const uint8_t* get_token(const uint8_t* data, unsigned& tlen);

// Next token within len bytes; a NUL byte also ends the token.
const uint8_t* get_token(const uint8_t* data, unsigned len, unsigned& tlen);

// First occurrence of pat in data, or null. An empty pattern matches at the start.
const uint8_t* find_str(const uint8_t* data, unsigned len, const uint8_t* pat, unsigned pat_len);

// The whole field must be decimal digits whose value fits 32 bits: 0, or -1.
// An empty field gives 0 with the value 0.
int parse_number(const uint8_t* data, unsigned len, unsigned& num);

// The leading digits of a field that begins with one: 0 with the value and
// (used) the number of digits taken, or -1.
int parse_number(const uint8_t* data, unsigned len, unsigned& num, unsigned& used);

inline bool is_white_space(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
