// Picture files from outside: PNG and PNM decoding never reads past its
// input and answers a damaged file with false.
#include <cstddef>
#include <cstdint>
#include <string>

#include "face_common/image_io/face_image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  faceio::Picture p;
  std::string error;
  if (faceio::decode_png(bytes, &p, &error) || faceio::decode_pnm(bytes, &p, &error)) {
    if (p.pixels.size() != static_cast<size_t>(p.width) * p.height * p.channels) __builtin_trap();
  }
  return 0;
}
