// The configuration reader on a default copy and a user copy (the input's
// part after a line "===", when there is one). What it read is saved and
// read back: the saved copy must give the same settings again.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "modem_log/tests/fuzz/fuzz_phone.h"
#include "modem_log/src/storage/log_config.h"

namespace {

constexpr char kDefault[] = "/vendor/etc/drav_modem.conf";
constexpr char kUser[] = "/data/vendor/local/dravmodem/drav_modem.conf";
constexpr char kAgain[] = "/data/vendor/local/dravmodem/again.conf";

std::string saved_text(LogConfig& config, const char* user) {
  config.set_conf_files(kDefault, user);
  if (config.save()) abort();
  return testing_support::read_file(modemlog_fuzz::device_root() / user);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  testing_support::make_dirs(modemlog_fuzz::device_root() / "/vendor/etc");
  testing_support::make_dirs(modemlog_fuzz::device_root() / "/data/vendor/local/dravmodem");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const testing_support::TempDir& root = modemlog_fuzz::device_root();
  std::string text(reinterpret_cast<const char*>(data), size);
  const size_t cut = text.find("\n===\n");
  testing_support::write_file(root / kDefault, text.substr(0, cut));
  if (cut != std::string::npos) {
    testing_support::write_file(root / kUser, text.substr(cut + 5));
  } else {
    unlink((root / kUser).c_str());
  }

  LogConfig config;
  config.set_conf_files(kDefault, kUser);
  if (config.read_config()) abort();
  const std::string first = saved_text(config, kAgain);

  // The saved copy read over the defaults: nothing changes.
  LogConfig reread;
  reread.set_conf_files(kDefault, kAgain);
  if (reread.read_config()) abort();
  if (saved_text(reread, kAgain) != first) abort();
  LogConfig::s_wan_modem_type = CT_UNKNOWN;
  return 0;
}
