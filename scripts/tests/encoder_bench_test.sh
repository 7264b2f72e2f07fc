#!/usr/bin/env bash
# Tests scripts/encoder_bench.sh's checks without running a bench: every
# wrong FRAMES, BENCH_PARTS, BENCH_CORE, BENCH_BIN and BENCH_IMAGES is
# refused with one line and status 2 before anything is built or run (the
# programs it would start are stand-ins that log each start), FRAMES is read
# in decimal, and an interrupt leaves no work folder behind.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench=$here/../encoder_bench.sh
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Stand-ins for what the bench starts: each logs its start; ffmpeg then does
# what $work/ffmpeg_does says (fail, or wait to be interrupted).
mkdir -p "$work/path" "$work/bin" "$work/images/photos" "$work/tmp"
for program in path/cmake path/ffmpeg path/taskset path/python3 bin/mp4enc bin/yuv_psnr; do
  printf '#!/bin/sh\necho "${0##*/} $*" >>"%s/started"\n' "$work" >"$work/$program"
done
printf '[ "$(cat "%s/ffmpeg_does")" = wait ] && exec sleep 300\nexit 1\n' "$work" >>"$work/path/ffmpeg"
chmod +x "$work/path/"* "$work/bin/"*
for photo in lomiri_aitzgorri lomiri_picosdeeuropa mate_wood lomiri_life lomiri_sunset; do
  : >"$work/images/photos/$photo.png"
done
echo fail >"$work/ffmpeg_does"

# Runs the bench with the settings given (NAME=VALUE...) and then its
# arguments after "--"; sets $out, $err and $status.
run_bench() {
  local settings=()
  while [ "$1" != -- ]; do settings+=("$1"); shift; done
  shift
  rm -f "$work/started"
  env PATH="$work/path:$PATH" TMPDIR="$work/tmp" "${settings[@]}" "$bench" "$@" >"$work/out" 2>"$work/err"
  status=$?
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

fake_bin="BENCH_BIN=$work/bin"
cpus=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
parts="is not quality, speed, rate or clips"
not_a_cpu="is not a CPU this machine lets the bench use ($cpus)"
no_photo="$work/bin/photos/lomiri_aitzgorri.png (clip diagonal-pan) is missing: run scripts/setup.sh"
# case name | settings (space-separated NAME=VALUE) | arguments | the line
cases=(
  "FRAMES not a number|$fake_bin|abc|FRAMES: \"abc\" is not 1 to 1000"
  "FRAMES 0|$fake_bin|0|FRAMES: \"0\" is not 1 to 1000"
  "FRAMES above the range|$fake_bin|1001|FRAMES: \"1001\" is not 1 to 1000"
  "FRAMES negative|$fake_bin|-5|FRAMES: \"-5\" is not 1 to 1000"
  "FRAMES longer than any number|$fake_bin|99999999999999999999|FRAMES: \"99999999999999999999\" is not 1 to 1000"
  "an argument after FRAMES|$fake_bin|10 20|unexpected argument 20"
  "BENCH_PARTS a word it has no part for|$fake_bin BENCH_PARTS=bogus||BENCH_PARTS: \"bogus\" $parts"
  "BENCH_PARTS joined by a comma|$fake_bin BENCH_PARTS=quality,rate||BENCH_PARTS: \"quality,rate\" $parts"
  "BENCH_CORE beyond the CPUs|$fake_bin BENCH_CORE=4096||BENCH_CORE: \"4096\" $not_a_cpu"
  "BENCH_CORE not a number|$fake_bin BENCH_CORE=first||BENCH_CORE: \"first\" $not_a_cpu"
  "BENCH_BIN not a folder|BENCH_BIN=$work/none||BENCH_BIN: $work/none is not a folder"
  "BENCH_BIN without the programs|BENCH_BIN=$work/images||BENCH_BIN: $work/images holds no program mp4enc"
  "BENCH_IMAGES without the photographs|$fake_bin BENCH_PARTS=clips BENCH_IMAGES=$work/bin||$no_photo"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name settings arguments says <<<"$c"
  read -ra settings <<<"$settings"
  read -ra arguments <<<"$arguments"
  run_bench "${settings[@]}" -- "${arguments[@]}"
  [ $status -eq 2 ] || fail "$name: status $status"
  [ "$err" = "encoder_bench: $says" ] || fail "$name: said \"$err\""
  [ -z "$out" ] || fail "$name: printed \"$out\""
  [ ! -e "$work/started" ] || fail "$name: started $(cat "$work/started")"
done
# An empty BENCH_PARTS is the default; one of spaces names nothing.
run_bench "$fake_bin" "BENCH_PARTS=  " --
[ $status -eq 2 ] && [ "$err" = "encoder_bench: BENCH_PARTS: \"  \" names no part (quality, speed, rate or clips)" ] ||
  fail "BENCH_PARTS of spaces: status $status, said \"$err\""

# 010 is ten frames, not eight: the bench's first line names them, then the
# stand-in ffmpeg fails the first clip.
run_bench "$fake_bin" BENCH_PARTS=clips "BENCH_IMAGES=$work/images" -- 010
[[ "${out%%$'\n'*}" == "10 frames, 30 fps, a pan of "* ]] || fail "FRAMES 010: printed \"$out\""
[ $status -eq 1 ] || fail "FRAMES 010: status $status after the stand-in ffmpeg failed"
[ -z "$(ls -A "$work/tmp")" ] || fail "FRAMES 010: left $(ls "$work/tmp") in TMPDIR"

# Interrupted while it makes a clip: the work folder goes. Job control puts
# the bench in a process group of its own, which gets the signal as a
# terminal's would, and keeps SIGINT from being ignored in it.
echo wait >"$work/ffmpeg_does"
set -m
for signal in INT TERM; do
  rm -f "$work/started"
  env PATH="$work/path:$PATH" TMPDIR="$work/tmp" "$fake_bin" BENCH_PARTS=clips "BENCH_IMAGES=$work/images" "$bench" 5 \
    >/dev/null 2>&1 &
  pid=$!
  for _ in $(seq 600); do grep -q '^ffmpeg' "$work/started" 2>/dev/null && break; sleep 0.1; done
  grep -q '^ffmpeg' "$work/started" 2>/dev/null || fail "SIG$signal: the bench did not reach its first clip"
  kill -"$signal" -- -"$pid"
  wait "$pid"
  status=$?
  [ $status -ne 0 ] || fail "SIG$signal: status 0"
  [ -z "$(ls -A "$work/tmp")" ] || fail "SIG$signal: left $(ls "$work/tmp") in TMPDIR"
done
set +m

if [ $failures -gt 0 ]; then
  echo "encoder_bench: $failures failures"
  exit 1
fi
echo "encoder_bench: every check passed"
