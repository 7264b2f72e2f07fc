/*
 * Converts 8-bit pictures between grey, colour, 4:2:0 planes and the bytes of PNM and PNG files. A
 * Picture holds its rows top down without padding, width * height * channels bytes in all, and the
 * encoders answer one that breaks this with an empty string. The decoders work on bytes in memory,
 * build the result aside and move it into *out at the end, so a refused file leaves *out as it was
 * and puts a reason in *error. The path functions wrap them with file access.
 */
#include "face_common/tests/support/face_image_io.h"

#include <png.h>

#include <cctype>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include "platform/input_file.h"
#include "platform/output_file.h"

namespace faceio {

namespace {

// Halves go up: 76.5 gives 77. The clamp comes before the cast because converting a double outside
// 0..255 to uint8_t is undefined; 255.6 rounds to 256 and is held at 255.
uint8_t round_clamp(double v) {
  const double r = std::floor(v + 0.5);
  return static_cast<uint8_t>(r < 0.0 ? 0.0 : (r > 255.0 ? 255.0 : r));
}

}  // namespace

uint8_t luma(uint8_t r, uint8_t g, uint8_t b) { return round_clamp(0.299 * r + 0.587 * g + 0.114 * b); }

// A one-channel picture comes back as a copy. With three or four channels the first three make the
// luma and alpha is ignored; with two the first is taken as it is.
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

// Returns width * height luma bytes followed by half as many chroma bytes, or nothing unless the
// picture has three channels and even, positive sides. Pure red gives y = 76.245, stored as 76, u
// = 128 - 43.0 = 85, and v = 255.45, stored as 255.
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
      // a is the top left pixel of a 2 x 2 block and b the one below it. Even sides keep a + 1 and
      // b + 1 inside the picture.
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
          // The two planes follow each other here: a 4 x 2 picture has n = 8 and quarter = 2, so u
          // fills bytes 8 and 9 and v bytes 10 and 11.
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

// Must be passed although it does nothing: given a null flush function, libpng falls back on its
// own, which would treat the std::string as a FILE.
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
  // libpng reports errors by jumping back to this setjmp, so a failure in any later png_ call
  // before the final destroy lands in this branch, which frees the structs and drops the partial
  // output.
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

struct Cursor {
  const std::string* bytes;
  size_t at;
};

void png_take(png_structp png, png_bytep data, png_size_t length) {
  auto* c = static_cast<Cursor*>(png_get_io_ptr(png));
  // at never passes the end of the bytes, so the subtraction cannot wrap. png_error does not
  // return; it jumps to the setjmp in decode_png, and the copy below is not reached.
  if (length > c->bytes->size() - c->at) png_error(png, "truncated");
  std::memcpy(data, c->bytes->data() + c->at, length);
  c->at += length;
}

void png_quiet(png_structp, png_const_charp) {}

}  // namespace

bool decode_png(const std::string& bytes, Picture* out, std::string* error) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
    *error = "not a PNG file";
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, png_quiet);
  if (!png) {
    *error = "out of memory";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  // Kept outside the jump's reach: the rows live in the picture itself.
  Picture pic;
  std::vector<png_bytep> rows;
  // Starts behind the 8 signature bytes already checked above; png_set_sig_bytes must be told the
  // same number.
  Cursor cursor{&bytes, 8};
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    *error = "damaged PNG file";
    return false;
  }
  png_set_read_fn(png, &cursor, png_take);
  png_set_sig_bytes(png, 8);
  // A side above 16384 makes png_read_info fail, before any pixel memory is asked for.
  png_set_user_limits(png, 16384, 16384);
  png_read_info(png, info);
  const int depth = png_get_bit_depth(png, info), type = png_get_color_type(png, info);
  // These requests bring the rows to 8 bits a channel: 16-bit samples lose their low byte, palette
  // entries become RGB, and 1-bit grey becomes 0 or 255. They must precede png_read_update_info,
  // after which the getters describe the converted rows.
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
  // libpng writes png_get_rowbytes bytes through each row pointer, so any difference from stride
  // would run over the buffer sized below.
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
  // Reads on to the closing chunk, so a file cut off after its pixels is refused too.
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

bool decode_pnm(const std::string& bytes, Picture* out, std::string* error) {
  // "P5" or "P6", then width, height and maximum as decimal numbers separated
  // by white space, then one white-space byte and the pixels.
  size_t at = 0;
  // Takes at most six digits, so *v cannot overflow; a seventh makes it fail. Since just white
  // space is skipped, a "#" comment in the header is refused.
  auto number = [&](long* v) {
    while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    const size_t start = at;
    *v = 0;
    while (at < bytes.size() && std::isdigit(static_cast<unsigned char>(bytes[at])) && at - start < 6)
      *v = *v * 10 + (bytes[at++] - '0');
    return at > start && (at >= bytes.size() || !std::isdigit(static_cast<unsigned char>(bytes[at])));
  };
  long w = 0, h = 0, max = 0;
  const bool grey = bytes.compare(0, 2, "P5") == 0, colour = bytes.compare(0, 2, "P6") == 0;
  at = 2;
  if ((!grey && !colour) || !number(&w) || !number(&h) || !number(&max) || at >= bytes.size() ||
      !std::isspace(static_cast<unsigned char>(bytes[at])) || w <= 0 || h <= 0 || w > 16384 || h > 16384 ||
      max != 255) {
    *error = "not an 8-bit binary PGM or PPM file";
    return false;
  }
  // Exactly one byte is skipped, as the first pixel may itself have the value of a space or
  // newline.
  ++at;
  Picture p;
  p.width = static_cast<int>(w);
  p.height = static_cast<int>(h);
  p.channels = grey ? 1 : 3;
  const size_t n = static_cast<size_t>(w) * static_cast<size_t>(h) * static_cast<size_t>(p.channels);
  // Bytes behind the last pixel are allowed and ignored.
  if (bytes.size() - at < n) {
    *error = "truncated";
    return false;
  }
  p.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at + n));
  *out = std::move(p);
  return true;
}

// Decoder reasons get the path put in front; a read failure passes on the text of read_input_file
// unchanged.
bool read_png(const std::string& path, Picture* out, std::string* error) {
  std::string bytes;
  if (!platform::read_input_file(path, &bytes, error)) return false;
  if (decode_png(bytes, out, error)) return true;
  *error = path + ": " + *error;
  return false;
}

bool read_pnm(const std::string& path, Picture* out, std::string* error) {
  std::string bytes;
  if (!platform::read_input_file(path, &bytes, error)) return false;
  if (decode_pnm(bytes, out, error)) return true;
  *error = path + ": " + *error;
  return false;
}

bool write_file_atomically(const std::string& path, const std::string& data, std::string* error) {
  if (platform::write_output_file(path, data.data(), data.size()) == 0) return true;
  *error = platform::write_error(path);
  return false;
}

}  // namespace faceio
