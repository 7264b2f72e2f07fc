// Writes the seed corpus of hidl_parcel_fuzz: recorded good requests of the
// test interface and the base operations, and malformed ones made from them.
// Usage: hidl_parcel_corpus DIR (an existing folder). The seeds are written
// all or none, each in place of a regular file of its name, with the record
// of them (DIR/.written-by-hidl_parcel_corpus): a rerun removes the seeds an
// earlier one recorded and it does not write. A symbolic link or anything
// else at one of the names is refused and left as it is. Exit 0 done, 1 a
// file could not be written, 2 the command line is wrong (an empty DIR too).
#include <string>
#include <vector>

#include <hidl/HidlBinderSupport.h>
#include <hwbinder/Parcel.h>
#include "platform/hidl/testing/test_service.h"
#include "platform/hidl/testing/wire_helpers.h"
#include "platform/command_line.h"
#include "platform/output_file.h"
#include "platform/run_files.h"

using android::sp;
using android::hardware::hidl_string;
using android::hardware::hidl_vec;
using android::hardware::IBinder;
using android::hardware::Parcel;
using android::hardware::testing::TestBinder;
using android::hardware::testing::WireMap;
using platform::hidl::test::V1_0::ITestService;

namespace {

std::vector<uint8_t> wire(const Parcel& p) {
  std::vector<uint8_t> out;
  p.flatten(&out, [](const sp<IBinder>&) -> uint64_t { return 2; });
  return out;
}

// The seeds by file name, written once all are made.
std::vector<std::pair<std::string, std::vector<uint8_t>>> gSeeds;

void save(const std::string&, const std::string& name, const std::vector<uint8_t>& bytes) {
  gSeeds.emplace_back(name, bytes);
}

// Writes every seed into dir, or none; 0, or 1 after saying which could not
// be.
int writeSeeds(const std::string& dir) {
  platform::RunFiles run;
  run.folder(dir, "hidl_parcel_corpus", false);
  for (const auto& [name, bytes] : gSeeds) run.member(dir + "/" + name, "seed", bytes.size());
  if (int rc = run.check()) return rc;
  for (size_t n = 0; n < gSeeds.size(); ++n) {
    if (int rc = run.write(n, gSeeds[n].second.data(), gSeeds[n].second.size())) return rc;
  }
  return run.finish();
}

void string_arg(Parcel* p, const hidl_string& s) {
  size_t h;
  p->writeBuffer(&s, sizeof(s), &h);
  writeEmbeddedToParcel(s, p, h, 0);
}

// The one folder the command line names; 0, or kExitBadInput after the line.
int readCommandLine(int argc, char** argv, std::string* dir) {
  platform::CommandLine line;
  if (line.parse(argc, argv) != 0) return platform::kExitBadInput;
  const std::vector<std::string>& args = line.positional();
  if (args.size() != 1) {
    return platform::tool_failure(platform::kExitBadInput,
                                  "takes one DIR, not " + std::to_string(args.size()) + " arguments");
  }
  *dir = args[0];
  return platform::refuse_empty_folder("DIR", *dir, platform::kExitBadInput);
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_tool_name("hidl_parcel_corpus");
  int status = 0;
  if (platform::usage_asked(argc, argv, "usage: hidl_parcel_corpus DIR\n", &status)) return status;
  std::string dir;
  if (int rc = readCommandLine(argc, argv, &dir)) return rc;
  Parcel echo, add, notify, peer, nullPeer, base, debug;
  echo.writeInterfaceToken(ITestService::descriptor);
  string_arg(&echo, "hello");
  add.writeInterfaceToken(ITestService::descriptor);
  add.writeUint32(40);
  add.writeUint32(2);
  notify.writeInterfaceToken(ITestService::descriptor);
  notify.writeUint32(7);
  peer.writeInterfaceToken(ITestService::descriptor);
  peer.writeStrongBinder(new TestBinder());
  nullPeer.writeInterfaceToken(ITestService::descriptor);
  nullPeer.writeStrongBinder(nullptr);
  base.writeInterfaceToken("android.hidl.base@1.0::IBase");
  debug.writeInterfaceToken("android.hidl.base@1.0::IBase");
  debug.writeUint32(0);
  hidl_vec<hidl_string> options{"-a", ""};
  size_t h, child;
  debug.writeBuffer(&options, sizeof(options), &h);
  writeEmbeddedToParcel(options, &debug, h, 0, &child);
  for (size_t i = 0; i < options.size(); ++i) writeEmbeddedToParcel(options[i], &debug, child, i * 16);

  save(dir, "good_echo", wire(echo));
  save(dir, "good_add", wire(add));
  save(dir, "good_notify", wire(notify));
  save(dir, "good_peer", wire(peer));
  save(dir, "good_null_peer", wire(nullPeer));
  save(dir, "good_base", wire(base));
  save(dir, "good_debug", wire(debug));

  std::vector<uint8_t> w = wire(debug);
  WireMap m(w);
  auto spoil = [&](const char* name, auto edit) {
    std::vector<uint8_t> bad = w;
    edit(&bad);
    save(dir, name, bad);
  };
  spoil("bad_cut", [](std::vector<uint8_t>* b) { b->resize(b->size() - 5); });
  spoil("bad_string_size", [&](std::vector<uint8_t>* b) { WireMap::set32(b, m.bufferHeaderAt[1] + 24 + 8, 9); });
  spoil("bad_parent", [&](std::vector<uint8_t>* b) { WireMap::set32(b, m.bufferHeaderAt[2] + 4, 5); });
  spoil("bad_offset", [&](std::vector<uint8_t>* b) { WireMap::set32(b, m.bufferHeaderAt[3] + 8, 24); });
  spoil("bad_same_field", [&](std::vector<uint8_t>* b) { WireMap::set32(b, m.bufferHeaderAt[3] + 8, 0); });
  spoil("bad_counts", [](std::vector<uint8_t>* b) { WireMap::set32(b, 20, 0xffffffff); });
  std::vector<uint8_t> p = wire(peer);
  WireMap pm(p);
  WireMap::set32(&p, pm.dataAt, 9);
  save(dir, "bad_binder_kind", p);
  return writeSeeds(dir);
}
