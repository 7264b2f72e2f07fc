#!/usr/bin/env bash
# Builds every fuzz target as a libFuzzer program (clang, tree build/fuzz) and
# runs each for SECONDS (default 60) from its committed corpus:
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# New inputs go to build/fuzz/corpus/TARGET, findings to build/fuzz/findings/.
# Each target may take inputs a little longer than its largest committed seed
# (a whole model file or stream), and runs with TMPDIR a fresh folder of its
# own, removed afterwards.
# Prints per target the executions per second and the corpus size; exits 1
# when any target found a crash, a hang, a leak or a sanitizer report, or
# ended normally leaving files in its TMPDIR.
set -uo pipefail
cd "$(dirname "$0")/.."

# The longest input for a target: its largest committed seed and an eighth
# more for mutations to grow it, at least libFuzzer's usual 4096 bytes.
max_len_of() {
  local largest len
  largest=$(find -L "$1" -type f -printf '%s\n' | sort -n | tail -1)
  len=$(( ${largest:-0} + ${largest:-0} / 8 ))
  [ $len -ge 4096 ] || len=4096
  echo $len
}

seconds=60
if [[ $# -gt 0 && $1 =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi

scripts/setup.sh || exit 1
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  sudo=""; [ "$(id -u)" -eq 0 ] || sudo="sudo"
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends clang libclang-rt-dev 2>/dev/null ||
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends clang libclang-rt-14-dev || exit 1
fi

tree=build/fuzz
cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DSANITIZE=address,undefined -DPROJECT_FUZZ=ON >/dev/null || exit 1

mapfile -t rows < <(grep -v '^$' "$tree/fuzz_targets.txt")
selected=()
for row in "${rows[@]}"; do
  name=${row%% *}
  if [ $# -eq 0 ] || printf '%s\n' "$@" | grep -qx "$name"; then selected+=("$row"); fi
done
[ ${#selected[@]} -gt 0 ] || { echo "no fuzz target selected"; exit 1; }

names=()
for row in "${selected[@]}"; do names+=("${row%% *}"); done
cmake --build "$tree" -j"$(nproc)" --target "${names[@]}" || exit 1

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
printf '%-36s %10s %8s %s\n' target exec/s corpus result
for row in "${selected[@]}"; do
  read -r name program corpus <<<"$row"
  work=$tree/corpus/$name
  findings=$tree/findings/$name
  mkdir -p "$work" "$findings"
  log=$tree/$name.log
  # Short, so that socket paths under the targets' device roots stay short.
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/vsw-fuzz.XXXXXX") || exit 1
  TMPDIR=$tmp "$program" "$work" "$corpus" -max_len="$(max_len_of "$corpus")" -max_total_time="$seconds" \
    -timeout=10 -rss_limit_mb=4096 -artifact_prefix="$findings/" -print_final_stats=1 >"$log" 2>&1
  rc=$?
  left=$(ls -A "$tmp")
  rm -rf "$tmp"
  execs=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  size=$(find -L "$work" "$corpus" -type f | wc -l)
  result=ok
  if [ $rc -ne 0 ]; then
    result="FOUND (exit $rc): $(ls "$findings" | head -3 | tr '\n' ' ') see $log"
    status=1
  elif [ -n "$left" ]; then
    result="LEFT in its TMPDIR: $(printf %s "$left" | tr '\n' ' ' | cut -c1-80)"
    status=1
  fi
  printf '%-36s %10s %8s %s\n' "$name" "${execs:-?}" "$size" "$result"
done
exit $status
