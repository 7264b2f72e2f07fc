// One candidate storage location: whether it may be used, whether it is
// usable now, and for the external card where it is mounted.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "modem_log/src/storage/storage_manager.h"
#include "modem_log/src/storage/uevent_monitor.h"

class MediaStorage;

class MediaStorCheck {
 public:
  // While no card is known, the mount table is read again at most this
  // often, or at once after a block device was announced.
  static constexpr int64_t kMountsRereadMs = 1000;

  MediaStorCheck(StorageManager* manager, MediaStorage* medium, StorageManager::MediaType type,
                 StorageManager::MediaPrior prior, bool enabled, const std::string& path);

  StorageManager::StorageState get_state();
  // Finds the card in /proc/mounts: true with the path of its storage view.
  bool parse_external_storage_mount(std::string& path);
  // Reads "...:MAJOR,MINOR" from a mount line's device field: 0, or -1.
  int get_major_minor_in_mount(const char* text, size_t len);
  static void uevent_callback(void* client, UeventMonitor::Event event, const UeventMonitor::ActionInfo& info);

  uint32_t storage_id() const { return StorageManager::storage_id(type_, prior_); }
  bool enabled() const { return enabled_; }
  void set_enabled(bool enabled) { enabled_ = enabled; }
  MediaStorage* medium() const { return medium_; }
  StorageManager::MediaType type() const { return type_; }
  StorageManager::MediaPrior prior() const { return prior_; }
  bool in_use() const { return in_use_; }
  void set_in_use(bool in_use) { in_use_ = in_use; }
  const std::string& path() const { return path_; }
  void clear_path() { path_.clear(); }
  int state() const { return state_; }
  bool synced() const { return synced_; }
  void set_synced(bool synced) { synced_ = synced; }
  int major() const { return major_; }
  int minor() const { return minor_; }

 private:
  bool enabled_;
  StorageManager* manager_;
  MediaStorage* medium_;
  StorageManager::MediaType type_;
  StorageManager::MediaPrior prior_;
  bool in_use_ = false;
  std::string path_;
  int state_ = 0;  // 0 not seen, 1 block device announced, 2 found usable, 3 removed
  bool synced_ = false;
  int major_ = -1;
  int minor_ = -1;
  int64_t mounts_read_ms_ = -1;  // monotonic; -1: to be read at the next look
};
