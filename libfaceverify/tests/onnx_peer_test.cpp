// The face network exported to ONNX, run by OpenCV's DNN module in float,
// against the same dequantised weights run by the engine's float paths and
// against the library's own int16 features, on 20 prepared crops: synthetic
// faces and gradients.
#include <gtest/gtest.h>

#include <cmath>
#include <opencv2/dnn.hpp>
#include <string>
#include <vector>

#include "face_common/renderer/synthetic_face.h"
#include "libfaceverify/models/onnx_export.h"
#include "libfaceverify/src/embedded_streams.h"
#include "libfaceverify/src/recognizer.h"
#include "libfaceverify/tests/fv_api_fixture.h"
#include "libfaceverify/tools/stream_builder.h"

namespace {

// The measure ignores the length of the vectors, so a common scale factor between two feature sets
// does not count as a difference. b needs at least as many elements as a, and neither may be all
// zeros, which would divide 0 by 0.
double cosine(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); i++) ab += double(a[i]) * b[i], aa += double(a[i]) * a[i], bb += double(b[i]) * b[i];
  return ab / std::sqrt(aa * bb);
}

std::vector<float> as_floats(const fv::Tensor& t) {
  const fv::Tensor f = fv::convert_to_float(t);
  return std::vector<float>(f.ptr<float>(), f.ptr<float>() + f.total());
}

// The prepared crop of a frame (the recogniser's steps) as its int16 input.
fv::Tensor prepared_crop(fv::Recognizer* r, fvtest::YuvFrame& frame, const FV_FACEINFO& face) {
  std::vector<uint8_t> bytes = frame.semi_planar(true);
  const FV_IMAGE_YUV420SP image = fvtest::sp_image(bytes, frame.width, frame.height, true);
  Image* half = nullptr;
  Image_create(&r->arena, &half, 3, frame.width / 2, frame.height / 2, frame.width / 2);
  fv::yuv_to_half_bgr(fv::planes_of(image), half);
  Image* crop = nullptr;
  fv::Tensor input;
  // The landmarks are given in full-frame coordinates and must be halved along with the picture.
  // If the crop fails, input stays empty, which the test checks before using it.
  if (fv::affineCropFaceImage(&r->arena, half, fv::halve_points(face), &crop) == 0) {
    fv::crop_to_input(*crop, input);
    Image_release(&r->arena, &crop);
  }
  // The half-size image is needed until the crop has been taken from it, and is released whether
  // or not that worked.
  Image_release(&r->arena, &half);
  return input;
}

// A grey synthetic face drawn into a 320 × 240 frame where upright_face(dx,
// dy) expects it: its box of 96 centred on (96 + dx, 96 + dy).
fvtest::YuvFrame rendered_face(int k, int dx, int dy) {
  const facesynth::Identity id = facesynth::make_identity(facesynth::kFirstHeldOutIdentity + k);
  const facesynth::HeadMesh head = facesynth::build_head(id);
  const facesynth::RenderParams render = facesynth::make_render(k, facesynth::Variation::kMild);
  const facesynth::GreyImage img = facesynth::draw_grey(id, head, render, facesynth::place_in_crop(head, render, 192));
  // Chroma 128 is neutral, so writing only the luma plane below yields a grey face on a grey
  // ground.
  fvtest::YuvFrame frame = fvtest::YuvFrame::constant(320, 240, 90, 128, 128);
  for (int y = 0; y < img.height && y + dy < frame.height; y++) {
    for (int x = 0; x < img.width && x + dx < frame.width; x++) {
      frame.y[(y + dy) * frame.width + x + dx] = img.pixels[y * img.width + x];
    }
  }
  return frame;
}

std::vector<float> run(fv::Network& net, const fv::Tensor& input) {
  fv::Tensor out;
  // EXPECT is used because ASSERT cannot appear in a function that returns a value.
  EXPECT_EQ(0, net.set_input(0, input));
  EXPECT_EQ(0, net.run());
  EXPECT_EQ(0, net.get_output(0, out));
  // out holds its own reference, so the features outlive the clearing, which leaves the network
  // empty for the next crop.
  net.clear_tensors();
  return as_floats(out);
}

TEST(OnnxPeer, OpenCvAgreesWithTheFloatAndTheFixedPointNetwork) {
  cv::dnn::Net peer = cv::dnn::readNetFromONNX(FV_NETWORK_ONNX);
  ASSERT_FALSE(peer.empty());
  // Backend and target are pinned so that the peer's arithmetic does not depend on how OpenCV was
  // configured.
  peer.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
  peer.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);

  const fv::ModelStreams s = fv::embedded_streams();
  std::string error;
  const std::string float_model =
      fvmodel::dequantised_model_stream(s.params, s.param_bytes, s.weights, s.weight_bytes, &error);
  ASSERT_FALSE(float_model.empty()) << error;
  fv::Network fixed, floating;
  // The memory loaders return the bytes consumed, so 0 is a refusal and the answer must be
  // strictly positive.
  ASSERT_GT(fixed.load_param_mem(s.params, s.param_bytes), 0);
  ASSERT_GT(fixed.load_model_mem(s.weights, s.weight_bytes), 0);
  // The memory loader requires 32-bit alignment, hence the copy out of the string.
  const fvtest::AlignedBuffer float_buf(float_model);
  ASSERT_GT(floating.load_param_mem(s.params, s.param_bytes), 0);
  ASSERT_GT(floating.load_model_mem(float_buf.data(), float_buf.size()), 0);

  fv::Recognizer* r = nullptr;
  // The recogniser serves only as the owner of the arena in which prepared_crop makes its images.
  // The networks under comparison are the two loaded above.
  ASSERT_EQ(0, fv::Recognizer_create(&r, 1, s));
  Memblock_create(&r->arena, 320 * 240 * 4 + 102400);
  double worst_float = 1.0, worst_fixed = 1.0;
  for (int k = 0; k < 20; k++) {
    SCOPED_TRACE(k);
    // The offsets move the landmarks every round, so the even rounds give different crops although
    // their gradient frame is the same.
    const int dx = k * 3, dy = (k * 7) % 40;
    fvtest::YuvFrame frame = k % 2 ? rendered_face(k, dx, dy) : fvtest::YuvFrame::gradient(320, 240);
    const fv::Tensor input = prepared_crop(r, frame, fvtest::upright_face(dx, dy));
    ASSERT_FALSE(input.empty());
    const std::vector<float> x = as_floats(input);  // planes B, G, R; Q6 values / 64
    // The Mat wraps x without copying, so x must live until forward has run. The const_cast only
    // satisfies the constructor.
    cv::Mat blob({1, 3, 96, 96}, CV_32F, const_cast<float*>(x.data()));
    peer.setInput(blob);
    const cv::Mat out = peer.forward();
    ASSERT_EQ(512u, out.total());
    const std::vector<float> opencv(out.ptr<float>(), out.ptr<float>() + 512);
    const std::vector<float> engine_float = run(floating, fv::convert_to_float(input));
    const std::vector<float> engine_fixed = run(fixed, input);
    ASSERT_EQ(512u, engine_float.size());
    ASSERT_EQ(512u, engine_fixed.size());
    // The lowest cosine over all crops is kept, so one bad crop cannot hide behind a good average.
    worst_float = std::min(worst_float, cosine(opencv, engine_float));
    worst_fixed = std::min(worst_fixed, cosine(opencv, engine_fixed));
  }
  fv::Recognizer_release(&r);
  // The float run shares the peer's weights and differs only by float rounding, so its limit is
  // tight. The int16 run also rounds its values to fixed point and gets more room.
  EXPECT_GE(worst_float, 0.9999);
  EXPECT_GE(worst_fixed, 0.99);
  RecordProperty("cosine_min_float", std::to_string(worst_float));
  RecordProperty("cosine_min_fixed", std::to_string(worst_fixed));
  std::printf("cosine min: float %.7f, int16 %.6f\n", worst_float, worst_fixed);
}

}  // namespace
