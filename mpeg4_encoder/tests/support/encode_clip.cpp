/*
 * Takes one clip through the life of an encoder instance: two stages of set-up in memory owned
 * here, configuration, header, one encode call per frame, release. Each frame is rearranged into
 * the encoder's component layout and coded, its bits are appended to the stream, and its
 * reconstruction is copied out of the padded frame. The first encoder call that fails ends the run
 * with false, so the outputs may then hold only part of the clip.
 */
#include "mpeg4_encoder/tests/support/encode_clip.h"

#include "mpeg4_encoder/include/mp4enc_api.h"
#include "mpeg4_encoder/src/records.h"

namespace enc_support {
namespace {

std::vector<uint8_t> reconstruction(const Mp4EncVopMode* vop, const FrameSize& s) {
  std::vector<uint8_t> out;
  out.reserve(s.i420_bytes());
  const Mp4EncFrame* rec = vop->rec_frm_ptr;
  const int pw = vop->padded_width;
  for (int r = 0; r < s.height; ++r) {
    // luma_origin skips the border and pw is the padded stride, so taking s.width samples per row
    // leaves the padding out.
    const uint8_t* row = rec->imgYUV[0] + vop->luma_origin + static_cast<size_t>(r) * pw;
    out.insert(out.end(), row, row + s.width);
  }
  for (int p = 1; p < 3; ++p) {
    for (int r = 0; r < s.chroma_height(); ++r) {
      const uint8_t* row = rec->imgYUV[p] + vop->chroma_origin + static_cast<size_t>(r) * (pw / 2);
      out.insert(out.end(), row, row + s.chroma_width());
    }
  }
  return out;
}

}  // namespace

bool encode_clip(const std::vector<std::vector<uint8_t>>& frames, const FrameSize& size, const ClipCoding& coding,
                 std::string* stream, std::vector<std::vector<uint8_t>>* recon, const FrameObserver& after_frame) {
  std::vector<uint8_t> internal(16384);
  MP4Handle handle = {};
  Mp4EncBuffer internal_buf = {internal.data(), 0, static_cast<uint32_t>(internal.size())};
  if (MP4EncPreInit(&handle, &internal_buf) != 0) return false;
  const int32_t extra_size = MP4Enc_ExtraMemSize(&handle, size.width, size.height);
  if (extra_size <= 0) return false;
  std::vector<uint8_t> extra(static_cast<size_t>(extra_size));
  Mp4EncBuffer extra_buf = {extra.data(), 0, static_cast<uint32_t>(extra_size)};
  // The time resolution here and the frame rate in conf are both 30, so a time_stamp of k means
  // one tick per frame.
  Mp4EncVideoFormat format = {coding.h263, size.width, size.height, 30, 0};
  if (MP4EncInit(&handle, &extra_buf, nullptr, &format) != 0) return false;
  Mp4EncConfig conf = {0, 0, 30, coding.pbetweeni, 0, coding.qp, coding.qp, coding.h263, 8};
  if (MP4EncSetConf(&handle, &conf) != 0) return false;
  Mp4EncStreamOut out = {};
  if (MP4EncGenHeader(&handle, &out) != 0) return false;
  stream->assign(reinterpret_cast<const char*>(out.p_out_buf), out.strm_size);
  recon->clear();
  const Mp4EncVopMode* vop = static_cast<Mp4EncContext*>(handle.context)->vop_mode_ptr;
  std::vector<uint8_t> y, uv;
  for (size_t k = 0; k < frames.size(); ++k) {
    to_component_layout(frames[k].data(), size, PixelFormat::kI420, &y, &uv);
    Mp4EncFrameIn in = {};
    in.p_src_y = y.data();
    in.p_src_uv = uv.data();
    in.time_stamp = static_cast<int32_t>(k);
    if (MP4EncStrmEncode(&handle, &in, &out) != 0) return false;
    stream->append(reinterpret_cast<const char*>(out.p_out_buf), out.strm_size);
    // The reconstruction is copied and the observer called before the next encode call, which
    // works on the same VOP record.
    recon->push_back(reconstruction(vop, size));
    if (after_frame) after_frame(*vop);
  }
  return MP4EncRelease(&handle) == 0;
}

}  // namespace enc_support
