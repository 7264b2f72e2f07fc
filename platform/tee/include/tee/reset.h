// Module state of the trusted application lives in statics, as on the TEE.
// Each module registers a function that puts its state back to the start-up
// values; test fixtures call reset_all() so that cases do not leak state into
// each other. The TEE layer's own seams register here too.
#pragma once

namespace teeos {

using ResetFn = void (*)();

// Returns true, so that a module can register from a static initialiser:
//   [[maybe_unused]] const bool registered = teeos::register_reset(&reset_module);
bool register_reset(ResetFn fn);

// Runs every registered reset, in the reverse order of registration.
void reset_all();

}  // namespace teeos
