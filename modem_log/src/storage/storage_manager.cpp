/*
 * Decides which storage location receives the logs, and tells writers and subscribers when that
 * choice changes or a location goes away. init() lists the candidate locations in rising order of
 * preference; check_media_change() asks them from the back, and media_determiner() acts on each
 * state until one of them is current. A switch prepares the medium's murl tree first and moves
 * current_ last, with the writers stopped in between. Both internal locations share one
 * MediaStorage, so a storage id tells their directories apart.
 */
#include "modem_log/src/storage/storage_manager.h"

#include <algorithm>

#include "modem_log/src/storage/cp_set_directory.h"
#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/storage/media_stor_check.h"
#include "modem_log/src/storage/media_storage.h"
#include "platform/clock.h"
#include "modem_log/src/storage/uevent_monitor.h"

StorageManager::StorageManager() {
  media_[MT_INTERNAL] = new MediaStorage(this, MT_INTERNAL);
  media_[MT_EXTERNAL] = new MediaStorage(this, MT_EXTERNAL);
}

// The monitor holds checks as raw client pointers, so each is unsubscribed before it is deleted.
// The media go last because checks and writers were built on top of them.
StorageManager::~StorageManager() {
  media_change_subs_.clear();
  stor_inactive_subs_.clear();
  for (MediaStorCheck* c : checks_) {
    if (monitor_) monitor_->unsubscribe_event_notifier(c);
    delete c;
  }
  checks_.clear();
  current_ = nullptr;
  delete monitor_;
  monitor_ = nullptr;
  for (CpStorage* s : storages_) delete s;
  storages_.clear();
  delete media_[MT_INTERNAL];
  delete media_[MT_EXTERNAL];
}

int StorageManager::init(const std::string& int_path, const std::string& ext_path, bool int_enabled,
                         bool ext_enabled, Multiplexer* multiplexer) {
  multiplexer_ = multiplexer;
  monitor_ = new UeventMonitor(multiplexer);
  // A monitor that cannot start is not fatal: monitor_ stays null, later uses test it, and init()
  // still returns 0.
  if (monitor_->init() != 0) {
    delete monitor_;
    monitor_ = nullptr;
    ALOGE("%s: UeventMonitor init failed [%d(%s)]\n", "init", errno, strerror(errno));
  }
  // The order of insertion is the order of preference, read backwards: the external card wins over
  // int_path, which wins over /data/vendor. Inserting a check elsewhere changes which location is
  // chosen.
  checks_.push_back(new MediaStorCheck(this, media_[MT_INTERNAL], MT_INTERNAL, MP_LOW, int_enabled, "/data/vendor"));
  if (!int_path.empty()) {
    checks_.push_back(new MediaStorCheck(this, media_[MT_INTERNAL], MT_INTERNAL, MP_HIGH, int_enabled, int_path));
  }
  MediaStorCheck* ext = new MediaStorCheck(this, media_[MT_EXTERNAL], MT_EXTERNAL, MP_LOW, ext_enabled, ext_path);
  checks_.push_back(ext);
  if (monitor_) monitor_->subscribe_event_notifier(ext, UeventMonitor::SST_BLOCK, MediaStorCheck::uevent_callback);
  return 0;
}

// MT_CURRENT falls through to the medium in use, which is null while no location is current.
MediaStorage* StorageManager::get_media_stor(MediaType type) {
  if (type == MT_INTERNAL || type == MT_EXTERNAL) return media_[type];
  return get_media_stor();
}

MediaStorage* StorageManager::get_media_stor() { return current_ ? current_->medium() : nullptr; }

// Compares whole seconds from the first call and latches once true. With a first look at 100 s,
// 110 s still gives false (10 < 11) and 111 s gives true. A failed clock read counts as 0.
bool StorageManager::is_external_ready() {
  if (ext_ready_) return true;
  timespec ts{};
  long now = platform::clock_gettime(CLOCK_MONOTONIC, &ts) == 0 ? static_cast<long>(ts.tv_sec) : 0;
  if (ext_first_look_ < 0) ext_first_look_ = now;
  if (now - ext_first_look_ < kExternalDelaySeconds) {
    ALOGE("%s: not use external storage until 10s passed\n", "is_external_ready");
    return false;
  }
  ALOGE("%s: external storage is ready to use\n", "is_external_ready");
  ext_ready_ = true;
  return true;
}

// Less preferred locations are not asked once one reports itself current. Comparing with the
// starting value gives one notification per call, even if the old location vanished and another
// replaced it in the same pass; ending with no location counts as a change too.
int StorageManager::check_media_change() {
  MediaStorCheck* before = current_;
  for (auto it = checks_.rbegin(); it != checks_.rend(); ++it) {
    if (media_determiner(*it, (*it)->get_state()) == 1) break;
  }
  if (current_ != before) {
    notify_media_change();
    return 1;
  }
  return 0;
}

void StorageManager::notify_stor_inactive(uint32_t id) {
  // Iterates over a copy, so a callback may subscribe or unsubscribe without invalidating the
  // loop. A client removed during the round is still called from the copy.
  auto subs = stor_inactive_subs_;
  for (auto& s : subs) s.second(s.first, id);
}

// Returns 1 only when check is the current location on return; 0 lets the caller go on to the next
// candidate.
int StorageManager::media_determiner(MediaStorCheck* check, StorageState state) {
  uint32_t id = check->storage_id();
  switch (state) {
    case SS_VANISHED: {
      ALOGE("%s: storage %s vanished\n", "media_determiner", check->path().c_str());
      // Writers stop and subscribers hear the id before the medium is told of the loss. The path
      // is cleared after that, and current_ is dropped last.
      stop_all_cps();
      check->set_synced(false);
      check->set_in_use(false);
      notify_stor_inactive(id);
      check->medium()->stor_media_vanished(id);
      check->clear_path();
      if (current_ == check) current_ = nullptr;
      return 0;
    }
    case SS_AVAILABLE: {
      // A disabled location gives up its role but keeps its synced flag, so it need not be scanned
      // again when it is enabled and still present.
      if (!check->enabled()) {
        if (current_ == check) {
          current_ = nullptr;
          check->set_in_use(false);
        }
        return 0;
      }
      if (current_ == check) return 1;
      std::string root = check->path() + "/murl";
      // A failed scan leaves current_ and the writers untouched, so logging stays where it was and
      // the next poll tries again.
      if (!check->synced() && check->medium()->sync_media(root, id) != 0) {
        ALOGE("%s: Fail to switch to %s [%d(%s)]\n", "media_determiner", check->path().c_str(), errno,
              strerror(errno));
        return 0;
      }
      // Needed even when the location is already synced: the shared internal medium may still
      // carry the root of the other internal location.
      check->medium()->media_init(root, id);
      if (current_) {
        current_->set_in_use(false);
        stop_all_cps();
      }
      check->set_synced(true);
      check->set_in_use(true);
      current_ = check;
      ALOGE("%s: switch to storage %s\n", "media_determiner", check->path().c_str());
      return 1;
    }
    case SS_UNAVAILABLE:
    default:
      // Only a synced location has anything to withdraw. Clearing the flag first means that
      // further polls in this state do not notify again.
      if (check->synced()) {
        check->set_synced(false);
        notify_stor_inactive(id);
        check->medium()->stor_media_vanished(id);
        check->clear_path();
      }
      return 0;
  }
}

// Enabling only sets the flag; the location is taken up by a later check_media_change(). Disabling
// acts at once, and the writers are told while current_ still names the location.
int StorageManager::enable_media(MediaType type, bool enable) {
  for (MediaStorCheck* c : checks_) {
    if (c->type() != type || c->enabled() == enable) continue;
    c->set_enabled(enable);
    if (enable) continue;
    notify_stor_inactive(c->storage_id());
    if (current_ == c) {
      for (CpStorage* s : storages_) s->on_cur_media_disabled();
      c->set_in_use(false);
      current_ = nullptr;
    }
  }
  return 0;
}

// Buffer sizes and threshold are set before init() runs. On failure nothing is registered and null
// is returned; otherwise the manager owns the writer until delete_storage() or its own
// destruction.
CpStorage* StorageManager::create_storage(CpStorageOwner& owner, unsigned buf_size, unsigned buf_num,
                                          unsigned commit_threshold) {
  CpStorage* s = new CpStorage(*this, owner);
  s->set_log_buffer_size(buf_size, buf_num);
  s->set_log_commit_threshold(commit_threshold);
  if (s->init() != 0) {
    delete s;
    return nullptr;
  }
  storages_.push_back(s);
  return s;
}

void StorageManager::delete_storage(CpStorage* storage) {
  auto it = std::find(storages_.begin(), storages_.end(), storage);
  // Taken off the list before deletion, so that loops over storages_ cannot meet a dead pointer.
  if (it != storages_.end()) storages_.erase(it);
  delete storage;
}

void StorageManager::subscribe_media_change_evt(void* client, MediaChangeCallback cb) {
  media_change_subs_.emplace_back(client, cb);
}

// Removes one entry per call. Subscribing here does not filter duplicates, so a client added twice
// must be removed twice.
void StorageManager::unsubscribe_media_change_evt(void* client) {
  for (auto it = media_change_subs_.begin(); it != media_change_subs_.end(); ++it) {
    if (it->first == client) {
      media_change_subs_.erase(it);
      return;
    }
  }
}

// The same client and callback pair is kept once, but one client may register several callbacks;
// unsubscribing drops them all.
void StorageManager::subscribe_stor_inactive_evt(void* client, StorInactiveCallback cb) {
  for (auto& s : stor_inactive_subs_)
    if (s.first == client && s.second == cb) return;
  stor_inactive_subs_.emplace_back(client, cb);
}

void StorageManager::unsubscribe_stor_inactive_evt(void* client) {
  stor_inactive_subs_.erase(std::remove_if(stor_inactive_subs_.begin(), stor_inactive_subs_.end(),
                                           [client](const std::pair<void*, StorInactiveCallback>& s) {
                                             return s.first == client;
                                           }),
                            stor_inactive_subs_.end());
}

void StorageManager::notify_media_change() {
  auto subs = media_change_subs_;
  for (auto& s : subs) s.second(s.first);
  ALOGE("%s: notify media change\n", "notify_media_change");
}

void StorageManager::stop_all_cps() {
  for (CpStorage* s : storages_) s->stop();
}

void StorageManager::proc_working_dir_removed(MediaStorage* medium) {
  if (current_ && current_->medium() == medium) stop_all_cps();
}

// Brings the synced flags in line with the present states without choosing a current location or
// notifying subscribers. A failed scan leaves the flag false, so the next call retries it.
void StorageManager::sync_media_storages() {
  for (MediaStorCheck* c : checks_) {
    StorageState st = c->get_state();
    if (st == SS_AVAILABLE && !c->synced()) {
      if (c->medium()->sync_media(c->path() + "/murl", c->storage_id()) != 0) {
        ALOGE("%s: storage %s synchronisation fail\n", "sync_media_storages", c->path().c_str());
      } else {
        c->set_synced(true);
      }
    } else if (st != SS_AVAILABLE && c->synced()) {
      c->medium()->stor_media_vanished(c->storage_id());
      c->set_synced(false);
    }
  }
}

// Appends to out without clearing it. The id test matters for the shared internal medium: without
// it, the directories of one internal location would also be reported for the other.
void StorageManager::sync_cp_directory(CpType type, std::vector<CpDirectory*>& out) {
  for (MediaStorCheck* c : checks_) {
    if (c->get_state() != SS_AVAILABLE) continue;
    if (!c->synced() && c->medium()->sync_media(c->path() + "/murl", c->storage_id()) == 0) c->set_synced(true);
    if (!c->synced()) continue;
    for (CpSetDirectory* s : c->medium()->sets()) {
      if (s->storage_id() != c->storage_id()) continue;
      if (CpDirectory* d = s->get_cp_dir(type)) out.push_back(d);
    }
  }
}

// Writers stop and the current location is dropped before logs are cleared. The sync comes before
// the clearing so that the media also know of locations not scanned until now. A later
// check_media_change() has to choose a location again.
void StorageManager::clear() {
  if (current_) {
    stop_all_cps();
    ALOGE("%s: stop_all_cps()\n", "clear");
    current_->set_in_use(false);
    current_ = nullptr;
  }
  sync_media_storages();
  for (int t = MT_INTERNAL; t <= MT_EXTERNAL; ++t) {
    media_[t]->clear();
    ALOGE("%s: clear %d\n", "clear", t);
  }
}
