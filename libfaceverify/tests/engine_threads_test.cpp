// Concurrency of the engine's shared state: the reference count of tensor
// storage and the first build of the layer registry.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "libfaceverify/engine/layer_registry.h"
#include "libfaceverify/engine/tensor.h"

namespace fv {
namespace {

TEST(TensorThreads, CopiesAndReleasesFromEightThreads) {
  Tensor* shared = new Tensor(64, 1, 1, ELEM_INT16);
  shared->ptr<int16_t>()[0] = 7;
  std::vector<std::thread> threads;
  std::vector<Tensor> last(8);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([shared, &last, t] {
      for (int i = 0; i < 20000; i++) {
        Tensor a(*shared);
        Tensor b;
        b = a;
        a.release();
        if (i == 19999) last[static_cast<size_t>(t)] = b;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(9, shared->refcount->load());
  delete shared;  // the storage lives on in the threads' last copies
  for (Tensor& t : last) {
    EXPECT_EQ(7, t.ptr<int16_t>()[0]);
    t.release();  // the last of these frees it, once (AddressSanitizer checks)
  }
}

TEST(RegistryThreads, ConcurrentFirstCallsBuildOnce) {
  std::vector<std::thread> threads;
  std::vector<LayerRegistry*> seen(8);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([&seen, t] { seen[static_cast<size_t>(t)] = &layer_registry(); });
  }
  for (auto& th : threads) th.join();
  for (LayerRegistry* r : seen) EXPECT_EQ(seen[0], r);
  EXPECT_EQ(42u, seen[0]->size());
}

}  // namespace
}  // namespace fv
