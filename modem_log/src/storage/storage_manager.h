// Where logs go: the candidate storage locations (default internal, an
// optional configured internal one, the external card), which of them is
// usable and current, the writers that follow the current one, and who is
// told when it changes or a location goes away.
#pragma once

#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "modem_log/src/runtime/cp_type.h"

class CpDirectory;
class CpStorage;
class CpStorageOwner;
class MediaStorage;
class MediaStorCheck;
class Multiplexer;
class UeventMonitor;

class StorageManager {
 public:
  enum MediaType {
    MT_INTERNAL = 0,
    MT_EXTERNAL = 1,
    MT_CURRENT = 2,  // whichever medium is in use
  };
  enum MediaPrior { MP_LOW = 0, MP_HIGH = 1 };
  enum StorageState { SS_UNAVAILABLE = 0, SS_AVAILABLE = 1, SS_VANISHED = 2 };

  using MediaChangeCallback = void (*)(void* client);
  using StorInactiveCallback = void (*)(void* client, unsigned storage_id);

  // The card is used only from this many whole monotonic seconds after the
  // first look at an external location.
  static constexpr long kExternalDelaySeconds = 11;

  static constexpr uint32_t storage_id(int type, int prior) { return static_cast<uint32_t>(type * 256 + prior); }

  StorageManager();
  ~StorageManager();
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  int init(const std::string& int_path, const std::string& ext_path, bool int_enabled, bool ext_enabled,
           Multiplexer* multiplexer);

  MediaStorage* get_media_stor(MediaType type);
  MediaStorage* get_media_stor();
  int check_media_change();
  int media_determiner(MediaStorCheck* check, StorageState state);
  int enable_media(MediaType type, bool enable);

  CpStorage* create_storage(CpStorageOwner& owner, unsigned buf_size, unsigned buf_num, unsigned commit_threshold);
  void delete_storage(CpStorage* storage);

  void subscribe_media_change_evt(void* client, MediaChangeCallback cb);
  void unsubscribe_media_change_evt(void* client);
  void subscribe_stor_inactive_evt(void* client, StorInactiveCallback cb);
  void unsubscribe_stor_inactive_evt(void* client);
  void notify_media_change();

  void stop_all_cps();
  void proc_working_dir_removed(MediaStorage* medium);
  void sync_media_storages();
  void sync_cp_directory(CpType type, std::vector<CpDirectory*>& out);
  void clear();

  // The 11-second rule for the external card.
  bool is_external_ready();

  Multiplexer* multiplexer() const { return multiplexer_; }
  UeventMonitor* uevent_monitor() const { return monitor_; }
  const std::vector<MediaStorCheck*>& checks() const { return checks_; }
  MediaStorCheck* current() const { return current_; }
  const std::vector<CpStorage*>& storages() const { return storages_; }

 private:
  void notify_stor_inactive(uint32_t id);

  std::vector<MediaStorCheck*> checks_;
  MediaStorCheck* current_ = nullptr;
  MediaStorage* media_[2];
  std::vector<CpStorage*> storages_;
  std::vector<std::pair<void*, MediaChangeCallback>> media_change_subs_;
  std::vector<std::pair<void*, StorInactiveCallback>> stor_inactive_subs_;
  UeventMonitor* monitor_ = nullptr;
  Multiplexer* multiplexer_ = nullptr;
  long ext_first_look_ = -1;  // monotonic seconds of the first look at the card
  bool ext_ready_ = false;
};
