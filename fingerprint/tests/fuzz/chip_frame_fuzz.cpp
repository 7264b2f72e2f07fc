// Sensor frames through each chip library's frame processing: press and
// background tests (also with sizes other than the model's), the processed
// image, the texture check, image differences and navigation. Byte 0 picks
// the model, byte 1 the size handed to the tests that take one, byte 2 the
// capture level; the rest fills the frames and backgrounds, repeated to
// their sizes. Buffers have exactly their model's size, so a read past one
// is caught. The chip libraries' state is reset for every input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <tee/reset.h>

#include <vector>

#include "fingerprint/chip/fp_chip.h"
#include "platform/tee/testing/tee_testing.h"

namespace {

// Input bytes cycled over n values.
class Filler {
 public:
  // Keeps only the pointer, so the input must outlive the filler. The fuzz entry point builds one
  // per input and uses it up before returning.
  Filler(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Successive calls continue at the shared position instead of starting over: with five input
  // bytes, bytes(3) takes bytes 0 to 2 and the next call starts at byte 3. Adding, dropping or
  // reordering a draw therefore changes what every later buffer of a saved input holds.
  std::vector<uint8_t> bytes(size_t n) {
    std::vector<uint8_t> out(n);
    for (uint8_t& b : out) b = next();
    return out;
  }
  // 12-bit samples, as the Quill chip delivers them.
  std::vector<int> samples(size_t n) {
    std::vector<int> out(n);
    // Each sample uses up two input bytes, all of one and the high half of the other: 0xAB on the
    // left and 0xCD on the right give 0xABC.
    for (int& s : out) s = (next() << 4 | next() >> 4) & 0xFFF;
    return out;
  }

 private:
  // Without the size test an input of just the three header bytes would divide by zero here; it
  // yields zeros instead.
  uint8_t next() { return size_ ? data_[pos_++ % size_] : 0; }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A size near the model's or anything: 0..255 around it.
int size_of(uint8_t pick, int model_size) { return pick < 128 ? model_size - 64 + pick : pick * 97; }

void brine(Filler& f, uint8_t pick, uint8_t level) {
  // The declarators run left to right, so the frame takes the earlier input bytes and the
  // background those that follow.
  auto frame = f.bytes(FPBRINE_FRAME_SIZE), bkg = f.bytes(FPBRINE_FRAME_SIZE);
  // Only the stated size varies, never the buffer. A pick below 128 gives the model size less 64
  // plus the pick, so 0 is 64 short, 64 is exact and 127 is 63 over; from 128 on it is pick * 97,
  // 12416 up to 24735.
  fpbrine_press_detect(frame.data(), size_of(pick, FPBRINE_FRAME_SIZE), bkg.data(), level);
  // Repeated with the true size, so that each input also runs the matching case, whatever its
  // pick.
  fpbrine_press_detect(frame.data(), FPBRINE_FRAME_SIZE, bkg.data(), level);
  int is_bkg = 0, score = 0;
  fpbrine_tell_bkg(frame.data(), size_of(pick, FPBRINE_FRAME_SIZE), 0, &is_bkg, &score);
  fpbrine_tell_bkg(frame.data(), FPBRINE_FRAME_SIZE, 0, &is_bkg, &score);
  fpbrine_bkg_score(frame.data());
  std::vector<uint8_t> image(FPBRINE_IMAGE_SIZE), previous = f.bytes(FPBRINE_IMAGE_SIZE);
  // Has to come before the texture check and the difference, which both read this image; until
  // this call it is all zeros.
  fpbrine_process_image(frame.data(), bkg.data(), image.data(), nullptr, level);
  std::vector<uint8_t> work(FPBRINE_TEXTURE_WORK_SIZE);
  fpbrine_texture_check(image.data(), work.data());
  fpbrine_image_difference(previous.data(), image.data());
  auto nav1 = f.bytes(FPBRINE_NAV_FRAME_SIZE), nav2 = f.bytes(FPBRINE_NAV_FRAME_SIZE);
  int lv = 0, cx = 0, cy = 0, offset = 0, dx = 0, dy = 0, large = 0;
  // Calibration comes before tracking, which takes the resulting offset by value and goes on with
  // the same cx and cy.
  fpbrine_nav_calibrate(bkg.data(), nav1.data(), &lv, &cx, &cy, &offset);
  fpbrine_nav_track(nav1.data(), nav2.data(), bkg.data(), offset, &cx, &cy, &dx, &dy, &large);
  std::vector<int> a(64 * 64), b(64 * 64), ai(64 * 64), bi(64 * 64);
  // Both navigation frames are passed from their second byte, which leaves FPBRINE_NAV_FRAME_SIZE
  // - 1 readable bytes in each.
  fpbrine_nav_prepare(nav1.data() + 1, nav2.data() + 1, bkg.data(), a.data(), b.data(), offset);
  fpbrine_nav_correlate(a.data(), ai.data(), b.data(), bi.data());
}

void wisp(Filler& f, uint8_t pick, uint8_t level) {
  auto frame = f.bytes(FPWISP_FRAME_SIZE), bkg = f.bytes(FPWISP_FRAME_SIZE);
  fpwisp_press_detect(frame.data(), size_of(pick, FPWISP_FRAME_SIZE), bkg.data(), level);
  fpwisp_press_detect(frame.data(), FPWISP_FRAME_SIZE, bkg.data(), level);
  int is_bkg = 0, score = 0;
  fpwisp_tell_bkg(frame.data(), size_of(pick, FPWISP_FRAME_SIZE), 0, &is_bkg, &score);
  fpwisp_tell_bkg(frame.data(), FPWISP_FRAME_SIZE, 0, &is_bkg, &score);
  fpwisp_bkg_score(frame.data());
  fpwisp_column_changed(frame.data(), bkg.data());
  std::vector<uint8_t> image(FPWISP_IMAGE_SIZE), previous = f.bytes(FPWISP_IMAGE_SIZE);
  fpwisp_process_image(frame.data(), bkg.data(), image.data(), nullptr, level);
  std::vector<uint8_t> scratch(FPWISP_TEXTURE_SCRATCH_SIZE);
  fpwisp_texture_check(image.data(), scratch.data());
  fpwisp_image_difference(previous.data(), image.data());
  auto half1 = f.bytes(FPWISP_HALF_FRAME_SIZE), half2 = f.bytes(FPWISP_HALF_FRAME_SIZE);
  auto bkg_half = f.bytes(FPWISP_HALF_FRAME_SIZE);
  std::vector<int16_t> p1(FPWISP_HALF_FRAME_SIZE), p2(FPWISP_HALF_FRAME_SIZE);
  // Both halves are prepared against the same background half but into separate outputs, since the
  // match at the end needs the two together with both centroids.
  fpwisp_nav_prepare(half1.data(), bkg_half.data(), p1.data());
  fpwisp_nav_prepare(half2.data(), bkg_half.data(), p2.data());
  std::vector<uint8_t> map(FPWISP_HALF_FRAME_SIZE);
  fpwisp_nav_area(p2.data(), map.data());
  int r1 = 0, c1 = 0, r2 = 0, c2 = 0;
  fpwisp_nav_centroid(p1.data(), &r1, &c1);
  fpwisp_nav_centroid(p2.data(), &r2, &c2);
  fpwisp_nav_match(p1.data(), p2.data(), r1, c1, r2, c2);
}

void sorrel(Filler& f, uint8_t pick, uint8_t level) {
  auto frame = f.bytes(FPSORREL_FRAME_SIZE), bkg = f.bytes(FPSORREL_FRAME_SIZE);
  // The low bit of the pick also steers the size, so type and stated size are tied: 64 is the
  // exact size as Sorrel, 65 one byte more as Tansy. The call with the true size below runs for
  // both types.
  const int type = pick & 1 ? FP_PRODUCT_ID_TANSY : FP_PRODUCT_ID_SORREL;
  fpsorrel_press_detect(type, frame.data(), size_of(pick, FPSORREL_FRAME_SIZE), bkg.data(), level);
  fpsorrel_press_detect(type, frame.data(), FPSORREL_FRAME_SIZE, bkg.data(), level);
  int is_bkg = 0, score = 0;
  fpsorrel_tell_bkg(frame.data(), size_of(pick, FPSORREL_FRAME_SIZE), 0, &is_bkg, &score);
  fpsorrel_tell_bkg(frame.data(), FPSORREL_FRAME_SIZE, 0, &is_bkg, &score);
  fpsorrel_bkg_score(frame.data());
  fpsorrel_column_changed(frame.data(), bkg.data());
  std::vector<uint8_t> image(FPSORREL_IMAGE_SIZE), previous = f.bytes(FPSORREL_IMAGE_SIZE);
  fpsorrel_process_image(frame.data(), bkg.data(), image.data(), nullptr, level);
  std::vector<uint8_t> scratch(FPSORREL_TEXTURE_SCRATCH_SIZE);
  fpsorrel_texture_check(image.data(), scratch.data());
  fpsorrel_image_difference(previous.data(), image.data());
  auto half1 = f.bytes(FPSORREL_HALF_FRAME_SIZE), half2 = f.bytes(FPSORREL_HALF_FRAME_SIZE);
  int lv = 0, cx = 0, cy = 0, offset = 0, dx = 0, dy = 0, large = 0;
  fpsorrel_nav_calibrate(bkg.data(), half1.data(), &lv, &cx, &cy, &offset);
  fpsorrel_nav_track(half1.data(), half2.data(), bkg.data(), offset, &cx, &cy, &dx, &dy, &large);
  std::vector<int> a(64 * 64), b(64 * 64), ai(64 * 64), bi(64 * 64);
  fpsorrel_nav_prepare(half1.data(), half2.data(), bkg.data(), a.data(), b.data(), lv);
  fpsorrel_nav_correlate(a.data(), ai.data(), b.data(), bi.data());
}

void quill(Filler& f, uint8_t pick, uint8_t level) {
  auto frame = f.samples(FPQUILL_FRAME_SAMPLES), bkg = f.samples(FPQUILL_FRAME_SAMPLES);
  // These calls take no stated size, so the pick serves as the range instead, kept to 0..31.
  const uint8_t range = pick % 32;
  fpquill_press_detect(frame.data(), bkg.data(), range);
  fpquill_bkg_score(frame.data(), range);
  // The level is no argument of the Quill calls; here it is the one value that fills the whole
  // previous image, where the other models draw that image from the input.
  std::vector<uint8_t> image(FPQUILL_IMAGE_SIZE), previous(FPQUILL_IMAGE_SIZE, level);
  std::vector<short> work(FPQUILL_WORK_SIZE);
  fpquill_process_image(frame.data(), bkg.data(), image.data(), work.data(), range);
  std::vector<uint8_t> scratch(FPQUILL_TEXTURE_WORK_SIZE);
  fpquill_texture_check(image.data(), scratch.data());
  fpquill_image_difference(previous.data(), image.data());
  auto start = f.samples(FPQUILL_NAV_START_SAMPLES);
  auto first = f.samples(FPQUILL_NAV_HALF_SAMPLES), second = f.samples(FPQUILL_NAV_HALF_SAMPLES);
  int cx = 0, cy = 0, blocks = 0, threshold = 0, dx = 0, dy = 0, full = 0, frames = 0;
  // Sets up the threshold and the position that the track call below carries on with.
  fpquill_nav_calibrate(bkg.data(), start.data(), &cx, &cy, &blocks, &threshold);
  fpquill_nav_track(first.data(), second.data(), bkg.data(), threshold, &cx, &cy, &dx, &dy, &full, &frames);
  std::vector<int> a(64 * 64), b(64 * 64), ai(64 * 64), bi(64 * 64);
  fpquill_nav_prepare(first.data(), second.data(), bkg.data(), a.data(), b.data(), range);
  fpquill_nav_correlate(a.data(), ai.data(), b.data(), bi.data());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The three header bytes must exist before data + 3 and size - 3 are formed; a smaller size
  // would wrap around.
  if (size < 3) return 0;
  tee_testing::ConsoleCapture console;
  teeos::reset_all();
  Filler f(data + 3, size - 3);
  // Every value of byte 0 lands on a model: 0, 4 and 8 all run Brine, and 255 leaves 3, which goes
  // to Quill by the default.
  switch (data[0] % 4) {
    case 0:
      brine(f, data[1], data[2]);
      break;
    case 1:
      wisp(f, data[1], data[2]);
      break;
    case 2:
      sorrel(f, data[1], data[2]);
      break;
    default:
      quill(f, data[1], data[2]);
      break;
  }
  // The early return for short inputs skips this, having touched no chip state.
  teeos::reset_all();
  return 0;
}
