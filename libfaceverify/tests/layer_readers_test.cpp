// The registry entries and the parameter and model readers of the pyramid,
// region, proposal, shape, normalisation, lookup and recurrent layer types:
// one table over the types.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>

#include "libfaceverify/engine/layer_registry.h"
#include "libfaceverify/tools/stream_builder.h"
#include "platform/testing/stderr_capture.h"

namespace fv {
namespace {

using fvtest::AlignedBuffer;
using fvtest::words;

// Checks that the layer types of one table can be created and that their readers take exactly the
// parameters belonging to them. A row goes through the registry by name and by index, then through
// the text, binary and memory readers with its full input. Rows with parameters are also read cut
// short, as text and from memory. The table tests make a fresh layer for each reading, so one
// result cannot colour the next. Slice counts and model files one byte short have tests of their
// own.
struct ReaderRow {
  const char* name;
  int32_t typeindex;
  uint8_t single_blob, supports_inplace;
  const char* text;        // a whole parameter line (null: the type reads none)
  const char* text_short;  // one value short
  // Floats stand here as kHalf whatever the text column says, because the tests check how many
  // words are consumed and not the values: LRN's 0.0001 and 0.75 both become 0.5.
  std::vector<int32_t> mem;  // the binary and memory forms, all consumed
};

// As a bit pattern the float fits in a vector of int32_t: exponent field 126 less the bias 127
// gives 2^-1, and the fraction bits are zero.
const int32_t kHalf = 0x3f000000;  // 0.5f

const std::vector<ReaderRow>& rows() {
  static const std::vector<ReaderRow> r = {
      {"SPP", 34, 1, 0, "0 3", "0", {0, 3}},
      {"ROIPooling", 28, 0, 0, "2 2 0.5", "2 2", {2, 2, kHalf}},
      {"Proposal", 24, 0, 0, "16 16 0 10 0.7 0", "16 16 0 10 0.7", {16, 16, 0, 10, kHalf, 0}},
      {"Crop", 7, 0, 0, "1 2", "1", {1, 2}},
      {"Dropout", 9, 1, 1, nullptr, nullptr, {}},
      {"Flatten", 14, 1, 0, nullptr, nullptr, {}},
      {"Reshape", 27, 1, 0, "4 3 -1 0", "4 3 -1", {4, 3, -1, 0}},
      {"Slice", 31, 0, 0, "3 2 -233 -233", "3 2 -233", {3, 2, -233, -233}},
      {"Tile", 37, 1, 0, "1 3", "1", {1, 3}},
      {"MemoryData", 19, 1, 1, "1 2 3", "1 2", {1, 2, 3}},
      {"LRN", 18, 1, 1, "0 5 0.0001 0.75 0", "0 5 0.0001 0.75", {0, 5, kHalf, kHalf, 0}},
      {"MVN", 20, 1, 0, "1 0 0.001", "1 0", {1, 0, kHalf}},
      {"Softmax", 32, 1, 1, nullptr, nullptr, {}},
      {"Reduction", 25, 1, 0, "3 1 2.0", "3 1", {3, 1, kHalf}},
      {"Embed", 12, 1, 0, "3 3 0 9", "3 3 0", {3, 3, 0, 9}},
      {"RNN", 38, 0, 0, "2 16", "2", {2, 16}},
      {"LSTM", 39, 0, 0, "2 48", "2", {2, 48}},
  };
  return r;
}

// Returns null if no temporary file can be made; otherwise the caller owns the stream and closes
// it, which also deletes the file.
FILE* file_of(const std::string& bytes) {
  FILE* f = std::tmpfile();
  if (f) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Without this the readers would start behind the bytes just written and find nothing.
    std::rewind(f);
  }
  return f;
}

TEST(LayerReaders, CreatedByNameAndIndexWithTheirFlags) {
  for (const ReaderRow& r : rows()) {
    SCOPED_TRACE(r.name);
    for (Layer* made : {create_layer(r.name), create_layer(r.typeindex)}) {
      std::unique_ptr<Layer> l(made);
      ASSERT_NE(nullptr, l);
      EXPECT_EQ(r.single_blob, l->single_blob);
      EXPECT_EQ(r.supports_inplace, l->supports_inplace);
    }
  }
  EXPECT_EQ(nullptr, create_layer("ArgMax"));
  EXPECT_EQ(nullptr, create_layer(1));
}

TEST(LayerReaders, TextBinaryAndMemoryForms) {
  for (const ReaderRow& r : rows()) {
    SCOPED_TRACE(r.name);
    // Types without parameters skip the text reader but still go through the binary and memory
    // readers below, where they must consume zero bytes.
    if (r.text) {
      std::unique_ptr<Layer> l(create_layer(r.name));
      FILE* f = file_of(r.text);
      ASSERT_NE(nullptr, f);
      EXPECT_EQ(0, l->load_param(f));
      std::fclose(f);
      std::unique_ptr<Layer> s(create_layer(r.name));
      f = file_of(r.text_short);
      testing_support::StderrCapture err;
      EXPECT_EQ(-1, s->load_param(f));
      std::fclose(f);
      // The message goes on with a number, as in "Input load_param failed 2", so the comparison
      // stops at the space before it.
      EXPECT_TRUE(err.contains(std::string(r.name) + " load_param failed ")) << err.text();
    }
    const std::string bytes = words(r.mem);
    std::unique_ptr<Layer> b(create_layer(r.name));
    // The extra word 77 shows a reader that takes too much. Crop has two words, so the file holds
    // 12 bytes and the position must be 8 afterwards.
    FILE* f = file_of(bytes + words({77}));
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, b->load_param_bin(f));
    EXPECT_EQ(static_cast<long>(bytes.size()), std::ftell(f));
    std::fclose(f);
    // The memory form advances by exactly its words, also with more behind.
    AlignedBuffer buf(bytes + words({77}));
    std::unique_ptr<Layer> m(create_layer(r.name));
    MemCursor c(buf.data(), buf.size());
    EXPECT_EQ(0, m->load_param_mem(c));
    EXPECT_EQ(buf.data() + bytes.size(), c.pos);
    if (!r.mem.empty()) {
      // One word short: refused without reading past the stream.
      std::unique_ptr<Layer> cut(create_layer(r.name));
      // The missing word still lies in the buffer behind the cursor's end, so the refusal has to
      // come from the length given to the cursor.
      MemCursor cc(buf.data(), bytes.size() - 4);
      EXPECT_EQ(-1, cut->load_param_mem(cc));
    }
  }
}

TEST(LayerReaders, SliceCounts) {
  testing_support::StderrCapture err;
  std::unique_ptr<Layer> l(create_layer("Slice"));
  FILE* f = file_of("0");
  EXPECT_EQ(-100, l->load_param(f));  // no array, no message
  std::fclose(f);
  EXPECT_EQ("", err.text());
  f = file_of("-2 1 1");
  EXPECT_EQ(-1, l->load_param(f));
  std::fclose(f);
  // A count of 0 is consumed before the refusal, so the cursor ends 4 bytes in, in front of the 9.
  const std::string zero = words({0, 9});
  MemCursor c(zero.data(), zero.size());
  EXPECT_EQ(-100, l->load_param_mem(c));
  EXPECT_EQ(reinterpret_cast<const unsigned char*>(zero.data()) + 4, c.pos);
  // The second stream promises five values and holds two.
  const std::string negative = words({-1, 9}), past = words({5, 1, 2});
  for (const std::string* s : {&negative, &past}) {
    MemCursor k(s->data(), s->size());
    EXPECT_EQ(-1, l->load_param_mem(k));
  }
}

TEST(LayerReaders, ModelFilesShortByAByte) {
  struct Row {
    const char* name;
    std::vector<int32_t> params;
    // Size of a complete model. For RNN 6 + 6 + 4 gives the 16 of its parameters and 2 + 2 more
    // words follow; for LSTM 24 + 24 gives 48, with 8 more behind.
    size_t model_bytes;
    const char* message;
  };
  const Row cases[] = {
      {"Embed", {3, 3, 0, 9}, 4 + 9 * 4, "Embed read weight_data failed "},
      {"Embed", {3, 3, 1, 9}, 4 + 12 * 4, "Embed read bias_data failed "},
      {"RNN", {2, 16}, (6 + 6 + 4 + 2 + 2) * 4, "RNN read bias_o_data failed "},
      {"LSTM", {2, 48}, (24 + 24 + 8) * 4, "LSTM read bias_c_data failed "},
  };
  for (const Row& r : cases) {
    SCOPED_TRACE(r.message);
    // The uncut file must load without the message, which proves model_bytes right; one byte less
    // then has to fail in the last array read, the one the message names.
    for (size_t cut : {size_t{0}, size_t{1}}) {
      std::unique_ptr<Layer> l(create_layer(r.name));
      const std::string params = words(r.params);
      MemCursor pc(params.data(), params.size());
      ASSERT_EQ(0, l->load_param_mem(pc));
      FILE* f = file_of(std::string(r.model_bytes - cut, '\0'));
      testing_support::StderrCapture err;
      EXPECT_EQ(cut ? -1 : 0, l->load_model(f));
      std::fclose(f);
      EXPECT_EQ(cut != 0, err.contains(r.message)) << err.text();
    }
  }
}

}  // namespace
}  // namespace fv
