// Work split over a few threads by index, so that the result never depends
// on how many there are: each index writes only its own slot.
#pragma once

#include <algorithm>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace far_train {

// The threads a run may ask for.
constexpr int kMaxThreads = 64;

// Calls f(i) for i in 0 .. n - 1 on `threads` threads (at least one), index
// i on thread i % threads; the first exception thrown is rethrown here.
template <class F>
void parallel_for(int threads, size_t n, const F& f) {
  const size_t t = static_cast<size_t>(std::max(1, threads));
  if (t == 1 || n < 2) {
    for (size_t i = 0; i < n; ++i) f(i);
    return;
  }
  std::exception_ptr failure;
  std::mutex mutex;
  std::vector<std::thread> pool;
  for (size_t k = 0; k < std::min(t, n); ++k) {
    pool.emplace_back([&, k] {
      try {
        for (size_t i = k; i < n; i += t) f(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!failure) failure = std::current_exception();
      }
    });
  }
  for (std::thread& th : pool) th.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace far_train
