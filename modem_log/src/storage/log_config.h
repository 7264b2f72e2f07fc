// Every persistent setting of the daemon: per CP type the log mode, quotas,
// file size and overwrite switch; the storage choice; mini dumps; I/Q
// capture. Read from the default copy under /vendor and the user copy under
// /data, which overrides it and is rewritten whenever a setting changes.
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "modem_log/src/runtime/cp_type.h"
#include "modem_log/src/storage/storage_manager.h"

enum IqType {
  IT_GSM = 0,
  IT_WCDMA = 1,
  IT_ALL = 2,  // disable_iq(): drops the CP's whole I/Q entry
};

class LogConfig {
 public:
  enum LogMode {
    LM_OFF = 0,
    LM_NORMAL = 1,
    LM_EVENT = 2,
  };

  // One "stream" line. Sizes are in MiB; a quota of 0 means no limit.
  struct ConfigEntry {
    std::string modem_name;  // as written in the file
    CpType type;
    LogMode mode;
    unsigned internal_limit;
    unsigned external_limit;
    unsigned file_size;
    unsigned level;  // kept and written back, used nowhere else
    bool overwrite;
  };

  // One "iq" line.
  struct IqEntry {
    CpType type;
    bool gsm;
    bool wcdma;
  };

  // The type of the cellular modem fitted; CT_UNKNOWN until read.
  static CpType s_wan_modem_type;

  void set_conf_files(const std::string& default_path, const std::string& user_path);
  // The default copy, then the user copy over it, then the fitted modem
  // type. -1 when the default copy cannot be opened; a missing user copy
  // leaves the defaults.
  int read_config();
  // -1 only when the file cannot be opened; bad lines are logged and skipped.
  int parse_config_file(const char* path);
  // Rewrites the user copy: 0, or -1 with the previous copy left in place and
  // the configuration still dirty.
  int save();
  // Deletes the user copy and kills the process; the next start reads the
  // defaults alone.
  void reset();

  bool dirty() const { return dirty_; }

  // Setters; a CP type without a "stream" entry changes nothing.
  void set_log_mode(CpType type, LogMode mode);
  void set_cp_storage_limit(CpType type, StorageManager::MediaType mt, unsigned limit);
  void set_cp_log_file_size(CpType type, unsigned size);
  void set_cp_log_overwrite(CpType type, bool overwrite);
  void enable_md(bool enable);
  void set_md_internal(bool internal);
  void enable_ext_stor(bool enable);
  void enable_iq(CpType type, IqType iq);
  void disable_iq(CpType type, IqType iq);

  // 0 with the switch, or -1 leaving it untouched when there is no entry.
  int get_cp_log_overwrite(CpType type, bool& overwrite) const;
  bool wcdma_iq_enabled(CpType type) const;
  // The configuration name of a CP type; "(unknown)" when it has none.
  static const char* cp_type_to_name(CpType type);

  const std::vector<ConfigEntry>& get_conf() const { return log_list_; }
  const ConfigEntry* get_entry(CpType type) const;
  const std::vector<IqEntry>& get_iq_conf() const { return iq_list_; }
  bool external_stor() const { return enable_ext_stor_; }
  bool md_enabled() const { return enable_md_; }
  bool md_internal() const { return md_int_stor_; }
  unsigned md_int_quota() const { return md_int_quota_; }
  unsigned md_ext_quota() const { return md_ext_quota_; }

  // Device paths of a CP type from the system properties: 0, or -1 when they
  // are not set. same_dev: one device carries the log and the diagnostics.
  static int get_dev_paths(CpType type, bool& same_dev, std::string& log_path, std::string& diag_path);
  // Sets s_wan_modem_type from ro.vendor.radio.modemtype.
  static void propget_wan_modem_type();

 private:
  // Each returns false when the line is invalid.
  bool parse_storage_line(const uint8_t* line);
  bool parse_minidump_line(const uint8_t* line);
  bool parse_stream_line(const uint8_t* line);
  bool parse_iq_line(const uint8_t* line);

  ConfigEntry* find_entry(CpType type);
  IqEntry* find_iq(CpType type);
  bool write_to(FILE* fp) const;

  bool dirty_ = false;
  std::string default_path_;
  std::string user_path_;
  std::vector<ConfigEntry> log_list_;  // order of first appearance
  std::vector<IqEntry> iq_list_;
  bool enable_md_ = false;
  bool md_int_stor_ = false;  // false: external storage
  bool enable_ext_stor_ = true;
  unsigned md_int_quota_ = 50;
  unsigned md_ext_quota_ = 50;
};
