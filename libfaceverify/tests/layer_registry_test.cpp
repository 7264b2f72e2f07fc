// The layer registry and the base layer's operations.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "libfaceverify/engine/layer_registry.h"
#include "libfaceverify/engine/layers/split.h"

namespace fv {
namespace {

// Pins down the layer registry's contents and lookups, and what a plain Layer does when nothing is
// overridden. The expected table is compared with the registry position by position, and further
// tests create layers by name and by index and compare their flags. The registry is shared by the
// whole process, and one test adds entries to it that stay there, so the other tests must hold
// with extra entries at the end.
struct Entry {
  const char* name;
  int32_t typeindex;
};

// Type index 1 has no entry, so from the second row on the index is the position plus one:
// BatchNorm is at 1 with index 2, ConvolutionDepthWise at 41 with index 42.
const Entry kTable[42] = {
    {"AbsVal", 0},  {"BatchNorm", 2},    {"Bias", 3},       {"BNLL", 4},        {"Concat", 5},
    {"Convolution", 6}, {"Crop", 7},     {"Deconvolution", 8}, {"Dropout", 9},  {"ELU", 10},
    {"Eltwise", 11}, {"Embed", 12},      {"Exp", 13},       {"Flatten", 14},    {"InnerProduct", 15},
    {"Input", 16},  {"Log", 17},         {"LRN", 18},       {"MemoryData", 19}, {"MVN", 20},
    {"Pooling", 21}, {"Power", 22},      {"PReLU", 23},     {"Proposal", 24},   {"Reduction", 25},
    {"ReLU", 26},   {"Reshape", 27},     {"ROIPooling", 28}, {"Scale", 29},     {"Sigmoid", 30},
    {"Slice", 31},  {"Softmax", 32},     {"Split", 33},     {"SPP", 34},        {"TanH", 35},
    {"Threshold", 36}, {"Tile", 37},     {"RNN", 38},       {"LSTM", 39},       {"BinaryOp", 40},
    {"UnaryOp", 41}, {"ConvolutionDepthWise", 42},
};

TEST(LayerRegistry, HoldsTheTypesInTableOrder) {
  const LayerRegistry& r = layer_registry();
  // At least 42 and not exactly 42, because EarlierEntriesWinLookups may already have registered
  // its two layers in the same process.
  ASSERT_GE(r.size(), 42u);
  for (size_t i = 0; i < 42; i++) {
    EXPECT_STREQ(kTable[i].name, r[i].name) << i;
    EXPECT_EQ(kTable[i].typeindex, r[i].typeindex) << i;
  }
}

TEST(LayerRegistry, CreatesByNameAndIndex) {
  for (Layer* l : {create_layer("Split"), create_layer(33)}) {
    // The cast shows that both lookups reach the Split entry's own factory and not one that makes
    // a bare Layer.
    ASSERT_NE(nullptr, dynamic_cast<SplitLayer*>(l));
    EXPECT_EQ(0, l->single_blob);
    delete l;
  }
  Layer* input = create_layer("Input");
  ASSERT_NE(nullptr, input);
  EXPECT_EQ(1, input->single_blob);
  EXPECT_EQ(1, input->supports_inplace);
  delete input;
  // Names are matched with their case, so "split" does not find Split.
  for (const char* name : {"split", "ArgMax", ""}) EXPECT_EQ(nullptr, create_layer(name)) << name;
  // These are the gap in the table, the first index past its end and a negative one.
  for (int32_t index : {1, 43, -1}) EXPECT_EQ(nullptr, create_layer(index)) << index;
}

TEST(LayerRegistry, ComputeLayersAndTheirFlags) {
  struct Row {
    const char* name;
    int32_t typeindex;
    uint8_t single_blob, supports_inplace;
  };
  const Row rows[] = {{"Convolution", 6, 1, 0}, {"PReLU", 23, 1, 1}, {"Pooling", 21, 1, 0},
                      {"BinaryOp", 40, 0, 0},    {"UnaryOp", 41, 1, 1},
                      {"AbsVal", 0, 1, 1},       {"BNLL", 4, 1, 1},     {"ELU", 10, 1, 1},
                      {"Exp", 13, 1, 1},         {"Log", 17, 1, 1},     {"Power", 22, 1, 1},
                      {"ReLU", 26, 1, 1},        {"Sigmoid", 30, 1, 1}, {"TanH", 35, 1, 1},
                      {"Threshold", 36, 1, 1},   {"Scale", 29, 1, 1},   {"BatchNorm", 2, 1, 1},
                      {"Bias", 3, 1, 1},         {"Eltwise", 11, 0, 0},
                      {"InnerProduct", 15, 1, 0}, {"ConvolutionDepthWise", 42, 1, 0},
                      {"Deconvolution", 8, 1, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    for (Layer* l : {create_layer(r.name), create_layer(r.typeindex)}) {
      ASSERT_NE(nullptr, l);
      EXPECT_EQ(r.single_blob, l->single_blob);
      EXPECT_EQ(r.supports_inplace, l->supports_inplace);
      delete l;
    }
  }
}

TEST(LayerRegistry, EarlierEntriesWinLookups) {
  // Being static, the counter can be used by lambdas that capture nothing.
  static int made = 0;
  // Registering a name and index already taken succeeds; the new entry is simply shadowed by the
  // earlier one.
  ASSERT_EQ(0, register_layer("Split", 33, [] { made++; return new Layer; }));
  ASSERT_EQ(0, register_layer("TestLate", 200, [] { made++; return new Layer; }));
  delete create_layer("Split");
  EXPECT_EQ(0, made);
  delete create_layer(200);
  // The count of one comes from TestLate alone, whose index 200 no earlier entry uses.
  EXPECT_EQ(1, made);
}

TEST(LayerBase, ReadersReadNothing) {
  // The base readers report success without touching their source, so a type that overrides none
  // of them leaves the stream in place for the next layer.
  Layer l;
  FILE* f = std::tmpfile();
  ASSERT_NE(nullptr, f);
  std::fputs("1 2 3 4", f);
  std::rewind(f);
  const unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  MemCursor c(bytes, sizeof bytes);
  EXPECT_EQ(0, l.load_param(f));
  EXPECT_EQ(0, l.load_param_bin(f));
  EXPECT_EQ(0, l.load_model(f));
  EXPECT_EQ(0, l.load_param_mem(c));
  EXPECT_EQ(0, l.load_model_mem(c));
  EXPECT_EQ(0L, std::ftell(f));
  EXPECT_EQ(bytes, c.pos);
  std::fclose(f);
}

TEST(LayerBase, InPlaceOverFailingForwardLeavesEmptyOutput) {
  Layer l;
  Tensor t(2, 2, 1, ELEM_INT16);
  // A failed call must not leave the input behind, where a caller could take it for the result.
  EXPECT_EQ(-1, l.forward_inplace(t));
  EXPECT_TRUE(t.empty());
  std::vector<Tensor> ts{Tensor(2, 1, 1, ELEM_INT8), Tensor(3, 1, 1, ELEM_INT8)};
  EXPECT_EQ(-1, l.forward_inplace(ts));
  // In the vector form the vector itself ends up without elements, not just with empty tensors in
  // it.
  EXPECT_TRUE(ts.empty());
}

}  // namespace
}  // namespace fv
