#!/usr/bin/env bash
# What a setting FIFO that a writer holds open without writing costs the
# programs that read it, against a plain table file, on a Release tree.
# Three roads, timed from outside (wall seconds):
#   1. modemlog_probe write of 4 MiB (WCN, 1 MiB files, a 3 MiB quota,
#      overwrite on), the whole process, with DEVICE_STATVFS the table;
#   2. dravmodem's intake of 4 MiB of GNSS log: from the first byte written
#      into the device FIFO to the files holding them all after FLUSH, with
#      DEVICE_STATVFS the table; the daemon answers before the clock starts,
#      and takes in a first 4 MiB and then a next;
#   3. camctl open 0 on the three-sensor board, the whole process, with
#      DEVICE_PROPERTIES the table.
# The table file covers /data with room to spare (the store of road 3 is an
# empty file); the FIFO is held open by a process that never writes it.
# Each road runs RUNS times with the file and with the FIFO, in turns, on a
# fresh device root; the median, least and most seconds are printed.
# Usage: platform/bench/setting_fifo_bench.sh [RUNS]   (1 to 100, default 5)
# BENCH_TREE=DIR takes the programs from the build tree DIR (its bin/ and
# camera_sensor/sim/plugins/) instead of building build/rel, to measure
# another version. A wrong argument ends the script with one line and
# status 2; a road that fails, with status 1.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/../.."

refuse() {
  echo "setting_fifo_bench: $*" >&2
  exit 2
}
[ $# -le 1 ] || refuse "unexpected argument $2"
runs_text=${1:-5}
if [[ ! $runs_text =~ ^[0-9]{1,9}$ ]] || ((10#$runs_text < 1 || 10#$runs_text > 100)); then
  refuse "RUNS: \"$runs_text\" is not 1 to 100"
fi
runs=$((10#$runs_text))

programs=(modemlog_probe dravmodem dravcli phone_sim camctl)
if [ -n "${BENCH_TREE:-}" ]; then
  if [[ $BENCH_TREE == /* ]]; then tree=$BENCH_TREE; else tree=$caller/$BENCH_TREE; fi
  [ -d "$tree" ] || refuse "BENCH_TREE: $BENCH_TREE is not a folder"
  for program in "${programs[@]}"; do
    [ -x "$tree/bin/$program" ] || refuse "BENCH_TREE: $BENCH_TREE holds no program bin/$program"
  done
else
  tree=$PWD/build/rel
  cmake -S . -B "$tree" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$tree" -j"$(nproc)" --target "${programs[@]}" >/dev/null
fi
bin=$tree/bin
plugins=$tree/camera_sensor/sim/plugins

work=$(mktemp -d)
holder=""
started=()  # a road's processes, stopped at its end or however the script ends
stop_started() {
  local pid
  for pid in "${started[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
}
trap 'stop_started; [ -z "$holder" ] || kill "$holder" 2>/dev/null; rm -rf "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM

fail() {
  echo "setting_fifo_bench: $*" >&2
  exit 1
}

# The two tables: a file, and a FIFO held open for good by a process that
# opened it for reading and writing (it never blocks) and writes nothing.
printf '/data 64000000000 32000000000\n' >"$work/table"
: >"$work/store"
mkfifo "$work/held"
sleep 100000 <>"$work/held" &
holder=$!

now() { date +%s.%N; }
seconds() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

# Fresh device root $1 as phone_sim lays it out.
phone_root() {
  rm -rf "$1"
  DEVICE_ROOT=$1 "$bin/phone_sim" setup >/dev/null || fail "phone_sim setup failed"
}

# Each road adds its seconds to the file of its row: record ROW SECONDS
# (kind is "file" or "fifo", set by the loop below).
record() { echo "$2" >>"$work/$kind.$1"; }

# Road 1 with DEVICE_STATVFS=$1.
probe_write() {
  local root=$work/probe t0 t1
  phone_root "$root"
  t0=$(now)
  DEVICE_ROOT=$root DEVICE_STATVFS=$1 DEVICE_LOG=$work/probe.log "$bin/modemlog_probe" write --cp WCN \
    --bytes 4194304 --file-size-mib 1 --int-quota-mib 3 --overwrite on >"$work/probe.out" ||
    fail "modemlog_probe write failed: $(tail -n 1 "$work/probe.out")"
  t1=$(now)
  grep -q '^written 4194304 dropped 0$' "$work/probe.out" || fail "modemlog_probe did not write 4 MiB"
  record probe "$(seconds "$t0" "$t1")"
}

# The bytes in the daemon's GNSS log files under root $1.
gnss_bytes() {
  find "$1/data/vendor/murl/connectivity/gnss" -type f -printf '%s\n' | awk '{ n += $1 } END { print n + 0 }'
}

# One intake of 4 MiB by the daemon on root $1 (phone: the environment):
# the bytes into the device FIFO, FLUSH, and the files holding $2 bytes in
# all. Prints its seconds.
intake() {
  local t0 n
  t0=$(now)
  cat "$work/gnss.bin" >"$1/dev/gnss_log"
  [ "$("${phone[@]}" "$bin/dravcli" -t 60000 FLUSH)" = OK ] || fail "dravmodem did not flush"
  # A daemon held up by its looks at the medium can answer FLUSH before the
  # last bytes it read are in a file: it is asked again once they stop
  # coming for 3 s (asked more often, each flush would cost it a look).
  local last=-1 still
  still=$(now)
  until n=$(gnss_bytes "$1"); [ "$n" -ge "$2" ]; do
    [ "$(seconds "$t0" "$(now)" | cut -d. -f1)" -lt 600 ] ||
      fail "dravmodem's GNSS log holds $n bytes, not $2, 600 s after the intake began"
    if [ "$n" != "$last" ]; then
      last=$n still=$(now)
    elif [ "$(seconds "$still" "$(now)" | cut -d. -f1)" -ge 3 ]; then
      [ "$("${phone[@]}" "$bin/dravcli" -t 60000 FLUSH)" = OK ] || fail "dravmodem did not flush"
      still=$(now)
    fi
    sleep 0.01
  done
  [ "$n" = "$2" ] || fail "dravmodem's GNSS log holds $n bytes, not $2"
  seconds "$t0" "$(now)"
}

# Road 2 with DEVICE_STATVFS=$1: a daemon's first intake, and its next.
daemon_intake() {
  local root=$work/daemon
  local phone=(env DEVICE_ROOT="$root" DEVICE_SOCKET_PREFIX="fifobench$$_" DEVICE_LOG="$root/log")
  phone_root "$root"
  "${phone[@]}" "$bin/phone_sim" run >/dev/null 2>&1 &
  started+=($!)
  "${phone[@]}" DEVICE_STATVFS="$1" "$bin/dravmodem" >/dev/null 2>&1 &
  started+=($!)
  "${phone[@]}" "$bin/dravcli" -t 20000 'GET_LOG_STATE GNSS' >/dev/null || fail "dravmodem did not answer"
  local first next
  first=$(intake "$root" 4194304)
  next=$(intake "$root" 8388608)
  record intake1 "$first"
  record intake2 "$next"
  stop_started
}

# Road 3 with DEVICE_PROPERTIES=$1.
camera_open() {
  local root=$work/camera t0 t1
  rm -rf "$root"
  mkdir -p "$root"
  cp -r camera_sensor/sim/boards/three/. "$root"
  t0=$(now)
  DEVICE_ROOT=$root DEVICE_PROPERTIES=$1 DEVICE_LOG=$work/camera.log LD_LIBRARY_PATH=$plugins \
    "$bin/camctl" open 0 >"$work/camera.out" 2>&1 || fail "camctl open failed: $(tail -n 1 "$work/camera.out")"
  t1=$(now)
  record camera "$(seconds "$t0" "$t1")"
}

head -c 4194304 /dev/urandom >"$work/gnss.bin"
for ((i = 0; i < runs; i++)); do
  for kind in file fifo; do
    if [ $kind = file ]; then table=$work/table store=$work/store; else table=$work/held store=$work/held; fi
    probe_write "$table"
    daemon_intake "$table"
    camera_open "$store"
  done
done

# median least most of the numbers in file $1
spread() { sort -g "$1" | awk '{ v[NR] = $1 } END { printf "%7.3f %7.3f %7.3f", v[int((NR + 1) / 2)], v[1], v[NR] }'; }

echo "wall seconds, $runs runs each: median, least and most (programs of $tree)"
printf '%-38s %-24s   %-24s\n' "" "table file" "held silent FIFO"
printf '%-38s %7s %7s %7s   %7s %7s %7s\n' road median least most median least most
for row in "probe modemlog_probe write 4 MiB" "intake1 dravmodem intake, first 4 MiB" \
  "intake2 dravmodem intake, next 4 MiB" "camera camctl open 0"; do
  printf '%-38s %s   %s\n' "${row#* }" "$(spread "$work/file.${row%% *}")" "$(spread "$work/fifo.${row%% *}")"
done
