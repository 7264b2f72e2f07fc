#!/usr/bin/env bash
# Set-up, build with AddressSanitizer and UndefinedBehaviorSanitizer, run every
# test, the READMEs' examples (scripts/examples.sh) and the demo's roads
# (scripts/demo.sh) on that tree; then build a ThreadSanitizer tree and run
# the tests labelled "threads".
# Each ctest run has TMPDIR set to a fresh folder of its own, which the tests
# must leave empty. The exit status is ctest's, or 1 when a run left anything
# in its temporary folder, an example or the demo failed.
set -uo pipefail
cd "$(dirname "$0")/.."

# ctest ARGS... with TMPDIR a fresh folder: what the tests leave there is
# named (and kept for a look) and fails the run; an empty folder is removed.
run_suite() {
  local dir status left
  dir=$(mktemp -d "${TMPDIR:-/tmp}/vsw-suite-XXXXXX") || return 1
  TMPDIR=$dir ctest "$@"
  status=$?
  left=$(find "$dir" -mindepth 1 -maxdepth 2 -printf '  %P\n' | sort)
  if [ -n "$left" ]; then
    printf 'the tests left these in their temporary folder %s:\n%s\n' "$dir" "$left" >&2
    [ $status -ne 0 ] || status=1
  else
    rmdir "$dir"
  fi
  return $status
}

scripts/setup.sh || exit 1
scripts/check_layers.sh || exit 1
scripts/check_includes.sh || exit 1
scripts/check_links.sh || exit 1
scripts/check_programs.sh || exit 1

jobs=$(nproc)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

scripts/build.sh build/asan -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=address,undefined -DPROJECT_WERROR=ON || exit 1
run_suite --test-dir build/asan --output-on-failure -j"$((jobs * 2))"
status=$?

# The READMEs' commands as a reader runs them; those marked long are left to
# scripts/examples.sh --long.
scripts/examples.sh --tree build/asan || status=1

# The demo's output goes to a file; the terminal gets its stage lines, and
# its end when it fails.
demo_log=build/asan/demo.log
if scripts/demo.sh --tree build/asan >"$demo_log" 2>&1; then
  grep '^\[demo' "$demo_log"
  echo "demo: every road passed (its output: $demo_log)"
else
  grep '^\[demo' "$demo_log"
  echo "demo: FAILED; the end of its output ($demo_log):" >&2
  tail -n 30 "$demo_log" | sed 's/^/  /' >&2
  status=1
fi

if [ "$(ctest --test-dir build/asan -N -L threads | sed -n 's/^Total Tests: //p')" != "0" ]; then
  export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
  # Only what those tests need: everything else was built above.
  generator=()
  if [ ! -f build/tsan/CMakeCache.txt ] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
  fi
  cmake -S . -B build/tsan "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=thread -DPROJECT_WERROR=ON \
    -DPROJECT_TEST_LABEL=threads >/dev/null || exit 1
  cmake --build build/tsan -j"$jobs" --target label_tests || exit 1
  run_suite --test-dir build/tsan --output-on-failure -j"$((jobs * 2))" -L threads
  tsan_status=$?
  [ $status -ne 0 ] || status=$tsan_status
fi
exit $status
