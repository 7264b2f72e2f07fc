/*
 * Runs conveyance units on a fixed set of worker threads and hands the ended ones back through
 * client callbacks, which the workers do not call themselves. Units enter one shared queue, and a
 * command in each worker's own queue wakes it. A worker puts an ended unit into the finished queue
 * and writes one byte to a socket pair, whose other end the multiplexer polls. Units carry an
 * index into the client table, so a slot stays in place while its count of outstanding units is
 * above zero.
 */
#include "modem_log/src/storage/convey_workshop.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/storage/media_storage.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/src/runtime/rw_buffer.h"
#include "modem_log/src/storage/storage_manager.h"
#include "modem_log/src/runtime/utils.h"

void ConveyWorkshop::ConveyClient::item_done(UnitPtr unit) {
  // The count falls even when the client was cancelled, so that its slot can become free; the unit
  // is then simply destroyed on return.
  --pending;
  if (client && callback) callback(client, std::move(unit));
}

ConveyWorkshop::ConveyWorkshop(StorageManager* manager, Multiplexer* multiplexer)
    : FdHandler(-1, multiplexer), manager_(manager) {}

ConveyWorkshop::~ConveyWorkshop() {
  if (!initialized_) return;
  // Clearing first lets running units end and report before the workers are told to quit. The
  // workers write to worker_fd_, so it is closed only after they are joined.
  clear();
  send_cmd(kCmdQuit);
  for (std::thread& t : workers_) t.join();
  ::close(worker_fd_);
  unsubscribe();
}

bool ConveyWorkshop::init() {
  if (initialized_) return true;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    ALOGE("%s: socketpair creation for unifier is failed. [%d(%s)]\n", "init", errno, strerror(errno));
    return false;
  }
  if (set_nonblock(sv[0]) != 0 || set_nonblock(sv[1]) != 0) {
    ALOGE("%s: unifier socket set O_NONBLOCK failed. [%d(%s)]\n", "init", errno, strerror(errno));
    ::close(sv[0]);
    ::close(sv[1]);
    return false;
  }
  fd_ = sv[0];
  worker_fd_ = sv[1];
  for (int i = 0; i < kWorkers; ++i) {
    // Counted before the thread starts, so the worker's own decrement on leaving cannot come first
    // and clear() knows how many answers to expect.
    ++alive_;
    workers_.emplace_back(&ConveyWorkshop::work_routine, this, i);
  }
  multiplexer_->register_fd(this, POLLIN);
  initialized_ = true;
  return true;
}

void ConveyWorkshop::send_cmd(unsigned cmd) {
  // Every worker gets its own copy, since taking a command removes it from that worker's queue.
  for (int i = 0; i < kWorkers; ++i) cmds_[i].push(std::unique_ptr<unsigned>(new unsigned(cmd)));
}

void ConveyWorkshop::send_result(unsigned char res) {
  for (;;) {
    ssize_t n = ::write(worker_fd_, &res, 1);
    if (n == 1) return;
    if (n < 0 && errno == EINTR) continue;
    // The socket is full until process() or clear() reads from it. The byte must not be lost, as
    // clear() counts them, so the worker waits in steps of 100 ms and tries again.
    if (n < 0 && errno == EAGAIN) {
      pollfd p = {worker_fd_, POLLOUT, 0};
      poll(&p, 1, 100);
      continue;
    }
    ALOGE("%s: send result error [%d(%s)]\n", "send_result", errno, strerror(errno));
    return;
  }
}

void ConveyWorkshop::subscribe() {
  if (subscribed_ || !manager_) return;
  manager_->subscribe_media_change_evt(this, current_media_changed);
  manager_->subscribe_stor_inactive_evt(this, media_inactive);
  subscribed_ = true;
}

void ConveyWorkshop::unsubscribe() {
  if (!subscribed_) return;
  manager_->unsubscribe_media_change_evt(this);
  manager_->unsubscribe_stor_inactive_evt(this);
  subscribed_ = false;
}

bool ConveyWorkshop::attach_request(void* client, Callback cb, std::vector<UnitPtr> units) {
  if (units.empty()) {
    ALOGE("%s: empty convey request [%d(%s)]\n", "attach_request", errno, strerror(errno));
    return false;
  }
  if (!client || !cb) {
    ALOGE("%s: no client notification callback is provided [%d(%s)]\n", "attach_request", errno, strerror(errno));
    return false;
  }
  // The first slot with nothing outstanding is reused; with counts 2, 0, 1 the request gets index
  // 1. A new slot is added only when all are busy.
  size_t index = 0;
  while (index < clients_.size() && clients_[index]->pending != 0) ++index;
  if (index == clients_.size()) {
    if (clients_.size() >= kMaxClients) {
      ALOGE("%s: client table size: %d\n", "attach_request", static_cast<int>(clients_.size()));
      return false;
    }
    if (clients_.empty()) subscribe();
    clients_.emplace_back(new ConveyClient);
  }
  ConveyClient& entry = *clients_[index];
  entry.client = client;
  entry.callback = cb;
  entry.pending = static_cast<unsigned>(units.size());
  for (UnitPtr& u : units) {
    // Set before the push, because a worker may take the unit as soon as it is queued.
    u->set_client_index(static_cast<uint8_t>(index));
    pending_.push(std::move(u));
  }
  // Sent after the units are queued: a worker woken earlier could find the queue empty, go back to
  // waiting and leave them there.
  send_cmd(kCmdNewUnits);
  return true;
}

bool ConveyWorkshop::add_new_unit(void* client, UnitPtr unit) {
  for (size_t i = 0; i < clients_.size(); ++i) {
    if (clients_[i]->client != client) continue;
    unit->set_client_index(static_cast<uint8_t>(i));
    ++clients_[i]->pending;
    pending_.push(std::move(unit));
    send_cmd(kCmdNewUnits);
    return true;
  }
  ALOGE("%s: no correspond client is registered [%d(%s)]\n", "add_new_unit", errno, strerror(errno));
  return false;
}

std::vector<ConveyWorkshop::UnitPtr> ConveyWorkshop::take_pending() {
  std::vector<UnitPtr> out;
  while (UnitPtr u = pending_.get_next(false)) out.push_back(std::move(u));
  return out;
}

void ConveyWorkshop::trim_idle_clients() {
  while (!clients_.empty() && clients_.back()->pending == 0) clients_.pop_back();
  // Only slots at the end are removed, as units hold indexes: counts 2, 0, 1, 0 shrink to 2, 0, 1,
  // and the idle slot in the middle waits for reuse.
  if (clients_.empty()) unsubscribe();
}

void ConveyWorkshop::work_routine(int index) {
  // A running unit reads the same command queue as the loop below. It may thus use up a new-units
  // command, which does no harm because the worker goes on taking units until none is left.
  ConveyUnitBase::Check check = [this, index](bool wait) -> unsigned {
    std::unique_ptr<unsigned> c = cmds_[index].get_next(wait);
    if (!c) return 0;
    ALOGE("%s: event info 0X%x - event id: %u\n", "check", *c, (*c >> 16) & 0xFF);
    return *c;
  };
  for (;;) {
    std::unique_ptr<unsigned> cmd = cmds_[index].get_next(true);
    unsigned kind = (*cmd >> 16) & 0xFF;
    if (kind == 1) {
      RwBuffer buf;
      for (;;) {
        UnitPtr unit = pending_.get_next(false);
        if (!unit) {
          ALOGE("%s: no material\n", "work_routine");
          break;
        }
        unit->set_state(ConveyUnitBase::CONVEYING);
        unit->convey_method(check, buf.data.get(), buf.size);
        int st = unit->state();
        ALOGE("%s: state: %d\n", "work_routine", st);
        switch (st) {
          case ConveyUnitBase::QUIT:
            // An interrupted unit goes back to the queue unfinished, and the worker ends without
            // reporting it as done.
            pending_.push(std::move(unit));
            send_result(kResQuitInterrupted);
            --alive_;
            return;
          case ConveyUnitBase::DEST_INACTIVE_AUTO:
          case ConveyUnitBase::MEDIA_CHANGED:
          case ConveyUnitBase::CLEARED:
          case ConveyUnitBase::CLIENT_CANCELED:
            // These endings discard what the unit produced, here on the worker, before its client
            // can see it.
            unit->clear_result();
            [[fallthrough]];
          case ConveyUnitBase::SRC_INACTIVE:
          case ConveyUnitBase::DEST_INACTIVE:
          case ConveyUnitBase::FAILED:
          case ConveyUnitBase::DONE:
            // Queued before the byte is sent, so whoever reads the byte finds the unit. A unit
            // ended by a clear has used up that command, so its byte serves as this worker's
            // acknowledgement.
            finished_.push(std::move(unit));
            send_result(st == ConveyUnitBase::CLEARED ? kResClearAck : kResUnitDone);
            break;
          default:
            ALOGE("%s: Wrong state got %d [%d(%s)]\n", "work_routine", st, errno, strerror(errno));
            break;
        }
      }
    } else if (kind == 5) {
      // A worker between runs has no unit to end and answers the clear directly.
      send_result(kResClearAck);
    } else if (kind == 2) {
      --alive_;
      return;
    }
  }
}

void ConveyWorkshop::process(int /*events*/) {
  ALOGE("%s: read cmd\n", "process");
  unsigned char b = 0;
  ssize_t n = ::read(fd_, &b, 1);
  if (n < 0) {
    if (errno != EAGAIN && errno != EINTR) ALOGE("%s: read error [%d(%s)]\n", "process", errno, strerror(errno));
    return;
  }
  if (n == 0) return;
  // One byte may deliver several units: if two finish before the first read, that call hands over
  // both and the second byte finds the queue empty.
  if (b != kResUnitDone) {
    ALOGE("%s: cmd: %d\n", "process", b);
    return;
  }
  while (UnitPtr u = finished_.get_next(false)) item_done(std::move(u));
}

void ConveyWorkshop::item_done(UnitPtr unit) {
  size_t index = unit->client_index();
  if (index < clients_.size() && clients_[index]->pending > 0) {
    // The callback may add clients; the entry itself stays where it is.
    ConveyClient* entry = clients_[index].get();
    entry->item_done(std::move(unit));
    // The callback may have cleared the table or added units to this client, so the slot is
    // released only if it is still the same entry and nothing is outstanding.
    if (index < clients_.size() && clients_[index].get() == entry && entry->pending == 0) {
      entry->client = nullptr;
      entry->callback = nullptr;
    }
    trim_idle_clients();
    return;
  }
  ALOGE("%s: no correspond request client [%d(%s)]\n", "item_done", errno, strerror(errno));
}

void ConveyWorkshop::media_inactive(void* workshop, unsigned storage_id) {
  ConveyWorkshop* w = static_cast<ConveyWorkshop*>(workshop);
  // Queued units are taken out so that no worker starts one while they are sorted here; the
  // command reaches the units already running.
  std::vector<UnitPtr> units = w->take_pending();
  w->send_cmd(kCmdStorInactive + (storage_id & 0xFFFF));
  for (UnitPtr& u : units) {
    if (u->src_storage_id() == storage_id) {
      u->set_state(ConveyUnitBase::SRC_INACTIVE);
    } else if (u->dest_storage_id() == storage_id) {
      u->set_state(u->auto_dest() ? ConveyUnitBase::DEST_INACTIVE_AUTO : ConveyUnitBase::DEST_INACTIVE);
    } else {
      w->pending_.push(std::move(u));
      continue;
    }
    w->item_done(std::move(u));
  }
}

void ConveyWorkshop::current_media_changed(void* workshop) {
  ConveyWorkshop* w = static_cast<ConveyWorkshop*>(workshop);
  MediaStorage* ms = w->manager_ ? w->manager_->get_media_stor() : nullptr;
  if (!ms) {
    ALOGE("%s: no media storage available [%d(%s)]\n", "current_media_changed", errno, strerror(errno));
    return;
  }
  uint32_t id = ms->storage_id();
  std::vector<UnitPtr> units = w->take_pending();
  w->send_cmd(kCmdMediaChanged + (id & 0xFFFF));
  for (UnitPtr& u : units) {
    if (!u->auto_dest()) {
      w->pending_.push(std::move(u));
      continue;
    }
    // With new media 3, a queued automatic unit whose source is 3 counts as DONE, since its data
    // is already there; one from storage 1 is reported as MEDIA_CHANGED.
    u->set_state(u->src_storage_id() == id ? ConveyUnitBase::DONE : ConveyUnitBase::MEDIA_CHANGED);
    w->item_done(std::move(u));
  }
}

void ConveyWorkshop::cancel_client(void* client) {
  size_t index = 0;
  while (index < clients_.size() && clients_[index]->client != client) ++index;
  if (index == clients_.size() || !client) {
    ALOGE("%s: no correspond client in convey table list [%d(%s)]\n", "cancel_client", errno, strerror(errno));
    return;
  }
  std::vector<UnitPtr> units = take_pending();
  send_cmd(kCmdCancelClient + static_cast<unsigned>(index));
  ConveyClient& entry = *clients_[index];
  // Queued units are dropped without a callback. Units still running remain in the count and keep
  // the slot occupied until they come back, when the null client makes item_done() discard them
  // silently.
  entry.client = nullptr;
  entry.callback = nullptr;
  for (UnitPtr& u : units) {
    if (u->client_index() == index) {
      if (entry.pending) --entry.pending;
      u.reset();
    } else {
      pending_.push(std::move(u));
    }
  }
  trim_idle_clients();
}

void ConveyWorkshop::clear() {
  if (clients_.empty()) return;
  take_pending();
  send_cmd(kCmdClear);
  // Every worker still running acknowledges once; one that has ended never will.
  int acks = 0;
  // Blocks the caller until each running unit next checks its commands. Bytes for units that ended
  // normally are read and skipped here, and the units themselves are dropped just below. The
  // number of live workers is read anew each time, in case one leaves meanwhile.
  while (acks < alive_.load()) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    unsigned char b;
    ssize_t n = ::read(fd_, &b, 1);
    if (n == 1 && b == kResClearAck) ++acks;
  }
  while (finished_.get_next(false)) {
  }
  // Callbacks may start new requests: the table is emptied before they run.
  std::vector<std::pair<void*, Callback>> told;
  for (auto& c : clients_)
    if (c->client && c->callback) told.emplace_back(c->client, c->callback);
  clients_.clear();
  // Done before the callbacks: a request made by one of them subscribes again, and a later
  // unsubscribe would undo that.
  unsubscribe();
  // A null unit tells the client that its whole request was cleared, so every callback must accept
  // null.
  for (auto& t : told) t.second(t.first, nullptr);
}
