// Process-wide processor facilities of the engine: what the probe found when
// the library was loaded (the hardware capability word and the core count),
// and binding the calling thread to the fast or the slow cores of a
// processor whose cores run at two maximum frequencies. Nothing in the face
// path calls them; they serve callers of the engine's own interface.
#pragma once

#include <cstdint>
#include <vector>

namespace fv {

enum PowersaveMode : int { POWERSAVE_ALL = 0, POWERSAVE_SLOW = 1, POWERSAVE_FAST = 2 };

// The masked capability bits (NEON bit 12, VFPv4 bit 16) where the word is
// 32-bit ARM's; 0 elsewhere, where those bits mean other things.
int cpu_has_neon();
int cpu_has_vfpv4();
int cpu_has_reserved_feature();  // always 0
int cpu_core_count();            // at least 1
int cpu_powersave_mode();        // the mode last set successfully

// Binds the calling thread: 0 all cores, 1 the slow ones, 2 the fast ones.
// 0, or −1 after a line on standard error ("SMP cpu powersave not
// supported", "powersave %d not supported", "syscall error %d"). The first
// call reads every core's frequencies, once per process.
int set_cpu_powersave_mode(int mode);

// Seams for tests: run the probe again (after pointing DEVICE_ROOT at a fake
// tree) and forget the core list; declare the capability word ARM's or not.
namespace cpu_testing {
void reprobe();
void set_arm_hwcap(bool arm);
uint32_t hwcap();
// The cores fastest first and the index of the first slow one, as built by
// the first set_cpu_powersave_mode (empty before).
std::vector<int> sorted_cpu_ids();
int little_cluster_start();
}  // namespace cpu_testing

}  // namespace fv

// The engine is single-threaded: these record nothing. They stand apart from
// Network::set_thread_count, which keeps its own count.
namespace fv {
namespace engine_threads {
int thread_count();  // always 1
void set_thread_count(int count);
int thread_flag();  // always 0
void set_thread_flag(int value);
}  // namespace engine_threads
}  // namespace fv
