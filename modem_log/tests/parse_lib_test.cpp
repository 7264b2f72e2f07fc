// The modem's parse library saved from its firmware image, in-process: the
// image's layout checks and the decision to save.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/log_capture.h"
#include "modem_log/tests/wan_rig.h"

namespace {

using modem_test::kModemDir;
using modem_test::WanRig;
using testing_support::file_exists;
using testing_support::read_file;
using testing_support::write_file;

constexpr const char kImage[] = "/dev/block/by-name/l_modem";

// Stores v least significant byte first, so 24 becomes 18 00 00 00 in hex. The string must already
// reach at + 4, because bytes are overwritten and nothing is appended.
void put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An "SCI1" image with one entry: digest and library.
struct Image {
  std::string magic = "SCI1";
  uint8_t type = 2;
  uint8_t flags = 0x05;
  std::string digest = std::string(20, '\x5A');
  std::string lib = std::string(1000, 'L');
  long long entry_size = -1;  // -1: digest and library

  // Builds a 24-byte header followed by the digest and the library. The word at 16 holds 24, where
  // the digest begins, and the word at 20 holds the entry size. With the defaults that size is 20
  // + 1000 = 1020 and the image is 1044 bytes long. The fields aren't checked against each other,
  // so a test can set one of them wrong and leave the rest intact.
  std::string bytes() const {
    std::string img(24, '\0');
    img.replace(0, 4, magic);
    img[12] = static_cast<char>(type);
    img[13] = static_cast<char>(flags);
    put32(img, 16, 24);
    put32(img, 20, entry_size >= 0 ? static_cast<uint32_t>(entry_size) : static_cast<uint32_t>(20 + lib.size()));
    return img + digest + lib;
  }
  // Two uppercase hex digits per byte, so a 20-byte digest gives the 40 characters expected in
  // sha1.txt. The loop variable is unsigned because a byte such as 0xF0 would otherwise give a
  // negative index.
  std::string digest_text() const {
    static const char digits[] = "0123456789ABCDEF";
    std::string t;
    for (unsigned char c : digest) {
      t += digits[c >> 4];
      t += digits[c & 15];
    }
    return t;
  }
};

// A phone whose modem image is given; the first modem data makes the medium
// current, which starts the save.
struct LibRig : WanRig {
  // The properties and the image have to be in place before start(). The partition path and the
  // "l_" value together spell the beginning of kImage. The result is false as soon as one step
  // fails, and later steps are then not tried.
  bool start_with(const std::string& image) {
    write_file(d.host("/properties"), std::string(controller_test::kProperties) +
                                          "ro.vendor.product.partitionpath=/dev/block/by-name/\n"
                                          "persist.vendor.modem.nvp=l_\n");
    return write_file(d.host(kImage), image) && start() && log("x");
  }
  // The library is stored as it stands in the image, without compression, whatever the file's
  // suffix suggests: the tests compare these bytes directly with Image::lib.
  std::string lib() { return read_file(d.host(kModemDir) + "/modem_db.gz"); }
  std::string sha1() { return read_file(d.host(kModemDir) + "/sha1.txt"); }
  bool has(const std::string& name) { return file_exists(d.host(kModemDir) + "/" + name); }
};

TEST(ParseLibrary, BadImagesMakeNoFile) {
  struct Case {
    const char* what;
    std::string image;
    const char* message;
  };
  std::vector<Case> cases;
  Image img;
  img.magic = "SCI2";
  cases.push_back({"another format", img.bytes(), "MODEM image not SCI1 format"});
  img = Image();
  img.entry_size = 10;
  cases.push_back({"entry smaller than its digest", img.bytes(), "get MODEM image info error"});
  // One byte more than the 1020 that follow the header.
  img.entry_size = 20 + 1000 + 1;
  cases.push_back({"entry past the end", img.bytes(), "get MODEM image info error"});
  // Starting again from a good image keeps each case down to a single defect.
  img = Image();
  img.flags = 0x01;
  cases.push_back({"no digest", img.bytes(), "MODEM image has no SHA-1 checksum"});
  img = Image();
  img.type = 1;
  cases.push_back({"no modem entry", img.bytes(), "get MODEM image info error"});
  // Cut inside the 24-byte header, before the size word.
  cases.push_back({"20 bytes", Image().bytes().substr(0, 20), "MODEM image length less than two headers"});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::LogCapture log;
    LibRig r;
    ASSERT_TRUE(r.start_with(c.image));
    // The failure message has to arrive first; without this wait the checks for absent files could
    // pass merely because nothing had run yet.
    ASSERT_TRUE(r.d.pump([&] { return log.contains("Modem parse lib save failed"); }));
    EXPECT_TRUE(log.contains(c.message));
    EXPECT_FALSE(log.contains("trigger modem parse library"));
    EXPECT_FALSE(r.has("modem_db.gz"));
    EXPECT_FALSE(r.has("sha1.txt"));
  }
}

TEST(ParseLibrary, SavedUnlessBothFilesAreCurrent) {
  Image img;
  // A varying pattern, with NUL bytes and bytes above 0x7F, shows up a copy that is shifted or cut
  // at a NUL, which a run of one letter might hide.
  for (size_t i = 0; i < img.lib.size(); ++i) img.lib[i] = static_cast<char>(i * 7);
  // Runs from 0xF0 down to 0xDD, so the expected text starts with F0EFEE and differs from the
  // default digest used in the "another digest" case.
  for (size_t i = 0; i < img.digest.size(); ++i) img.digest[i] = static_cast<char>(0xF0 - i);
  struct Case {
    const char* what;
    std::string old_lib;   // "" none
    std::string old_sha1;  // "" none
    bool saved;
  } cases[] = {
      {"none yet", "", "", true},
      {"both current", img.lib, img.digest_text(), false},
      {"a library of another length", std::string(500, 'o'), img.digest_text(), true},
      {"another digest", img.lib, Image().digest_text(), true},
      {"no digest file", img.lib, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    platform::LogCapture log;
    LibRig r;
    // Files left by an earlier save must exist before the daemon code starts, since the decision
    // compares them with the image.
    if (!c.old_lib.empty()) write_file(r.d.host(kModemDir) + "/modem_db.gz", c.old_lib);
    if (!c.old_sha1.empty()) write_file(r.d.host(kModemDir) + "/sha1.txt", c.old_sha1);
    ASSERT_TRUE(r.start_with(img.bytes()));
    ASSERT_TRUE(r.d.pump([&] { return log.contains("media changed"); }));
    if (c.saved) {
      ASSERT_TRUE(r.d.pump([&] { return r.lib().size() == img.lib.size() && r.sha1().size() == 40; }));
    }
    EXPECT_EQ(log.contains("trigger modem parse library"), c.saved);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print a thousand binary bytes.
    EXPECT_TRUE(r.lib() == img.lib);
    EXPECT_EQ(r.sha1(), img.digest_text());
    EXPECT_FALSE(log.contains("Modem parse lib save failed"));
  }
}

}  // namespace
