// The feature algorithm of each model on outside data: an image of any
// size up to the model's largest (what the chip library handed over) and a
// template of records with any bytes and any record count (what secure
// storage held). Byte 0 picks the model, bytes 1 and 2 the image's rows and
// columns, byte 3 the record count (-2 up to two above the model's limit),
// byte 4 the extraction's stamp; the rest fills the image and then the
// records, repeated to their sizes. Every input gets a fresh instance, so
// no random draw carries over.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <tee/reset.h>

#include <memory>
#include <vector>

#include "fingerprint/service/feature_algorithm.h"
#include "fingerprint/service/feature_instances.h"
#include "fingerprint/service/fp_template_store.h"
#include "platform/tee/testing/tee_testing.h"

namespace {

using fp_feature::FeatureAlgorithm;
using fp_feature::FeatureParams;

const FeatureParams* const kModels[] = {&fp_feature::kBrineParams, &fp_feature::kWispParams,
                                        &fp_feature::kQuillParams, &fp_feature::kSorrelParams};

std::vector<uint8_t> cycled(const uint8_t* data, size_t size, size_t& pos, size_t n) {
  std::vector<uint8_t> out(n);
  for (uint8_t& b : out) b = size ? data[pos++ % size] : 0;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  tee_testing::ConsoleCapture console;
  teeos::reset_all();
  const FeatureParams& params = *kModels[data[0] % 4];
  auto algorithm = std::make_unique<FeatureAlgorithm>(params);
  if (algorithm->feature_init() != 0) abort();
  const int side = params.max_samples >= 112 * 96 ? 112 : 88;
  const int rows = 1 + data[1] % side, cols = 1 + data[2] % side;
  int count = static_cast<int>(data[3] % (params.max_records + 5)) - 2;
  const int stamp = data[4];
  const uint8_t* rest = data + 5;
  const size_t rest_size = size - 5;
  size_t pos = 0;

  // Larger than the model's largest image is refused without reading.
  auto image = cycled(rest, rest_size, pos, static_cast<size_t>(rows) * cols);
  int stored = algorithm->feature_extract(image.data(), rows, cols, stamp, stamp & 1 ? 1 : 0);
  if (rows * cols > params.max_samples && stored != -1) abort();

  // The records lie in a slot's template bytes from byte 8 on, as the
  // drivers keep them: exactly that much room.
  auto records = cycled(rest, rest_size, pos, TEMPLATE_DATA_SIZE - 8);
  algorithm->feature_match(records.data(), &count);
  int c = count;
  algorithm->feature_update(records.data(), &c);
  if (c > params.max_records && c != count) abort();
  c = count;
  algorithm->feature_merge(records.data(), &c, 0, stamp * 4);
  if (c > params.max_records && c != count) abort();
  algorithm->feature_free();
  teeos::reset_all();
  return 0;
}
