/*
 * Runs the log pipe of a subsystem whose log output must be switched on and off through a separate
 * control file. start() writes "log on" to that file, or lets output_timer_ retry while it cannot
 * be opened, and starts reading the log device either way. stop() cancels the retry or writes "log
 * off". process_assert() chooses between reset, dump and plain closing; a dump that was started
 * ends in dump_result(). Whichever way is taken, the dump-end subscribers are told once it is
 * over.
 */
#include "modem_log/src/pipes/pm_sensorhub_log_handler.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/runtime/dm_log.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "platform/device_root.h"
#include "modem_log/src/pipes/trans_cp_dump.h"
#include "modem_log/src/pipes/trans_ext_log_collect.h"

PmSensorhubLogHandler::PmSensorhubLogHandler(ControllerOps* ctrl, Multiplexer* multiplexer,
                                             const LogConfig::ConfigEntry& entry, StorageManager& stor_mgr)
    : LogPipeHandler(ctrl, multiplexer, entry, stor_mgr, CLASS_SENSORHUB) {}

PmSensorhubLogHandler::~PmSensorhubLogHandler() {
  // The timer carries this object as its client, so it must not outlive it.
  if (output_timer_) multiplexer_->timer_mgr().del_timer(output_timer_);
  if (ctrl_fd_ >= 0) ::close(ctrl_fd_);
}

int PmSensorhubLogHandler::check_ctrl_file() {
  // Once open, the descriptor is kept for later switches and closed only by the destructor.
  if (ctrl_fd_ >= 0) return 0;
  ctrl_fd_ = ::open(platform::device_path(kCtrlFile), O_WRONLY | O_NOCTTY | O_CLOEXEC);
  if (ctrl_fd_ < 0) {
    ALOGE("%s: open %s fail [%d(%s)]\n", "check_ctrl_file", kCtrlFile, errno, strerror(errno));
    return -1;
  }
  return 0;
}

int PmSensorhubLogHandler::log_switch(bool on) {
  const char* cmd = on ? "log on" : "log off";
  // The lengths of the two texts without their terminating NUL; a short write counts as a failure.
  ssize_t len = on ? 6 : 7;
  if (::write(ctrl_fd_, cmd, static_cast<size_t>(len)) != len) {
    if (on) {
      ALOGE("%s: open pm log fail [%d(%s)]\n", "log_switch", errno, strerror(errno));
    } else {
      ALOGE("%s: close pm log fail [%d(%s)]\n", "log_switch", errno, strerror(errno));
    }
    return -1;
  }
  return 0;
}

// The mode argument is not used. Trouble with the control file does not keep logging from
// starting, so the return value is that of start_logging() alone.
int PmSensorhubLogHandler::start(LogConfig::LogMode) {
  if (check_ctrl_file() < 0) {
    // A retry that is already pending is kept, so a repeated start does not arm a second timer.
    if (!output_timer_) {
      output_timer_ = multiplexer_->timer_mgr().create_timer(kOutputRetryMs, enable_output_timer, this);
    }
  } else if (log_switch(true) < 0) {
    ALOGE("%s: failed to turn on PM/Sensor Hub log\n", "start");
  }
  return start_logging();
}

void PmSensorhubLogHandler::enable_output_timer(void* client) {
  auto* self = static_cast<PmSensorhubLogHandler*>(client);
  // The fired timer is forgotten first. output_timer_ is thus set only while a retry is pending,
  // which is what stop() and process_assert() rely on.
  self->output_timer_ = nullptr;
  if (self->check_ctrl_file() < 0) {
    self->output_timer_ = self->multiplexer_->timer_mgr().create_timer(kOutputRetryMs, enable_output_timer, self);
    return;
  }
  // Only the opening of the file is retried; a failed write is logged and left at that.
  if (self->log_switch(true) == 0) {
    ALOGE("%s: PM/Sensor Hub log output on\n", "enable_output_timer");
  } else {
    ALOGE("%s: failed to turn on PM/Sensor Hub log [%d(%s)]\n", "enable_output_timer", errno, strerror(errno));
  }
}

int PmSensorhubLogHandler::stop() {
  if (output_timer_) {
    // The output was never switched on.
    multiplexer_->timer_mgr().del_timer(output_timer_);
    output_timer_ = nullptr;
  } else if (ctrl_fd_ >= 0 && log_switch(false) < 0) {
    ALOGE("%s: failed to turn off PM/Sensor Hub log\n", "stop");
  }
  return stop_logging();
}

int PmSensorhubLogHandler::start_dump(const tm& t) {
  // The dump needs this CP's storage, which may not exist yet when nothing has been logged.
  if (!storage() && create_storage() != 0) return -1;
  return run_dump(new TransPmModemDump(this, *storage(), t, "sh", "/proc/pmic/mem", "\nPM_memdump_finish", '1'),
                  dump_result);
}

void PmSensorhubLogHandler::dump_result(void* client, Transaction* trans) {
  auto* self = static_cast<PmSensorhubLogHandler*>(client);
  // Closes the device, marks the CP as not working and tells the dump-end subscribers. The
  // transaction is deleted last because its result is still read for the log line.
  self->end_dump();
  ALOGE("%s: %s dump %s\n", "dump_result", self->name().c_str(), trans->result() ? "failed" : "succeeded");
  delete trans;
}

void PmSensorhubLogHandler::process_assert(const tm& t) {
  // A pending switch-on is dropped whatever the CP's state, since the CP has just asserted.
  if (output_timer_) {
    multiplexer_->timer_mgr().del_timer(output_timer_);
    output_timer_ = nullptr;
  }
  if (work_state() == CWS_NOT_WORKING) {
    ALOGE("%s: assertion got when PM/Sensor Hub nonfunctional\n", "process_assert");
    // No dump will follow, yet the subscribers still get their dump-end event.
    notify_dump_end();
    return;
  }
  // A repeated assertion changes nothing: the running dump goes on, and dump_result() reports its
  // end.
  if (work_state() == CWS_DUMP) {
    ALOGW("%s: assertion got when dumping\n", "process_assert");
    return;
  }
  const bool reset = will_be_reset();
  ALOGE("%s: PM/Sensor Hub %s, cp state is %d, cp log is %s.\n", "process_assert",
        reset ? "will be reset" : "is asserted", work_state(), log_enabled() ? "enabled" : "disabled");
  if (reset) {
    set_work_state(CWS_NOT_WORKING);
    notify_dump_end();
    return;
  }
  if (log_enabled()) {
    // Announced before the dump is tried. If it cannot start, control falls through to the
    // dump-end event below, so the start does not stay unanswered.
    notify_dump_start();
    if (start_dump(t) == 0) {
      // The dump owns the device: the pipe reads nothing meanwhile.
      if (shared_device()) del_events(POLLIN);
      set_work_state(CWS_DUMP);
      return;
    }
    ALOGE("%s: Start dump transaction error [%d(%s)]\n", "process_assert", errno, strerror(errno));
  }
  // Reached when logging is off or the dump could not be started; the CP counts as not working
  // from here on.
  close_on_assert();
  notify_dump_end();
}

Transaction* PmSensorhubLogHandler::create_log_collect() { return new TransPmShLogCollect(this); }
