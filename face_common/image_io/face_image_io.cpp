#include "face_common/image_io/face_image_io.h"

#include <png.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "platform/input_file.h"
#include "platform/output_file.h"

namespace faceio {

namespace {

uint8_t round_clamp(double v) {
  const double r = std::floor(v + 0.5);
  return static_cast<uint8_t>(r < 0.0 ? 0.0 : (r > 255.0 ? 255.0 : r));
}

}  // namespace

uint8_t luma(uint8_t r, uint8_t g, uint8_t b) { return round_clamp(0.299 * r + 0.587 * g + 0.114 * b); }

Picture to_grey(const Picture& picture) {
  if (picture.channels == 1) return picture;
  Picture g;
  g.width = picture.width;
  g.height = picture.height;
  g.channels = 1;
  const size_t n = static_cast<size_t>(picture.width) * picture.height;
  g.pixels.resize(n);
  const size_t c = static_cast<size_t>(picture.channels);
  for (size_t i = 0; i < n; ++i) {
    const uint8_t* p = picture.pixels.data() + c * i;
    g.pixels[i] = c >= 3 ? luma(p[0], p[1], p[2]) : p[0];
  }
  return g;
}

std::vector<uint8_t> to_yuv420(const Picture& rgb, YuvLayout layout) {
  const int w = rgb.width, h = rgb.height;
  if (rgb.channels != 3 || w <= 0 || h <= 0 || w % 2 || h % 2) return {};
  const size_t n = static_cast<size_t>(w) * h;
  std::vector<uint8_t> out(n + n / 2);
  std::vector<uint8_t> u(n), v(n);
  for (size_t i = 0; i < n; ++i) {
    const double r = rgb.pixels[3 * i], g = rgb.pixels[3 * i + 1], b = rgb.pixels[3 * i + 2];
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    out[i] = round_clamp(y);
    u[i] = round_clamp(128.0 + 0.564 * (b - y));
    v[i] = round_clamp(128.0 + 0.713 * (r - y));
  }
  const size_t cw = static_cast<size_t>(w) / 2, quarter = n / 4;
  for (size_t cy = 0; cy < static_cast<size_t>(h) / 2; ++cy)
    for (size_t cx = 0; cx < cw; ++cx) {
      const size_t a = 2 * cy * static_cast<size_t>(w) + 2 * cx, b = a + static_cast<size_t>(w);
      const uint8_t mu = round_clamp((u[a] + u[a + 1] + u[b] + u[b + 1]) / 4.0);
      const uint8_t mv = round_clamp((v[a] + v[a + 1] + v[b] + v[b + 1]) / 4.0);
      const size_t at = cy * cw + cx;
      switch (layout) {
        case YuvLayout::kNv21:
          out[n + 2 * at] = mv;
          out[n + 2 * at + 1] = mu;
          break;
        case YuvLayout::kNv12:
          out[n + 2 * at] = mu;
          out[n + 2 * at + 1] = mv;
          break;
        case YuvLayout::kI420:
          out[n + at] = mu;
          out[n + quarter + at] = mv;
          break;
      }
    }
  return out;
}

std::string encode_pnm(const Picture& p) {
  if ((p.channels != 1 && p.channels != 3) || p.width <= 0 || p.height <= 0 ||
      p.pixels.size() != static_cast<size_t>(p.width) * p.height * p.channels)
    return {};
  std::string s = (p.channels == 1 ? "P5\n" : "P6\n") + std::to_string(p.width) + " " + std::to_string(p.height) + "\n255\n";
  s.append(reinterpret_cast<const char*>(p.pixels.data()), p.pixels.size());
  return s;
}

namespace {

void png_append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), length);
}

void png_flush(png_structp) {}

}  // namespace

std::string encode_png(const Picture& p) {
  if ((p.channels != 1 && p.channels != 3 && p.channels != 4) || p.width <= 0 || p.height <= 0 ||
      p.pixels.size() != static_cast<size_t>(p.width) * p.height * p.channels)
    return {};
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!png) return {};
  png_infop info = png_create_info_struct(png);
  std::string out;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return {};
  }
  png_set_write_fn(png, &out, png_append, png_flush);
  const int type = p.channels == 1 ? PNG_COLOR_TYPE_GRAY : (p.channels == 3 ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGBA);
  png_set_IHDR(png, info, static_cast<png_uint_32>(p.width), static_cast<png_uint_32>(p.height), 8, type,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const size_t stride = static_cast<size_t>(p.width) * p.channels;
  for (int y = 0; y < p.height; ++y)
    png_write_row(png, const_cast<png_bytep>(p.pixels.data() + static_cast<size_t>(y) * stride));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

namespace {

// Where a decoder takes its bytes: a buffer, or a file read a piece at a
// time, never past a bound that the file's header sets. Bytes given back
// (a header looked at before the decoder starts) are taken again first.
class Source {
 public:
  explicit Source(const std::string& bytes) : bytes_(&bytes) {}
  explicit Source(FILE* file) : file_(file) {}

  // Up to n bytes into out; fewer only at the input's end, after a read
  // error or at the bound.
  size_t take(void* out, size_t n) {
    auto* to = static_cast<uint8_t*>(out);
    size_t got = 0;
    if (ahead_at_ < ahead_.size()) {
      got = std::min(n, ahead_.size() - ahead_at_);
      std::memcpy(to, ahead_.data() + ahead_at_, got);
      ahead_at_ += got;
    }
    if (got == n) return got;
    if (bytes_ != nullptr) {
      const size_t k = std::min(n - got, bytes_->size() - at_);
      std::memcpy(to + got, bytes_->data() + at_, k);
      at_ += k;
      return got + k;
    }
    const uint64_t room = bound_ - taken_;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(n - got, room));
    errno = 0;
    const size_t k = want > 0 ? std::fread(to + got, 1, want, file_) : 0;
    taken_ += k;
    if (std::ferror(file_)) {
      read_errno_ = errno != 0 ? errno : EIO;
    } else if (k == want && want < n - got && std::fgetc(file_) != EOF) {
      too_large_ = true;  // the input goes on past its bound
    }
    return got + k;
  }
  int next() {
    uint8_t b = 0;
    return take(&b, 1) == 1 ? b : -1;
  }
  void give_back(const uint8_t* data, size_t n) {
    ahead_.assign(data, data + n);
    ahead_at_ = 0;
  }
  // The most bytes the input may hold, counted from its start.
  void set_bound(uint64_t bytes, const std::string& what) {
    bound_ = bytes;
    bound_what_ = what;
  }

  bool too_large() const { return too_large_; }
  uint64_t bound() const { return bound_; }
  const std::string& bound_what() const { return bound_what_; }
  int read_errno() const { return read_errno_; }

 private:
  const std::string* bytes_ = nullptr;
  size_t at_ = 0;
  FILE* file_ = nullptr;
  uint64_t taken_ = 0, bound_ = UINT64_MAX;
  std::string bound_what_;
  bool too_large_ = false;
  int read_errno_ = 0;
  std::vector<uint8_t> ahead_;
  size_t ahead_at_ = 0;
};

std::string too_large_side(long width, long height, int max_side) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels, larger than " + std::to_string(max_side) +
         " a side";
}

constexpr uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The signature, then the IHDR chunk: length, type, width, height, depth,
// colour type, compression, filter, interlace and its CRC.
constexpr size_t kPngHeadBytes = 8 + 25;

uint32_t big_endian(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// The most bytes a PNG of this header can take: its rows of every
// interlace pass stored uncompressed, each with its filter byte, an eighth
// more for the deflate blocks' and the chunks' framing, and the other
// chunks (colour profiles, text, Exif).
uint64_t png_bound(uint64_t width, uint64_t height, int depth, int type) {
  const uint64_t channels = type == 2 ? 3 : type == 4 ? 2 : type == 6 ? 4 : 1;
  const uint64_t bits = channels * static_cast<uint64_t>(depth >= 1 && depth <= 16 ? depth : 16);
  const uint64_t raw = height * (16 + (width * bits + 7) / 8);
  return kPngHeadBytes + raw + raw / 8 + kMaxPngOtherChunkBytes;
}

void png_take(png_structp png, png_bytep data, png_size_t length) {
  auto* in = static_cast<Source*>(png_get_io_ptr(png));
  if (in->take(data, length) != length) png_error(png, "truncated");
}

void png_quiet(png_structp, png_const_charp) {}

// Decodes the PNG the source holds (its signature not yet taken); the
// header's size is checked before libpng reads further, and the source
// bounded by it.
bool decode_png_from(Source& in, Picture* out, std::string* error, int max_side) {
  uint8_t head[kPngHeadBytes];
  const size_t got = in.take(head, sizeof head);
  if (got < sizeof kPngSignature || std::memcmp(head, kPngSignature, sizeof kPngSignature) != 0) {
    *error = "not a PNG file";
    return false;
  }
  if (got < sizeof head || big_endian(head + 8) != 13 || std::memcmp(head + 12, "IHDR", 4) != 0) {
    *error = "damaged PNG file";
    return false;
  }
  const uint32_t width = big_endian(head + 16), height = big_endian(head + 20);
  if (width > static_cast<uint32_t>(max_side) || height > static_cast<uint32_t>(max_side)) {
    *error = too_large_side(width, height, max_side);
    return false;
  }
  in.set_bound(png_bound(width, height, head[24], head[25]),
               "PNG of " + std::to_string(width) + " x " + std::to_string(height) + " pixels");
  in.give_back(head + sizeof kPngSignature, sizeof head - sizeof kPngSignature);

  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, png_quiet);
  if (!png) {
    *error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Kept outside the jump's reach: the rows live in the picture itself.
  Picture pic;
  std::vector<png_bytep> rows;
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    *error = "damaged PNG file";
    return false;
  }
  png_set_read_fn(png, &in, png_take);
  png_set_sig_bytes(png, sizeof kPngSignature);
  png_set_user_limits(png, static_cast<png_uint_32>(max_side), static_cast<png_uint_32>(max_side));
  png_read_info(png, info);
  const int depth = png_get_bit_depth(png, info), type = png_get_color_type(png, info);
  if (depth == 16) png_set_strip_16(png);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  pic.width = static_cast<int>(png_get_image_width(png, info));
  pic.height = static_cast<int>(png_get_image_height(png, info));
  pic.channels = png_get_channels(png, info);
  const size_t stride = static_cast<size_t>(pic.width) * pic.channels;
  if (png_get_bit_depth(png, info) != 8 || pic.channels < 1 || pic.channels > 4 ||
      png_get_rowbytes(png, info) != stride) {
    png_destroy_read_struct(&png, &info, nullptr);
    *error = "unsupported PNG layout";
    return false;
  }
  pic.pixels.resize(stride * pic.height);
  rows.resize(static_cast<size_t>(pic.height));
  for (int y = 0; y < pic.height; ++y) rows[static_cast<size_t>(y)] = pic.pixels.data() + stride * y;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  // Grey with alpha keeps only its grey.
  if (pic.channels == 2) {
    Picture g;
    g.width = pic.width;
    g.height = pic.height;
    g.channels = 1;
    g.pixels.resize(static_cast<size_t>(pic.width) * pic.height);
    for (size_t i = 0; i < g.pixels.size(); ++i) g.pixels[i] = pic.pixels[2 * i];
    pic = std::move(g);
  }
  *out = std::move(pic);
  return true;
}

// One number of a PNM header, named what, after white space and comments
// ("#" to the end of the line); *c is the byte after it. False with *error
// set when there is none, or one of more than 9 digits.
bool pnm_number(Source& in, int* c, const std::string& what, long* v, std::string* error) {
  for (;;) {
    while (*c >= 0 && std::isspace(*c)) *c = in.next();
    if (*c != '#') break;
    while (*c >= 0 && *c != '\n') *c = in.next();
  }
  *v = 0;
  int digits = 0;
  for (; *c >= '0' && *c <= '9' && digits < 9; ++digits, *c = in.next()) *v = *v * 10 + (*c - '0');
  if (digits == 0) {
    *error = *c < 0 ? " cut short in its header" : "'s " + what + " is not a number";
  } else if (*c >= '0' && *c <= '9') {
    *error = "'s " + what + " has more than 9 digits";
  }
  return digits > 0 && !(*c >= '0' && *c <= '9');
}

// Width, height and maximum value of a PNM header, after its "P5" or "P6",
// and the one white-space byte that ends it. False with *error set to what
// follows "PGM" or "PPM" in the message.
bool pnm_header(Source& in, long* width, long* height, long* max, std::string* error) {
  int c = in.next();
  if (!pnm_number(in, &c, "width", width, error) || !pnm_number(in, &c, "height", height, error) ||
      !pnm_number(in, &c, "maximum value", max, error))
    return false;
  if (c < 0 || !std::isspace(c)) {
    *error = c < 0 ? " cut short in its header" : " header without white space before its pixels";
    return false;
  }
  if (*width <= 0 || *height <= 0) {
    *error = " of " + std::to_string(*width) + " x " + std::to_string(*height) + " pixels: no picture";
    return false;
  }
  if (*max < 1 || *max > kMaxPnmValue) {
    *error = "'s maximum value " + std::to_string(*max) + " is not 1 to " + std::to_string(kMaxPnmValue);
    return false;
  }
  return true;
}

// The samples of a picture whose maximum value is max into its 8-bit
// pixels, v x 255 / max rounded to the nearest; above 255 each takes two
// bytes, the most significant first. A row at a time, so that two-byte
// samples cost a row more than the picture. False with *error set to what
// follows "PGM" or "PPM" in the message.
bool pnm_samples(Source& in, long max, Picture* pic, std::string* error) {
  const size_t count = pic->pixels.size();
  if (max == 255) {
    if (in.take(pic->pixels.data(), count) == count) return true;
    *error = " shorter than its header says";
    return false;
  }
  std::vector<uint8_t> scaled(static_cast<size_t>(max) + 1);
  for (long v = 0; v <= max; ++v) scaled[static_cast<size_t>(v)] = static_cast<uint8_t>((510 * v + max) / (2 * max));
  const size_t bytes = max > 255 ? 2 : 1;
  const size_t row = static_cast<size_t>(pic->width) * static_cast<size_t>(pic->channels);
  std::vector<uint8_t> samples(row * bytes);
  for (size_t at = 0; at < count; at += row) {
    if (in.take(samples.data(), samples.size()) != samples.size()) {
      *error = " shorter than its header says";
      return false;
    }
    for (size_t i = 0; i < row; ++i) {
      const long v = bytes == 2 ? samples[2 * i] << 8 | samples[2 * i + 1] : samples[i];
      if (v > max) {
        *error = " sample " + std::to_string(v) + " above its maximum value " + std::to_string(max);
        return false;
      }
      pic->pixels[at + i] = scaled[static_cast<size_t>(v)];
    }
  }
  return true;
}

// "P5" or "P6", then the header (pnm_header) and the samples (pnm_samples).
bool decode_pnm_from(Source& in, Picture* out, std::string* error, int max_side) {
  const int p = in.next(), kind = in.next();
  if (p != 'P' || (kind != '5' && kind != '6')) {
    *error = "not a binary PGM (P5) or PPM (P6) file";
    return false;
  }
  const std::string name = kind == '5' ? "PGM" : "PPM";
  // White space and comments could go on for ever: the header is bounded
  // until its last number is read.
  in.set_bound(kMaxPnmHeaderBytes, "PGM or PPM header");
  long w = 0, h = 0, max = 0;
  if (!pnm_header(in, &w, &h, &max, error)) {
    *error = name + *error;
    return false;
  }
  in.set_bound(UINT64_MAX, "");  // the pixels' own count ends the read
  if (w > max_side || h > max_side) {
    *error = too_large_side(w, h, max_side);
    return false;
  }
  Picture pic;
  pic.width = static_cast<int>(w);
  pic.height = static_cast<int>(h);
  pic.channels = kind == '5' ? 1 : 3;
  pic.pixels.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(pic.channels));
  if (!pnm_samples(in, max, &pic, error)) {
    *error = name + *error;
    return false;
  }
  *out = std::move(pic);
  return true;
}

enum class FileKind { kPng, kPnm, kEither };

bool read_file(const std::string& path, FileKind kind, Picture* out, std::string* error, int max_side) {
  FILE* file = platform::open_input_file(path, error);
  if (file == nullptr) return false;
  Source in(file);
  uint8_t first[2] = {};
  const size_t got = in.take(first, sizeof first);
  in.give_back(first, got);
  const bool png = got == 2 && first[0] == kPngSignature[0] && first[1] == kPngSignature[1];
  const bool pnm = got == 2 && first[0] == 'P';
  bool ok = false;
  if (got == 0 && in.read_errno() == 0) {
    *error = "empty";
  } else if (kind == FileKind::kEither && !png && !pnm) {
    *error = "neither PGM (P5), PPM (P6) nor PNG";
  } else {
    const bool as_png = kind == FileKind::kPng || (kind == FileKind::kEither && png);
    ok = as_png ? decode_png_from(in, out, error, max_side) : decode_pnm_from(in, out, error, max_side);
  }
  const int read_errno = in.read_errno();
  std::fclose(file);
  if (ok) return true;
  if (read_errno != 0) {
    errno = read_errno;
    *error = platform::read_error(path);
  } else if (in.too_large()) {
    *error = path + ": more than " + std::to_string(in.bound()) + " bytes, larger than any " + in.bound_what() +
             " can be";
  } else {
    *error = path + ": " + *error;
  }
  return false;
}

}  // namespace

bool decode_png(const std::string& bytes, Picture* out, std::string* error, int max_side) {
  Source in(bytes);
  return decode_png_from(in, out, error, max_side);
}

bool decode_pnm(const std::string& bytes, Picture* out, std::string* error, int max_side) {
  Source in(bytes);
  return decode_pnm_from(in, out, error, max_side);
}

bool read_png(const std::string& path, Picture* out, std::string* error, int max_side) {
  return read_file(path, FileKind::kPng, out, error, max_side);
}

bool read_pnm(const std::string& path, Picture* out, std::string* error, int max_side) {
  return read_file(path, FileKind::kPnm, out, error, max_side);
}

bool read_picture(const std::string& path, Picture* out, std::string* error, int max_side) {
  return read_file(path, FileKind::kEither, out, error, max_side);
}

bool write_file_atomically(const std::string& path, const std::string& data, std::string* error) {
  if (platform::write_output_file(path, data.data(), data.size()) == 0) return true;
  *error = platform::write_error(path);
  return false;
}

}  // namespace faceio
