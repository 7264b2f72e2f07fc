/*
 * Takes the log parse library and its SHA-1 out of the modem firmware image and stores them as two
 * files in a log directory. execute() first calls init(), which finds the image through system
 * properties, opens it and locates the library in the image's entry table. check_parse_lib() then
 * compares the result with the files already there. If either is missing or differs, execute()
 * creates both files and hands them to two units, which TransLogConvey runs. The image descriptor
 * opened by init() is used by the copy, so it stays open until the transaction is destroyed.
 */
#include "modem_log/src/pipes/modem_parse_lib_save.h"

#include <cutils/properties.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "modem_log/src/storage/copy_to_log_file.h"
#include "modem_log/src/storage/cp_directory.h"
#include "modem_log/src/storage/cp_set_directory.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/pipes/controller_ops.h"
#include "platform/device_root.h"
#include "modem_log/src/runtime/utils.h"
#include "modem_log/src/pipes/wan_modem_log_handler.h"
#include "modem_log/src/storage/write_to_log_file.h"

constexpr const char ModemParseLibrarySave::kLibName[];
constexpr const char ModemParseLibrarySave::kDigestName[];

namespace {

// An entry has its type in byte 0, its flags in byte 1, the data offset at byte 4 and the data
// size at byte 8. The first one directly follows the image header.
constexpr size_t kEntrySize = 12;
constexpr size_t kImageHeaderSize = 12;

// Returns the number of bytes read, which is less than len at the end of the file or on an error
// and is not negative; callers therefore compare it with the full length.
ssize_t read_all(int fd, uint8_t* buf, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::read(fd, buf + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

ModemParseLibrarySave::ModemParseLibrarySave(TransactionManager* manager, WanModemLogHandler* handler,
                                             CpDirectory* dir)
    : TransLogConvey(manager, PARSE_LIB_CONVEY, handler->controller()->workshop()), handler_(handler), dir_(dir) {}

ModemParseLibrarySave::~ModemParseLibrarySave() {
  // The workers read the image through this descriptor: they stop first.
  cancel();
  if (image_fd_ >= 0) ::close(image_fd_);
}

int ModemParseLibrarySave::get_image_path(std::string& path) const {
  static const char kPartitionProp[] = "ro.vendor.product.partitionpath";
  char part[PROPERTY_VALUE_MAX];
  property_get(kPartitionProp, part, "");
  if (!part[0]) {
    ALOGE("%s: no %s property [%d(%s)]\n", "get_image_path", kPartitionProp, errno, strerror(errno));
    return -1;
  }
  char name[32];
  snprintf(name, sizeof name, "persist.vendor.modem.%s", "nvp");
  char prefix[PROPERTY_VALUE_MAX];
  property_get(name, prefix, "");
  if (!prefix[0]) {
    ALOGE("%s: no %s property [%d(%s)]\n", "get_image_path", name, errno, strerror(errno));
    return -1;
  }
  // The parts are joined without a separator, so the partition property must bring its own
  // trailing slash: "/parts/" and "x_" give "/parts/x_modem".
  path = std::string(part) + prefix + "modem";
  return 0;
}

// Walks the entry table until the modem entry turns up. The first read takes 24 bytes, the image
// header and the first entry; later entries are read one by one into the same place.
int ModemParseLibrarySave::get_modem_img(int fd, uint8_t* digest, uint32_t& offset, uint32_t& length) {
  uint8_t head[kImageHeaderSize + kEntrySize];
  ssize_t n = read_all(fd, head, sizeof head);
  if (n < static_cast<ssize_t>(sizeof head)) {
    ALOGE("%s: MODEM image length less than two headers [%d(%s)]\n", "get_modem_img", errno, strerror(errno));
    return -1;
  }
  if (memcmp(head, "SCI1", 4) != 0) {
    ALOGE("%s: MODEM image not SCI1 format [%d(%s)]\n", "get_modem_img", errno, strerror(errno));
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  const uint64_t image_size = static_cast<uint64_t>(st.st_size);
  uint8_t* entry = head + kImageHeaderSize;
  for (;;) {
    const uint8_t type = entry[0];
    const uint8_t flags = entry[1];
    if (type == kModemEntry) {
      if (!(flags & kFlagSha1)) {
        ALOGE("%s: MODEM image has no SHA-1 checksum [%d(%s)]\n", "get_modem_img", errno, strerror(errno));
        return -1;
      }
      // The range check below adds the two in 64 bits, so an offset of 0xFFFFFFF0 with a size of
      // 0x20 cannot wrap round to a small sum and pass. Its size test also keeps the subtraction
      // of kDigestLen from wrapping.
      const uint32_t data_offset = le32(entry + 4);
      const uint32_t data_size = le32(entry + 8);
      // The digest and the library must both lie within the image.
      if (data_size < kDigestLen || static_cast<uint64_t>(data_offset) + data_size > image_size) {
        ALOGE("%s: MODEM entry at %u of %u bytes outside the image of %ju bytes [%d(%s)]\n", "get_modem_img",
              data_offset, data_size, static_cast<uintmax_t>(image_size), errno, strerror(errno));
        return -1;
      }
      // The entry's data starts with the 20-byte digest and the library follows it: an entry at
      // 512 of 1020 bytes gives offset 532 and length 1000.
      offset = data_offset + kDigestLen;
      length = data_size - kDigestLen;
      // Moving the file position is harmless to the table walk, which ends with this entry whether
      // the digest can be read or not.
      if (lseek(fd, data_offset, SEEK_SET) < 0) {
        ALOGE("%s: lseek MODEM image error [%d(%s)]\n", "get_modem_img", errno, strerror(errno));
        return -1;
      }
      uint8_t sha1[kDigestLen];
      n = read_all(fd, sha1, sizeof sha1);
      if (n != static_cast<ssize_t>(sizeof sha1)) {
        ALOGE("%s: read SHA-1 error %d [%d(%s)]\n", "get_modem_img", static_cast<int>(n), errno, strerror(errno));
        return -1;
      }
      // The 20 raw bytes become 40 hex characters, the form in which the digest file stores them
      // and check_parse_lib() compares them.
      data2HexString(digest, sha1, kDigestLen);
      return 0;
    }
    // The last entry has been seen and none was the modem's.
    if (flags & kFlagLast) return -1;
    // Entries lie back to back and nothing has moved the file position yet, so a plain read yields
    // the next one.
    n = read_all(fd, entry, kEntrySize);
    if (n != static_cast<ssize_t>(kEntrySize)) {
      ALOGE("%s: can not read more headers %d [%d(%s)]\n", "get_modem_img", static_cast<int>(n), errno,
            strerror(errno));
      return -1;
    }
  }
}

bool ModemParseLibrarySave::init() {
  if (handler_->get_cp_type() == CT_UNKNOWN) {
    ALOGE("%s: can not get MODEM type [%d(%s)]\n", "init", errno, strerror(errno));
    return false;
  }
  if (get_image_path(image_path_) != 0) {
    ALOGE("%s: can not get modem image path [%d(%s)]\n", "init", errno, strerror(errno));
    return false;
  }
  image_fd_ = ::open(platform::device_path(image_path_), O_RDONLY | O_CLOEXEC);
  if (image_fd_ < 0) {
    ALOGE("%s: open MODEM image failed [%d(%s)]\n", "init", errno, strerror(errno));
    return false;
  }
  if (get_modem_img(image_fd_, digest_, lib_offset_, lib_length_) != 0) {
    ::close(image_fd_);
    // Marks the descriptor as closed, so that the destructor does not close it a second time.
    image_fd_ = -1;
    ALOGE("%s: get MODEM image info error [%d(%s)]\n", "init", errno, strerror(errno));
    return false;
  }
  return true;
}

// Both files must be current for the save to be skipped. If one is missing or differs, both are
// removed, so that execute() always makes a matching pair.
bool ModemParseLibrarySave::check_parse_lib() {
  LogFilePtr lib, digest;
  bool lib_current = false, digest_current = false;
  for (const LogFilePtr& f : dir_->files()) {
    if (lib && digest) break;
    if (f->type() != LogFile::LT_PARSE_LIB) continue;
    if (!lib && f->name() == kLibName) {
      lib = f;
      // The library is compared by size alone; a new library of equal length is told apart by the
      // digest text.
      lib_current = f->size() == lib_length_;
    } else if (!digest && f->name() == kDigestName) {
      digest = f;
      int fd = ::open(platform::device_path(dir_->path() + "/" + kDigestName), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) {
        uint8_t text[kDigestTextLen];
        // A digest file shorter than 40 bytes fails the length test and counts as out of date.
        digest_current = read_all(fd, text, sizeof text) == static_cast<ssize_t>(sizeof text) &&
                         !memcmp(text, digest_, sizeof text);
        ::close(fd);
      }
    }
  }
  if (lib_current && digest_current) return false;
  // Removal waits until the loop over the directory's files is done; the two pointers keep what it
  // found.
  if (lib) dir_->remove(lib);
  if (digest) dir_->remove(digest);
  ALOGE("%s: trigger modem parse library\n", "check_parse_lib");
  return true;
}

int ModemParseLibrarySave::execute() {
  if (!init()) {
    // The result goes through on_finished() and the return value 0 only says that the transaction
    // has already ended, for failure and for nothing to save alike.
    on_finished(-1);
    return 0;
  }
  if (!check_parse_lib()) {
    on_finished(0);
    return 0;
  }
  std::unique_ptr<LogFile> lib(new LogFile(kLibName, dir_, LogFile::LT_PARSE_LIB, 0, false));
  if (lib->create(0) != 0) {
    ALOGE("%s: fail to create modem_db.gz [%d(%s)]\n", "execute", errno, strerror(errno));
    on_finished(-1);
    return 0;
  }
  std::unique_ptr<LogFile> digest(new LogFile(kDigestName, dir_, LogFile::LT_PARSE_LIB, 0, false));
  if (digest->create(0) != 0) {
    ALOGE("%s: fail to create sha1.txt [%d(%s)]\n", "execute", errno, strerror(errno));
    // The library file already exists at this point and is taken back, so that no library is left
    // without its digest.
    digest.reset();
    lib->close();
    lib->remove(dir_->path());
    on_finished(-1);
    return 0;
  }
  StorageManager& mgr = handler_->stor_mgr();
  // A directory without a set falls back to CLASS_MODEM and names no destination storage.
  CpSetDirectory* set = dir_->set();
  const CpClass cls = set ? set->cp_class() : CLASS_MODEM;
  // The files are made here, on the directory's medium: the units must not
  // make them a second time.
  const uint32_t dest_id = set ? set->storage_id() : ConveyUnitBase::kNoStorage;
  std::vector<UnitPtr> units;
  // release() hands the open file to the unit, so execute() must not touch it afterwards. The
  // descriptor is only lent and remains this object's to close. The copy covers lib_length_ bytes
  // from lib_offset_, which leaves out the raw digest in front of the library.
  units.emplace_back(new CopyToLogFile(&mgr, handler_->get_cp_type(), cls, image_path_, LogFile::LT_PARSE_LIB,
                                       lib_length_, image_fd_, kLibName, lib.release(), dest_id,
                                       static_cast<long>(lib_offset_)));
  units.emplace_back(new WriteToLogFile(&mgr, handler_->get_cp_type(), cls, digest_, kDigestTextLen,
                                        LogFile::LT_PARSE_LIB, dest_id, kDigestName, digest.release()));
  add_units(std::move(units));
  return TransLogConvey::execute();
}
