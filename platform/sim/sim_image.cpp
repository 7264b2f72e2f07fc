// phone_sim mkimage: a modem firmware image carrying a log parse library and
// its SHA-1 digest.
#include <errno.h>
#include <openssl/sha.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "platform/output_file.h"
#include "platform/sim/phone_sim.h"

namespace phone_sim {

namespace {

void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

int mkimage(const std::string& root, const std::string& phone_path, const ImageOptions& opt) {
  std::string lib(opt.lib_len, '\0');
  for (size_t i = 0; i < lib.size(); ++i) lib[i] = static_cast<char>(lib_pattern(i));
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(lib.data()), lib.size(), digest);

  std::string image(24, '\0');
  memcpy(&image[0], opt.magic.data(), std::min<size_t>(opt.magic.size(), 4));
  image[12] = 2;                                  // the modem entry
  image[13] = opt.sha1_flag ? 0x05 : 0x01;        // last entry, digest first
  put32(image, 16, 24);                           // its data's offset
  const uint64_t size = opt.entry_size >= 0 ? static_cast<uint64_t>(opt.entry_size) : lib.size() + 20;
  put32(image, 20, static_cast<uint32_t>(size));
  image.append(reinterpret_cast<const char*>(digest), sizeof digest);
  image += lib;

  // Written whole or not at all: a half image would pass for a cut one.
  const std::string host = root + phone_path;
  const size_t slash = host.rfind('/');
  if (platform::make_output_dir(host.substr(0, slash)) != 0 ||
      platform::write_output_file(host, image.data(), image.size()) != 0) {
    fprintf(stderr, "phone_sim: cannot write %s: %s\n", host.c_str(), strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace phone_sim
