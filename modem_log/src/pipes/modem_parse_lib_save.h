// Saves the modem's log parse library and its SHA-1 digest, both carried by
// the modem firmware image, as "modem_db.gz" and "sha1.txt" next to the
// modem logs, unless the directory holds them already. The image is read on
// the poll-loop thread; the copy runs on the conveyance workshop.
#pragma once

#include <stdint.h>

#include <string>

#include "modem_log/src/storage/trans_log_convey.h"

class CpDirectory;
class WanModemLogHandler;

class ModemParseLibrarySave : public TransLogConvey {
 public:
  static constexpr unsigned kDigestTextLen = 40;
  static constexpr unsigned kDigestLen = 20;
  static constexpr uint8_t kModemEntry = 2;
  static constexpr uint8_t kFlagLast = 0x01;
  static constexpr uint8_t kFlagSha1 = 0x04;
  static constexpr const char kLibName[] = "modem_db.gz";
  static constexpr const char kDigestName[] = "sha1.txt";

  ModemParseLibrarySave(TransactionManager* manager, WanModemLogHandler* handler, CpDirectory* dir);
  ~ModemParseLibrarySave() override;

  // 0 ended (result 0: nothing to save; -1: failed); 1 copying.
  int execute() override;

  bool init();
  int get_image_path(std::string& path) const;
  // From the image: the digest as text, where the library begins and its
  // length. 0, or -1.
  int get_modem_img(int fd, uint8_t* digest, uint32_t& offset, uint32_t& length);
  // Whether the library must be saved; old files are removed first.
  bool check_parse_lib();

 private:
  WanModemLogHandler* handler_;
  std::string image_path_;
  int image_fd_ = -1;
  uint8_t digest_[kDigestTextLen] = {};
  uint32_t lib_offset_ = 0;
  uint32_t lib_length_ = 0;
  CpDirectory* dir_;
};
