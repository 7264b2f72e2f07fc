// Embed: a lookup table. Every input element, truncated to an integer, names
// a row of the table; the output holds those rows in input order, plus the
// bias row when there is one. The table comes in a format of its own: a flag
// word, then raw floats or a 256-entry codebook with one index byte per
// element, then the bias.
#pragma once

#include <cstdint>

#include "libfaceverify/engine/layer.h"

namespace fv {

class EmbedLayer : public Layer {
 public:
  EmbedLayer();
  using Layer::forward;

  // The four fields below in their order.
  ParamList param_fields() const override;
  // 0; −1 after the part's message on a short file, for a stream too short
  // for what the parameters announce, or for a table or bias of no values
  // (weight_data_size or num_output below 1); −100 when a table cannot be
  // allocated. From memory, a raw table and a bias that suit a float's
  // alignment stay views of the stream; a codebook table is always a copy,
  // and the bias behind its index bytes follows them without padding.
  int load_model(FILE* file) override;
  int load_model_mem(MemCursor& cursor) override;

  // A num_output × n float32 tensor for n input elements. 0; −1, nothing
  // written, for a non-float input, an element that is NaN or names no row,
  // or a table shorter than input_dim rows; −100 when the output cannot be
  // allocated.
  int forward(const Tensor& input, Tensor& output) const override;

  int32_t num_output;
  int32_t input_dim;
  int32_t bias_term;
  int32_t weight_data_size;
  Tensor weight_data;
  Tensor bias_data;
};

Layer* create_embed_layer();

}  // namespace fv
