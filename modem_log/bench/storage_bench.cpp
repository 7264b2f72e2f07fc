// Throughput of the data path: frame decoding against memcpy, and the
// buffered writer against plain write() calls. Reports bytes per second.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "modem_log/src/storage/cp_storage.h"
#include "modem_log/src/storage/cp_storage_owner.h"
#include "modem_log/src/storage/diag_frame.h"
#include "modem_log/src/runtime/multiplexer.h"
#include "modem_log/src/storage/storage_manager.h"
#include "platform/testing/bench_main.h"
#include "platform/testing/test_support.h"

namespace {

constexpr size_t kFrameBytes = 8u << 20;
// In each storage or plain-write iteration this makes 1024 buffers of kBuf bytes (256 MiB / 256
// KiB).
constexpr uint64_t kStreamBytes = 256ull << 20;
// The pool holds 12 * 256 KiB = 3 MiB, far less than the stream, so buffers have to come back and
// be reused during a run.
constexpr unsigned kBuf = 0x40000, kCount = 12, kCommit = 0x20000;

// 8 MiB of encoded frames, 1 % of whose bytes are 0x7D or 0x7E.
const std::vector<uint8_t>& frames() {
  // Built on the first call and then shared. The benchmarks that use it call frames() before their
  // timed loop, so generation stays out of the figures, and the fixed seed gives the same bytes on
  // each run.
  static std::vector<uint8_t> data = [] {
    std::vector<uint8_t> out;
    std::mt19937 rng(7);
    std::vector<uint8_t> payload(4000);
    while (out.size() < kFrameBytes) {
      for (uint8_t& b : payload) {
        unsigned r = rng() % 200;
        // Two of the 200 values of r give a marker byte, hence the 1 %. The others give 0x20 to
        // 0x6F (0x20 + 0x4F), which cannot produce a marker by chance.
        b = r == 0 ? 0x7D : r == 1 ? 0x7E : static_cast<uint8_t>(0x20 + rng() % 0x50);
      }
      size_t n;
      uint8_t* f = DiagStreamParser::frame(1, 0x68, 0, payload.data(), payload.size(), n);
      out.insert(out.end(), f, f + n);
      // frame() hands over a new[] array, so each one is released once it has been copied.
      delete[] f;
    }
    // Cuts off the surplus of the last frame, so the input may end in the middle of one.
    out.resize(kFrameBytes);
    return out;
  }();
  return data;
}

void BM_Unescape(benchmark::State& state) {
  const std::vector<uint8_t>& in = frames();
  DiagStreamParser p;
  size_t got = 0;
  for (auto _ : state) {
    size_t pos = 0;
    while (pos < in.size()) {
      uint8_t* f;
      size_t flen, used;
      // A result other than 1 adds nothing to got, while pos advances by used whatever the result.
      if (p.unescape(in.data() + pos, in.size() - pos, f, flen, used) == 1) got += flen;
      pos += used;
    }
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}
BENCHMARK(BM_Unescape);

void BM_Memcpy(benchmark::State& state) {
  const std::vector<uint8_t>& in = frames();
  std::vector<uint8_t> out(in.size());
  for (auto _ : state) {
    memcpy(out.data(), in.data(), in.size());
    // Makes the copy count as observed; otherwise the compiler could drop writes to a vector that
    // nobody reads.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * in.size());
}
BENCHMARK(BM_Memcpy);

class Owner : public CpStorageOwner {
 public:
  CpType get_cp_type() const override { return CT_5MODE; }
  CpClass get_cp_class() const override { return CLASS_MODEM; }
  uint64_t get_internal_limit() const override { return 0; }
  uint64_t get_external_limit() const override { return 0; }
  // 1 TiB, so the 256 MiB stream never reaches the file size.
  uint64_t get_log_file_size() const override { return 1ull << 40; }
  bool get_overwrite() const override { return false; }
};

// Hands 256 MiB to one writer on the poll loop, as the modem pipe does.
struct Feeder {
  Multiplexer* mux;
  CpStorage* storage;
  uint64_t left;
  static void run(void* c) {
    Feeder* f = static_cast<Feeder*>(c);
    while (f->left) {
      DataBuffer* b = f->storage->get_buffer();
      if (!b) return;  // resumed by the available callback
      uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(kBuf, f->left));
      b->data_len = n;  // the device would have filled it
      f->left -= n;
      // A nonzero result means the buffer was not taken over and still belongs to this loop.
      if (f->storage->write(b) != 0) f->storage->free_buffer(b);
    }
    f->storage->flush();
    f->mux->stop();
  }
  // Refilling goes through a zero-delay timer, so run() starts from the poll loop and not inside
  // the storage's own callback.
  static void avail(void* c) { static_cast<Feeder*>(c)->mux->timer_mgr().add_timer(0, run, c); }
};

void BM_CpStorage(benchmark::State& state) {
  testing_support::TempDir root;
  setenv("DEVICE_ROOT", root.path().c_str(), 1);
  setenv("DEVICE_LOG", (root / "log").c_str(), 1);
  testing_support::make_dirs(root / "/data/vendor/murl");
  for (auto _ : state) {
    Multiplexer mux;
    StorageManager mgr;
    mgr.init("", "", true, false, &mux);
    Owner owner;
    CpStorage* s = mgr.create_storage(owner, kBuf, kCount, kCommit);
    Feeder f{&mux, s, kStreamBytes};
    s->set_buf_avail_callback(&f, Feeder::avail);
    mux.timer_mgr().add_timer(0, Feeder::run, &f);
    mux.run();
    mgr.delete_storage(s);
    // Removing the files is kept out of the timing, and the next iteration starts without the old
    // logs.
    state.PauseTiming();
    system(("rm -rf " + (root / "/data/vendor/murl/modem")).c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamBytes);
}
// Wall-clock time is used because time spent waiting for the disk would not show up as CPU time.
BENCHMARK(BM_CpStorage)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_PlainWrite(benchmark::State& state) {
  testing_support::TempDir root;
  std::vector<uint8_t> buf(kBuf, 0x55);
  for (auto _ : state) {
    int fd = open((root / "plain.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (uint64_t done = 0; done < kStreamBytes; done += kBuf)
      if (write(fd, buf.data(), kBuf) != static_cast<ssize_t>(kBuf)) break;
    close(fd);
    state.PauseTiming();
    unlink((root / "plain.log").c_str());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kStreamBytes);
}
BENCHMARK(BM_PlainWrite)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return testing_support::run_benchmarks("modemlog_storage_bench", argc, argv); }
