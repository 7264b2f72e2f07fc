// The embedded network's streams: the parameter stream's structure, the
// weight stream's records, their regeneration, and what the recogniser's
// creation accepts.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "libfaceverify/engine/layers/convolution.h"
#include "libfaceverify/engine/layers/pooling.h"
#include "libfaceverify/models/face_net.h"
#include "libfaceverify/models/weight_gen.h"
#include "libfaceverify/src/recognizer.h"
#include "libfaceverify/testing/yuv_frames.h"
#include "platform/testing/stderr_capture.h"
#include "platform/testing/test_support.h"

namespace {

using testing_support::StderrCapture;

// Checks the built-in face network from its raw streams up to a finished extraction. The parameter
// stream is loaded into a Network and its layers are compared with the expected sequence, while
// the weight stream is walked record by record by its own byte counts. Both are also compared with
// committed files and digests. The last tests create a Recognizer from the streams, intact or
// damaged, and recompute the network's input tensor from the halved image. The helpers copy the
// streams into strings, so that a test can damage a copy.
std::string embedded_params() {
  const fv::ModelStreams s = fv::embedded_streams();
  return std::string(reinterpret_cast<const char*>(s.params), s.param_bytes);
}
std::string embedded_weights() {
  const fv::ModelStreams s = fv::embedded_streams();
  return std::string(reinterpret_cast<const char*>(s.weights), s.weight_bytes);
}

TEST(FaceNetParams, StructureOfTheEmbeddedStream) {
  const std::string params = embedded_params();
  ASSERT_EQ(params.size(), 2380u);
  EXPECT_EQ(params, fvmodel::face_net_params());
  fv::Network net;
  // The memory loader returns the number of bytes consumed, so this also shows that nothing is
  // left over.
  ASSERT_EQ(net.load_param_mem(params.data(), params.size()), 2380);
  // Four layers up to the first pooling, eight blocks of eight layers and three more poolings: 4 +
  // 64 + 3 = 71.
  ASSERT_EQ(net.layers.size(), 71u);
  // One output for each of the 71 layers plus a second one for the eight Splits makes 79, so the
  // last blob is 78.
  ASSERT_EQ(net.blobs.size(), 79u);
  EXPECT_EQ(net.input_blobs, std::vector<int32_t>{0});
  EXPECT_EQ(net.output_blobs, std::vector<int32_t>{78});
  // Types in stream order, as their codes: I Input, C Convolution, R PReLU,
  // P Pooling, S Split, J Concat.
  std::string types;
  std::vector<int32_t> out_q;
  for (const auto& l : net.layers) {
    // Convolution and Pooling have to be tested before the tensor counts, since they have one
    // input and one output like the layers that end up as R.
    if (auto* c = dynamic_cast<fv::ConvolutionLayer*>(l.get())) {
      types += 'C';
      out_q.push_back(c->out_q);
    } else if (dynamic_cast<fv::PoolingLayer*>(l.get())) {
      types += 'P';
    } else if (l->inputs.empty()) {
      types += 'I';
    } else if (l->outputs.size() == 2) {
      types += 'S';
    } else if (l->inputs.size() == 2) {
      types += 'J';
    } else {
      types += 'R';
    }
  }
  const std::string block = "CRSCRCRJ";
  EXPECT_EQ(types, "ICRP" + block + block + "P" + block + block + "P" + block + block + block + block + "P");
  // 25 values, one for the first convolution and three for each of the eight blocks, in stream
  // order.
  EXPECT_EQ(out_q, (std::vector<int32_t>{12, 10, 10, 10, 8, 9, 8, 7, 8, 7, 6, 7, 6, 6, 7, 5, 5, 7, 5, 5, 7, 6, 6, 8, 6}));
  // In the first block (layers 4 to 11): the 1 × 1 expand reads the Split's
  // second output, the 3 × 3 its first, the Concat the 1 × 1 branch first.
  const auto& split = net.layers[6];
  EXPECT_EQ(net.layers[7]->inputs[0], split->outputs[1]);
  EXPECT_EQ(net.layers[9]->inputs[0], split->outputs[0]);
  EXPECT_EQ(net.layers[11]->inputs, (std::vector<int32_t>{net.layers[8]->outputs[0], net.layers[10]->outputs[0]}));
  auto* last = dynamic_cast<fv::PoolingLayer*>(net.layers[70].get());
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->pool_kind, 1);
  EXPECT_EQ(last->whole_plane, 1);
}

TEST(FaceNetWeights, RecordsHaveTheNetworksCountsAndRanges) {
  const std::string w = embedded_weights();
  ASSERT_EQ(w.size(), 1457768u);
  const std::vector<fvmodel::ConvShape> convs = fvmodel::face_net_convolutions();
  ASSERT_EQ(convs.size(), 25u);
  // Offset of the next unread byte. It moves on by the expected sizes, so one wrong count would
  // put the following headers out of place.
  size_t at = 0;
  int slopes = 0;
  // Copies the word out, as a cast pointer into a char buffer would break the aliasing rules.
  auto word = [&](size_t offset) {
    int32_t v;
    std::memcpy(&v, w.data() + offset, 4);
    return v;
  };
  for (size_t i = 0; i < convs.size(); ++i) {
    const fvmodel::ConvShape& c = convs[i];
    // Weights are outputs × kernel × kernel × inputs, biases one per output. The first convolution
    // has 64 × 3 × 3 × 3 = 1728 weights and 64 biases.
    const int32_t counts[2] = {c.num_output * c.kernel_size * c.kernel_size * c.in_channels, c.num_output};
    for (int r = 0; r < 2; ++r) {
      SCOPED_TRACE("convolution " + std::to_string(i) + (r == 0 ? " weights" : " biases"));
      // Stops the test before the five header words are read beyond the end of the string.
      ASSERT_LE(at + 20, w.size());
      // 20 bytes of header and two per int16 value.
      EXPECT_EQ(word(at), 20 + 2 * counts[r]);  // byte_count
      EXPECT_EQ(word(at + 4), 3);               // int16
      EXPECT_EQ(word(at + 8), counts[r]);
      const int32_t q = word(at + 12), mult = word(at + 16);
      if (r == 0) {
        EXPECT_TRUE(i == 0 ? q == 13 && mult == 3 : q >= 12 && q <= 15 && mult >= 3 && mult <= 5) << q << " " << mult;
      } else {
        EXPECT_TRUE(i == 0 ? q == 14 : q >= 7 && q <= 14) << q;
        EXPECT_EQ(mult, 1);
      }
      at += static_cast<size_t>(20 + 2 * counts[r]);
    }
    for (int32_t k = 0; k < c.num_output; ++k) {  // the PReLU's slopes: k / 128, |k| <= 127
      float s;
      std::memcpy(&s, w.data() + at + 4 * k, 4);
      // Multiplying by 128 changes just the exponent, so the comparison with the truncated value
      // is exact; a NaN fails it too.
      EXPECT_TRUE(s * 128.0f == std::trunc(s * 128.0f) && std::fabs(s) <= 127.0f / 128.0f) << s;
      ++slopes;
    }
    // Slopes are bare floats without a record header, so the next convolution's record follows
    // directly.
    at += 4 * static_cast<size_t>(c.num_output);
  }
  EXPECT_EQ(at, w.size());
  // One slope per convolution output: 64 from the first convolution and 2880 from the blocks.
  EXPECT_EQ(slopes, 2944);
  // 20 + 2 × 1728 for the weights; the biases after them take 20 + 2 × 64 = 148.
  // BadWeightStreamsAreRefused builds its offsets on these two sizes.
  EXPECT_EQ(word(0), 3476);
  EXPECT_EQ(word(3476), 148);
}

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  // The explicit length keeps digest bytes that happen to be zero from ending the string early.
  return testing_support::hex(std::string(reinterpret_cast<char*>(digest), sizeof digest));
}

TEST(FaceNetWeights, RegeneratingGivesTheCommittedStreams) {
  const std::string sums = testing_support::read_file(FV_MODELS_DIR "/streams.sha256");
  const std::string params = fvmodel::face_net_params();
  EXPECT_EQ(params, testing_support::read_file(FV_MODELS_DIR "/face_net.param.bin"));
  // Digest, two spaces and file name are the line format of sha256sum.
  EXPECT_NE(sums.find(sha256_hex(params) + "  face_net.param.bin"), std::string::npos);
  std::string log;
  const std::string weights = fvmodel::generate_weights(1, &log);
  ASSERT_EQ(weights.size(), 1457768u) << log;
  // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of over a megabyte
  // each.
  EXPECT_TRUE(weights == testing_support::read_file(FV_MODELS_DIR "/face_net.generated.weights"));
  EXPECT_NE(sums.find(sha256_hex(weights) + "  face_net.generated.weights"), std::string::npos) << sums;
}

// The stream built in is the committed trained model (or the replacement
// FV_WEIGHTS names), and the committed files match their digests.
TEST(FaceNetWeights, BuiltInStreamIsTheCommittedModel) {
  EXPECT_TRUE(embedded_weights() == testing_support::read_file(FV_WEIGHTS_FILE));
  // The cd is needed because the digest files name their targets relative to that directory; &&
  // makes a failure of either check fail the whole command.
  EXPECT_EQ(0, testing_support::run({"/bin/sh", "-c",
                                     "cd '" FV_MODELS_DIR "' && sha256sum --quiet -c fv_weights.bin.sha256 && "
                                     "sha256sum --quiet -c fv_float_weights.bin.sha256"}));
  EXPECT_EQ(1457768u, testing_support::read_file(FV_MODELS_DIR "/fv_weights.bin").size());
}

// Releases the recogniser after each test, also when an ASSERT has left the body early. After a
// refused creation r_ is null and is passed on like that.
class RecognizerCreate : public ::testing::Test {
 protected:
  void TearDown() override { fv::Recognizer_release(&r_); }
  fv::Recognizer* r_ = nullptr;
};

TEST_F(RecognizerCreate, WeightsAreViewsOfTheEmbeddedStream) {
  ASSERT_EQ(fv::Recognizer_create(&r_, 2, fv::embedded_streams()), FACE_OK);
  const fv::ModelStreams s = fv::embedded_streams();
  auto* conv = dynamic_cast<fv::ConvolutionLayer*>(r_->network->layers[1].get());
  ASSERT_NE(conv, nullptr);
  const auto* data = static_cast<const unsigned char*>(conv->weight_data.data);
  // The pointer lies in the stream itself, just behind the 20-byte header of the first record. The
  // weights are not copied, so the stream has to outlive the recogniser.
  EXPECT_EQ(data, s.weights + 20);
  EXPECT_EQ(r_->network->thread_count, 2);
  EXPECT_EQ(r_->threadNum, 2);
  // Creation alone sets up no arena; its size is checked after an extraction further down.
  EXPECT_EQ(r_->arena.base, nullptr);
}

TEST_F(RecognizerCreate, BadWeightStreamsAreRefused) {
  const std::string good = embedded_weights();
  std::string q16 = good;
  const int32_t sixteen = 16;
  // 3476 + 148 + 256 = 3880 is where the second convolution's weight record starts, behind the
  // first one's weights, biases and 64 slopes; its q is 12 bytes in. 16 is one more than the
  // largest q in the embedded weights.
  std::memcpy(&q16[3476 + 148 + 64 * 4 + 12], &sixteen, 4);  // the second convolution's weight q
  std::string nan_slope = good;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The first slope of the first PReLU, directly behind the bias record.
  std::memcpy(&nan_slope[3476 + 148], &nan, 4);
  // Four bytes less takes away exactly the last slope.
  const std::string truncated = good.substr(0, good.size() - 4);
  const std::string params = embedded_params();
  for (const std::string* w : std::vector<const std::string*>{&truncated, &q16, &nan_slope}) {
    fvtest::AlignedBuffer pb(params), wb(*w);
    StderrCapture err;
    EXPECT_EQ(fv::Recognizer_create(&r_, 1, fv::ModelStreams{pb.data(), pb.size(), wb.data(), wb.size()}),
              FACE_ERR_FAILED);
    // The pointer has to be null after a refusal, as the next round and TearDown use the same
    // member.
    EXPECT_EQ(r_, nullptr);
    EXPECT_TRUE(err.contains("ERROR: code=-1 (Invalid model stream.)\n\tin function Recognizer_create, "))
        << err.text();
  }
}

}  // namespace

namespace {

// One extraction with its steps kept: the identity-crop frame's input tensor
// is the half image's top-left 96 × 96, normalised.
TEST_F(RecognizerCreate, ExtractionStepsOfTheIdentityCropFrame) {
  ASSERT_EQ(fv::Recognizer_create(&r_, 1, fv::embedded_streams()), FACE_OK);
  fvtest::YuvFrame f = fvtest::YuvFrame::texture(256, 256, 4);
  std::vector<uint8_t> nv21 = f.semi_planar(true);
  const FV_IMAGE_YUV420SP image = fvtest::sp_image(nv21, 256, 256, true);
  const FV_FACEINFO face = fvtest::points({48, 72, 64, 72, 128, 72, 144, 72, 96, 110, 80, 152, 112, 152});
  std::vector<int16_t> feature(512, 0);
  fv::Extraction steps;
  ASSERT_EQ(fv::fvExtractFeature(r_, fv::planes_of(image), 0, face, feature.data(), &steps), FACE_OK);
  ASSERT_NE(steps.half, nullptr);
  EXPECT_EQ(steps.half->width, 128);
  EXPECT_EQ(steps.input.q, 6);
  // Counted and checked once, so that a systematic error gives one failure and not up to 27648.
  int mismatches = 0;
  for (int k = 0; k < 3; ++k)
    for (int y = 0; y < 96; ++y)
      for (int x = 0; x < 96; ++x) {
        // The half image is three planes of 128 rows of 128, the tensor has rows of 96. For k = 1,
        // y = 2, x = 3 the pixel is at 130 × 128 + 3 = 16643 and the tensor value at 2 × 96 + 3 =
        // 195 of its channel.
        const int pixel = steps.half->data[(k * 128 + y) * 128 + x];
        // The shift rounds down, which a division by 2 would not do: pixel 127 gives -1 and not 0.
        // Pixel 0 gives -64 and 255 gives 63.
        mismatches += steps.input.channel_ptr<int16_t>(k)[y * 96 + x] != ((pixel - 128) >> 1);
      }
  EXPECT_EQ(mismatches, 0);
  // The network must not hold on to tensors between extractions, even when the caller asked for
  // the steps.
  EXPECT_TRUE(r_->network->blob_tensors.empty() ||
              std::all_of(r_->network->blob_tensors.begin(), r_->network->blob_tensors.end(),
                          [](const fv::Tensor& t) { return t.empty(); }));
  // Comes after the last use of steps.half. The arena is emptied by hand here, whereas the run
  // without steps has to bring top back to base itself, as checked below.
  Memblock_clear(&r_->arena);
  // The same extraction without steps gives the same feature.
  std::vector<int16_t> again(512, 0);
  ASSERT_EQ(fv::fvExtractFeature(r_, fv::planes_of(image), 0, face, again.data()), FACE_OK);
  EXPECT_EQ(again, feature);
  EXPECT_EQ(r_->arena.top, r_->arena.base);
  // 65536 bytes for the 256 × 256 frame and a fixed 102400.
  EXPECT_EQ(r_->arena.size, 256 * 256 + 102400);
}

}  // namespace
