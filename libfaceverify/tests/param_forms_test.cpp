// Every layer type read from a text, a binary and a memory parameter stream
// written from the same values: the three layers hold the same fields, and
// each reader takes exactly its stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "libfaceverify/engine/layer_registry.h"
#include "libfaceverify/engine/layers/eltwise.h"
#include "libfaceverify/engine/layers/normalization.h"
#include "libfaceverify/engine/layers/shape_layers.h"
#include "libfaceverify/tools/stream_builder.h"

namespace fv {
namespace {

using fvtest::AlignedBuffer;

struct Streams {
  std::string text, words;
  void add(int32_t v) {
    text += std::to_string(v) + " ";
    words.append(reinterpret_cast<const char*>(&v), 4);
  }
  void add(float v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.9g ", static_cast<double>(v));
    text += buf;
    words.append(reinterpret_cast<const char*>(&v), 4);
  }
};

// Distinct values every type accepts: ints from 3 up clear every minimum,
// floats 0.5 apart. Eltwise's count is followed by that many coefficients and
// Slice's values are its only parameters.
Streams streams_for(const std::string& type, const ParamList& list) {
  Streams s;
  int32_t count = 0;
  for (size_t k = 0; k < list.fields.size(); k++) {
    if (list.fields[k].type == ParamType::kInt) {
      const int32_t v = 3 + static_cast<int32_t>(k);
      if (std::string(list.fields[k].name) == "coefficient_count") count = v;
      s.add(v);
    } else {
      s.add(0.5f + 0.5f * static_cast<float>(k));
    }
  }
  for (int32_t i = 0; i < count; i++) s.add(-1.25f * static_cast<float>(i + 1));
  if (type == "Slice") {
    for (int32_t v : {3, 1, -233, 2}) s.add(v);
  }
  return s;
}

FILE* file_of(const std::string& bytes) {
  FILE* f = std::tmpfile();
  if (f) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::rewind(f);
  }
  return f;
}

std::string bytes_of(const Tensor& t) {
  return t.empty() ? "" : std::string(static_cast<const char*>(t.data), t.byte_size());
}

// The fields' bytes, and the arrays behind them.
std::string contents(const Layer& l) {
  std::string out;
  for (const ParamField& f : l.param_fields().fields) out.append(static_cast<const char*>(f.at), 4);
  if (const auto* e = dynamic_cast<const EltwiseLayer*>(&l)) out += bytes_of(e->coefficients);
  if (const auto* s = dynamic_cast<const SliceLayer*>(&l)) out += bytes_of(s->slices);
  return out;
}

struct TypeMaker {
  std::string name;
  LayerCreator creator;
};

std::vector<TypeMaker> every_type() {
  std::vector<TypeMaker> all = {{"ArgMax", create_argmax_layer}};  // code without a registry entry
  for (const LayerRegistryEntry& e : layer_registry()) all.push_back({e.name, e.creator});
  return all;
}

TEST(ParamForms, TextBinaryAndMemoryStreamsOfTheSameValuesGiveEqualLayers) {
  for (const TypeMaker& type : every_type()) {
    SCOPED_TRACE(type.name);
    std::unique_ptr<Layer> text(type.creator()), bin(type.creator()), mem(type.creator());
    const Streams s = streams_for(type.name, text->param_fields());
    const std::string fresh = contents(*text);

    FILE* f = file_of(s.text);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, text->load_param(f));
    std::fclose(f);
    f = file_of(s.words);
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(0, bin->load_param_bin(f));
    EXPECT_EQ(static_cast<long>(s.words.size()), std::ftell(f));
    std::fclose(f);
    AlignedBuffer buf(s.words);
    MemCursor c(buf.data(), buf.size());
    EXPECT_EQ(0, mem->load_param_mem(c));
    EXPECT_EQ(c.end, c.pos);

    EXPECT_EQ(contents(*text), contents(*bin));
    EXPECT_EQ(contents(*text), contents(*mem));
    if (!s.words.empty()) {
      EXPECT_NE(fresh, contents(*text)) << "the values were not read";
    }
  }
}

}  // namespace
}  // namespace fv
