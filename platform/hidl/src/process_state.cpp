#include <hwbinder/ProcessState.h>

#include <poll.h>
#include <stdlib.h>

#include <thread>

#include <hidl/SocketEndpoint.h>

#include "platform/server_signals.h"

namespace android {
namespace hardware {

sp<ProcessState> ProcessState::self() {
  // Lives as long as the process: binder threads may still be serving at exit.
  static ProcessState* instance = [] {
    auto* p = new ProcessState();
    p->incStrong(nullptr);
    return p;
  }();
  return instance;
}

void ProcessState::startThreadPool() {
  // Threads that serve calls from other processes need the endpoint that
  // receives them. Made outside the pool's lock: the endpoint posts work to
  // the pool under its own.
  endpoint::start();
  std::lock_guard<std::mutex> l(mLock);
  if (mStarted) return;
  mStarted = true;
  while (mThreads < mMaxThreads) spawnLocked();
}

bool ProcessState::isThreadPoolStarted() const {
  std::lock_guard<std::mutex> l(mLock);
  return mStarted;
}

void ProcessState::setThreadPoolConfiguration(size_t maxThreads) {
  std::lock_guard<std::mutex> l(mLock);
  mMaxThreads = maxThreads ? maxThreads : 1;
  if (mStarted) {
    while (mThreads < mMaxThreads) spawnLocked();
  }
}

void ProcessState::joinThreadPool() {
  const int stop = platform::watch_stop_signals();
  if (stop < 0) {
    // Without the watch the signals end the process outright, as before.
    {
      std::lock_guard<std::mutex> l(mLock);
      ++mThreads;
    }
    serve();
  }
  {
    // This thread watches instead of serving: one more serves in its place.
    std::lock_guard<std::mutex> l(mLock);
    if (!mStarted) {
      mStarted = true;
      while (mThreads < mMaxThreads) spawnLocked();
    }
    spawnLocked();
  }
  // The serving threads leave the signals to this one.
  platform::take_stop_signals();
  pollfd p{stop, POLLIN, 0};
  while (poll(&p, 1, -1) < 1) {
    // Interrupted: by the signal that made it readable, among others.
  }
  // What other processes were told went is run, and the calls this one
  // sent that wait in its backlogs are handed over by the exit.
  endpoint::stopServing();
  exit(0);
}

void ProcessState::post(std::function<void()> work) {
  std::lock_guard<std::mutex> l(mLock);
  if (!mStarted) {
    mStarted = true;
    while (mThreads < mMaxThreads) spawnLocked();
  }
  mWork.push_back(std::move(work));
  mWake.notify_one();
}

void ProcessState::spawnLocked() {
  ++mThreads;
  platform::serving_thread([this] { serve(); }).detach();
}

void ProcessState::serve() {
  std::unique_lock<std::mutex> l(mLock);
  for (;;) {
    mWake.wait(l, [this] { return !mWork.empty(); });
    std::function<void()> work = std::move(mWork.front());
    mWork.pop_front();
    l.unlock();
    work();
    work = nullptr;
    l.lock();
  }
}

}  // namespace hardware
}  // namespace android
