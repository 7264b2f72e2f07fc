/*
 * Checks the token, substring and number helpers against tables of inputs and expected results.
 * The helpers work on unsigned byte pointers, so bytes() converts each table string on the way in
 * and token_of() turns a found token back into text. The searches report a miss with a null
 * pointer, while parse_number returns 0 or -1 and hands its value back through a reference.
 */
#include "modem_log/src/runtime/parse_utils.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// The pointer borrows from s and is good only while that string lives unchanged. The data ends in
// a NUL, which the get_token form without a length needs.
const uint8_t* bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The token found, or "<none>".
std::string token_of(const uint8_t* tok, unsigned len) {
  return tok ? std::string(reinterpret_cast<const char*>(tok), len) : "<none>";
}

TEST(GetToken, NulTerminatedText) {
  struct Case {
    std::string text;
    std::string token;
  } cases[] = {
      {"", "<none>"},
      {" \t \t", "<none>"},
      {"one two", "one"},
      {"\r\n\t  word\n", "word"},
      // Vertical tab and form feed are not whitespace.
      {"\va\fb c", "\va\fb"},
  };
  for (const Case& c : cases) {
    unsigned len = 0;
    const uint8_t* tok = get_token(bytes(c.text), len);
    EXPECT_EQ(token_of(tok, len), c.token) << '"' << c.text << '"';
  }
}

TEST(GetToken, LengthLimitedRange) {
  struct Case {
    // Rows with an embedded NUL give the string's length explicitly, as a plain literal would be
    // cut there.
    std::string data;
    // Counted from the start of the data, blanks included: three bytes of "   x" end just before
    // the x, so no token is found.
    unsigned len;
    std::string token;
  } cases[] = {
      {"  abc def", 9, "abc"},
      {"abcdef", 3, "abc"},               // the end of the range ends the token
      {std::string("ab\0cd", 5), 5, "ab"},  // so does a NUL byte
      {std::string("  \0ab", 5), 5, "<none>"},
      {"   x", 3, "<none>"},
      {"x", 0, "<none>"},
  };
  for (const Case& c : cases) {
    unsigned len = 0;
    const uint8_t* tok = get_token(bytes(c.data), c.len, len);
    EXPECT_EQ(token_of(tok, len), c.token) << c.data.c_str();
  }
}

// An empty pattern matches at 0, even in empty data. In "aaab" the search for "ab" has to resume
// after partial matches at 0 and 1 to arrive at 2.
TEST(FindStr, Occurrences) {
  struct Case {
    std::string data;
    std::string pat;
    int pos;  // -1: not found
  } cases[] = {
      {"Modem Assert", "Assert", 6},
      {"aaab", "ab", 2},
      {"abc", "abcd", -1},
      {"abc", "", 0},
      {"", "", 0},
      {"WCN-CP2-ALIVE", "ALIVE", 8},
      {"WCN-CP2-ALIV", "ALIVE", -1},
  };
  for (const Case& c : cases) {
    const uint8_t* p = find_str(bytes(c.data), static_cast<unsigned>(c.data.size()), bytes(c.pat),
                                static_cast<unsigned>(c.pat.size()));
    int pos = p ? static_cast<int>(p - bytes(c.data)) : -1;
    EXPECT_EQ(pos, c.pos) << c.data << " / " << c.pat;
  }
}

// The whole field must be digits, and an empty field counts as 0. 4294967295 is the largest value
// accepted; one more is refused instead of wrapping to 0.
TEST(ParseNumber, WholeField) {
  struct Case {
    std::string field;
    int ret;
    unsigned value;
  } cases[] = {
      {"0", 0, 0},
      {"4096", 0, 4096},
      {"", 0, 0},
      {"12a", -1, 0},
      {" 1", -1, 0},
      {"-1", -1, 0},
      {"4294967295", 0, 4294967295u},
      {"4294967296", -1, 0},
      {"99999999999", -1, 0},
  };
  for (const Case& c : cases) {
    unsigned value = 0;
    EXPECT_EQ(parse_number(bytes(c.field), static_cast<unsigned>(c.field.size()), value), c.ret) << c.field;
    // In failing rows the value column is only filler and isn't compared.
    if (!c.ret) {
      EXPECT_EQ(value, c.value) << c.field;
    }
  }
}

// This form stops at the first non-digit and reports how many bytes it used: "30,1" gives 30 and
// 2, leaving the caller at the comma. Unlike the whole-field form, it refuses an empty field.
TEST(ParseNumber, LeadingDigits) {
  struct Case {
    std::string field;
    int ret;
    unsigned value;
    unsigned used;
  } cases[] = {
      {"12a", 0, 12, 2},
      {"7", 0, 7, 1},
      {"30,1", 0, 30, 2},
      {"", -1, 0, 0},
      {"a1", -1, 0, 0},
      {"4294967296x", -1, 0, 0},
  };
  for (const Case& c : cases) {
    unsigned value = 0;
    unsigned used = 0;
    EXPECT_EQ(parse_number(bytes(c.field), static_cast<unsigned>(c.field.size()), value, used), c.ret) << c.field;
    if (!c.ret) {
      EXPECT_EQ(value, c.value) << c.field;
      EXPECT_EQ(used, c.used) << c.field;
    }
  }
}

}  // namespace
