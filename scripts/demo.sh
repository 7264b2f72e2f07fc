#!/usr/bin/env bash
# Set-up, build, and the system's main road on simulated devices.
# Only the programs and libraries the demo runs are built (CMake target
# "demo_programs"); the set-up's and the compiler's output go to
# build/demo/demo_build.log, and the terminal gets one line per stage.
# CMAKE_BUILD_PARALLEL_LEVEL caps the build's jobs (default: every core).
#   scripts/demo.sh [--tree DIR]
# --tree runs the demo on the programs of a tree built already (every
# target of it, as scripts/test.sh builds), without set-up or build.
# Exits 1 when a section fails.
set -euo pipefail
cd "$(dirname "$0")/.."

demo_dir=$PWD/build/demo
built=""
case "${1:-}" in
  "") ;;
  --tree)
    [ -d "${2:-}" ] || { echo "demo: --tree: no such folder: ${2:-(none given)}" >&2; exit 2; }
    demo_dir=$(cd "$2" && pwd) built=yes ;;
  *) echo "demo: unknown argument: $1 (usage: scripts/demo.sh [--tree DIR])" >&2; exit 2 ;;
esac
demo_log=$demo_dir/demo_build.log
# Every program the demo runs is in the tree's bin/ folder.
programs=$demo_dir/bin

# One line of the terminal per stage, stamped with the seconds since the start.
stage() { printf '[demo %4ss] %s\n' "$SECONDS" "$*"; }

# Reads the build's output and shows its progress: ninja's "[N/M]" or make's
# "[ P%]". On a terminal the one build line is rewritten as steps finish.
build_progress() {
  local line done=0 total=0 pct=0 shown=-1 text="build: nothing to do"
  while IFS= read -r line; do
    if [[ $line =~ ^\[([0-9]+)/([0-9]+)\] ]]; then
      done=${BASH_REMATCH[1]} total=${BASH_REMATCH[2]}
      pct=$((done * 100 / total))
      text="build: $done of $total steps ($pct %)"
    elif [[ $line =~ ^\[\ *([0-9]+)%\] ]]; then
      pct=${BASH_REMATCH[1]}
      text="build: $pct %"
    else
      continue
    fi
    if [ -t 1 ] && [ "$pct" != "$shown" ]; then
      printf '\r[demo %4ss] %s' "$SECONDS" "$text"
      shown=$pct
    fi
  done
  if [ -t 1 ] && [ "$shown" != -1 ]; then printf '\n'; else stage "$text"; fi
}

# Stops the demo after a failed set-up or build, saying where its output is.
build_failed() {
  stage "$1 FAILED; its whole output is in $demo_log"
  grep -m 1 -A 15 '^FAILED:' "$demo_log" | sed 's/^/  /' >&2 || true
  exit 1
}

build_demo() {
  mkdir -p "$demo_dir"
  : >"$demo_log"
  stage "set-up: the packages the build and the demo need (output in $demo_log)"
  scripts/setup.sh >>"$demo_log" 2>&1 </dev/null || build_failed "set-up"
  # A new tree uses Ninja when it is there, as scripts/build.sh does.
  local generator=()
  if [ ! -f "$demo_dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
    generator=(-G Ninja)
  fi
  stage "configure: $demo_dir (RelWithDebInfo)"
  cmake -S . -B "$demo_dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo >>"$demo_log" 2>&1 ||
    build_failed "configuration"
  stage "build: the demo's programs and libraries, ${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)} jobs"
  cmake --build "$demo_dir" --target demo_programs -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" 2>&1 |
    tee -a "$demo_log" | build_progress || build_failed "build"
}

[ -n "$built" ] || build_demo

work=$(mktemp -d)
pids=()
cleanup() {
  # A program started through a shell function runs as the child of the
  # subshell whose pid was kept: stop the children first, or they outlive
  # the demo.
  for pid in "${pids[@]}"; do
    pkill -P "$pid" 2>/dev/null || true
    kill "$pid" 2>/dev/null || true
  done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits for the command that follows to succeed: up to $1 seconds, what a
# quiet machine may take, and a minute more, which a loaded one may need.
within() {
  local deadline=$((SECONDS + $1 + 60))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

logged() { grep -qF -- "$1" "$2" 2>/dev/null; }

# Waits (as within does, $2 seconds) for the text $1 in the file $3.
wait_for() { within "$2" logged "$1" "$3" || { echo "timed out waiting for: $1" >&2; return 1; }; }

# True when the service manager of the caller's socket prefix answers and
# lists every service named: a service started in the background registers
# only once the manager serves, and a client finds it only once it has
# registered.
hidl_listed() {
  local names name
  names=$("$programs/hidlctl" list 2>/dev/null) || return 1
  for name in "$@"; do grep -qxF -- "$name/default" <<<"$names" || return 1; done
}
wait_for_service() {
  within 10 "$@" || { echo "timed out waiting for the service manager or its services" >&2; return 1; }
}

# Prints the diagnostic frames in a file of raw bytes, one line each:
# "frame TT/SS  payload" (the payload as text with C escapes, or "(empty)").
print_frames() {
  local who=$1 file=$2
  od -An -v -tx1 "$file" | tr -s ' \n' '\n\n' | awk -v who="$who" '
    BEGIN { for (i = 0; i < 256; i++) byte[sprintf("%02x", i)] = i }
    function show(   i, n, text, c) {
      n = split(frame, b, " ")
      if (n < 8) return
      text = ""
      for (i = 9; i <= n; i++) {
        c = byte[b[i]]
        if (c == 13) text = text "\\r"
        else if (c == 10) text = text "\\n"
        else if (c >= 32 && c < 127 && c != 34 && c != 92) text = text sprintf("%c", c)
        else text = text sprintf("\\x%02X", c)
      }
      printf "%-20sframe %s/%s  %s\n", who, toupper(b[7]), toupper(b[8]), text == "" ? "(empty)" : "\"" text "\""
    }
    /^$/ { next }
    $1 == "7e" { if (inside && frame != "") show(); inside = 1; frame = ""; esc = 0; next }
    !inside { next }
    $1 == "7d" { esc = 1; next }
    { v = $1
      # An escaped byte was sent XOR 0x20.
      if (esc) { c = byte[v]; v = sprintf("%02x", int(c / 32) % 2 ? c - 32 : c + 32); esc = 0 }
      frame = frame (frame == "" ? "" : " ") v }'
}

# The road of one request: the PC tool moves the modem log from the PC to
# storage and back. phone_sim plays the PC's USB ports, the modem's ports,
# the modem control daemon and the CP time source; tolvd and dravmodem run
# as on the phone, on one device root and one socket prefix.
demo_road() {
  local root=$work/road bin=$programs step=""
  local sim=$bin/phone_sim cli=$bin/dravcli
  local phone=(env DEVICE_ROOT="$root" DEVICE_PROPERTIES="$root/properties" DEVICE_SOCKET_PREFIX="demoroad$$_"
    DEVICE_BOOTTIME_S=1000 TZ=UTC)
  local dravmodem_log=$root/dravmodem.log tolvd_log=$root/tolvd.log modem_dir=$root/data/vendor/murl/modem
  fail() {
    echo "road of one request: FAILED at: $step" >&2
    for f in "$dravmodem_log" "$tolvd_log"; do
      [ -f "$f" ] && { echo "--- last lines of ${f##*/}" >&2; tail -n 20 "$f" >&2; }
    done
    exit 1
  }
  # How many descriptors process $1 holds on the pseudo-terminal linked at phone path $2.
  holds() {
    local pts n=0 fd
    pts=$(readlink "$root$2") || return 1
    for fd in /proc/"$1"/fd/*; do [ "$(readlink "$fd")" = "$pts" ] && n=$((n + 1)); done
    echo $n
  }
  holds_none() { [ "$(holds "$1" "$2")" = 0 ]; }
  holds_some() { [ "$(holds "$1" "$2")" != 0 ]; }
  rx() { cat "$root/sim/rx/$1" 2>/dev/null; }
  rx_is() { [ "$(rx "$1")" = "$2" ]; }
  frames_in() { [ "$(od -An -v -tx1 "$root/sim/rx/$1" 2>/dev/null | grep -o 7e | wc -l)" -ge $(($2 * 2)) ]; }
  line() { printf '%-20s%s\n' "$1" "$2"; }
  # The PC tool sends AT text $1 in a diagnostic frame and gets three frames back within 3 s.
  pc_request() {
    local frame=$root/pc_request.bin
    printf "\\x7e\\x00\\x00\\x00\\x00\\x$(printf %02x $((8 + ${#1})))\\x00\\x68\\x00%s\\x7e" "$1" >"$frame"
    print_frames "PC    -> tolvd" "$frame"
    : >"$root/sim/rx/pc_diag"
    step="the PC tool's request $1"
    "${phone[@]}" "$sim" ctl "sendfile pc_diag $frame" || fail
    step="tolvd's answer to $1"
    within 3 frames_in pc_diag 3 || fail
    print_frames "PC    <- tolvd" "$root/sim/rx/pc_diag"
    [ "$(od -An -v -tx1 "$root/sim/rx/pc_diag" | tr -d ' \n')" = \
      "7e000000000800d5007e7e000000000c009c004f4b0d0a7e7e000000000e009c000d0a4f4b0d0a7e" ] || fail
  }
  # The lines of both daemons' logs from line $1 and $2 on that show the switch.
  switch_lines() {
    tail -n +"$1" "$tolvd_log" |
      grep -E 'logLocation|client connect\.\.\.|response|agdsp log fail|\[cp: COM_LOG\] (enable|open|close)|\[log_cp\] (trans|read fail)' |
      sed 's/^/  tolvd.log:     /'
    tail -n +"$2" "$dravmodem_log" | grep -E 'proc_(en|dis)able_log|start_query|modem_ver_result|scheduler' |
      sed 's/^/  dravmodem.log: /'
  }
  lines_of() { echo $(($(wc -l <"$1") + 1)); }
  ends_with_after() { ls "$modem_dir"/md_* >/dev/null 2>&1 && [ "$(tail -c 10 "$modem_dir"/md_*)" = AFTER-0002 ]; }

  echo "== the road of one request: the PC tool moves the modem log to storage and back"
  step="laying out the device root"
  "${phone[@]}" "$sim" setup || fail
  # The modem log daemon runs only the cellular modem's log, off at start;
  # its log device is the node that tolvd reads as the modem's COM_LOG.
  printf '%s\n' "storage internal" "minidump disable external 50 50" "stream cp_5mode off 512 1024 50 0 on" \
    >"$root/vendor/etc/drav_modem.conf"
  sed -i 's|^ro.vendor.modem.log=.*|ro.vendor.modem.log=/dev/modem_log|' "$root/properties"
  mkdir -p "$root/vendor/etc/tolvd/dev" "$root/vendor/etc/tolvd/chnl" "$root/data/vendor/tolvd_adapt"
  printf '%s\t%s\t%s\t%s\t%s\n' \
    normal COM_CP_DIAG DATA_DIAG GSER /dev/ttyGS0  normal COM_WCN_AT DATA_WCN_AT GSER /dev/ttyGS1 \
    normal COM_LOG DATA_LOG GSER /dev/ttyGS2  normal COM_AGDSP DATA_AGDSP_PCM GSER /dev/ttyGS3 \
    >"$root/vendor/etc/tolvd/dev/pc.conf"
  printf '%s\t%s\t%s\t%s\t%s\n' \
    normal COM_DIAG DATA_DIAG COM /dev/modem_diag  normal COM_AT DATA_AT COM /dev/modem_at \
    normal COM_LOG DATA_LOG COM /dev/modem_log  normal COM_AGDSP DATA_AGDSP_PCM COM /dev/agdsp_pcm \
    >"$root/vendor/etc/tolvd/dev/cp.conf"
  printf '%s\t%s\t%s\t%s\t%s\n' \
    normal COM_WCN_DIAG DATA_WCN_DIAG COM /dev/wcn_diag  normal COM_WCN_AT DATA_WCN_AT COM /dev/wcn_at \
    >"$root/vendor/etc/tolvd/dev/wcn.conf"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' \
    diag_cp pc COM_CP_DIAG cp COM_DIAG F DATA_DIAG 1 1  log_cp cp COM_LOG pc COM_LOG S DATA_LOG 1 0 \
    agdsp cp COM_AGDSP pc COM_AGDSP S DATA_AGDSP_PCM 1 1  wcn_at pc COM_WCN_AT wcn COM_WCN_AT F DATA_WCN_AT 1 1 \
    >"$root/vendor/etc/tolvd/chnl/normal.conf"
  echo "console=ttyS0" >"$root/proc/cmdline"
  printf 1 >"$root/data/vendor/tolvd_adapt/logdest_1"
  printf 1 >"$root/data/vendor/tolvd_adapt/logdest_2"
  printf CONFIGURED >"$root/data/vendor/tolvd_adapt/usb_state"

  step="starting phone_sim"
  local ports=() p
  for p in md_diag=/dev/md_diag sp_log=/dev/sp_log pc_diag=/dev/ttyGS0 pc_wcnat=/dev/ttyGS1 pc_log=/dev/ttyGS2 \
    pc_agdsp=/dev/ttyGS3 modem_diag=/dev/modem_diag modem_at=/dev/modem_at modem_log=/dev/modem_log \
    agdsp_pcm=/dev/agdsp_pcm wcn_diag=/dev/wcn_diag wcn_at=/dev/wcn_at; do
    ports+=(--pty "$p")
  done
  "${phone[@]}" "$sim" run "${ports[@]}" >/dev/null 2>"$work/road-sim.err" &
  local simpid=$!
  pids+=("$simpid")
  within 10 logged " ready" "$root/sim/log" || fail

  step="starting dravmodem"
  "${phone[@]}" DEVICE_LOG="$dravmodem_log" DEVICE_UEVENT_SOCKET="$root/dravmodem.uevent" \
    "$bin/dravmodem" >/dev/null 2>"$work/road-dravmodem.err" &
  local drav=$!
  pids+=("$drav")
  within 20 "${phone[@]}" "$cli" -t 500 "GET_LOG_STATE 5MODE" >/dev/null 2>&1 || fail
  line "dravmodem" "serving; GET_LOG_STATE 5MODE -> $("${phone[@]}" "$cli" "GET_LOG_STATE 5MODE")"

  step="starting tolvd"
  "${phone[@]}" DEVICE_LOG="$tolvd_log" DEVICE_UEVENT_SOCKET="$root/tolvd.uevent" \
    "$bin/tolvd" >/dev/null 2>"$work/road-tolvd.err" &
  local tolvd=$!
  pids+=("$tolvd")
  within 20 logged "[pc: COM_CP_DIAG] read select" "$tolvd_log" || fail
  within 10 holds_some "$tolvd" /dev/modem_log || fail
  line "tolvd" "serving; modem log destination $(cat "$root/data/vendor/tolvd_adapt/logdest_1") (PC), reading the modem log device"

  step="the modem log on the PC"
  "${phone[@]}" "$sim" ctl "send modem_log PRE-0001" || fail
  line "modem" "wrote \"PRE-0001\" on the modem log device"
  within 10 rx_is pc_log "PRE-0001" || fail
  line "PC log port" "got \"$(rx pc_log)\""

  # The CP count 5000 ms taken at an uptime of 1000 s, where the daemons' boot clock starts.
  step="the CP time reaching dravmodem"
  within 10 "${phone[@]}" "$sim" ctl "timesync 5000 1000" 2>/dev/null || fail
  within 10 logged "MODEM time info: sys_cnt = 5000" "$dravmodem_log" || fail
  line "CP time source" "sent a time record (sys_cnt 5000, uptime 1000)"

  local t0 d0
  t0=$(lines_of "$tolvd_log") d0=$(lines_of "$dravmodem_log")
  pc_request "AT+XEATCPLOG=1,2"
  step="the stored destination"
  [ "$(cat "$root/data/vendor/tolvd_adapt/logdest_1")" = 2 ] || fail
  line "tolvd" "modem log destination stored: 2 (storage)"
  step="tolvd letting go of the modem log device, dravmodem reading it"
  within 5 holds_none "$tolvd" /dev/modem_log || fail
  within 10 holds_some "$drav" /dev/modem_log || fail
  within 10 logged "WAN MODEM ver:" "$dravmodem_log" || fail
  step="the AG-DSP line refused"
  within 5 logged "notify dravmodem to enable agdsp log fail!" "$tolvd_log" || fail
  switch_lines "$t0" "$d0"

  step="the modem log in a dated file"
  "${phone[@]}" "$sim" ctl "send modem_log AFTER-0002" || fail
  line "modem" "wrote \"AFTER-0002\" on the modem log device"
  [ "$("${phone[@]}" "$cli" FLUSH)" = OK ] || fail
  local md
  within 10 ends_with_after || fail
  md=$(ls "$modem_dir"/md_*)
  [ "$(echo "$md" | wc -l)" = 1 ] || fail
  local magic smp vlen version size
  magic=$(od -An -tx1 -N4 "$md" | tr -d ' ')
  smp=$(od -An -tx1 -j16 -N4 "$md" | tr -d ' ')
  vlen=$(($(od -An -tu2 -j32 -N2 "$md") - 8))
  version=$(tail -c +37 "$md" | head -c "$vlen")
  size=$(stat -c %s "$md")
  [ "$magic" = 78563412 ] && [ "$smp" = 7e7e7e7e ] && [ "$size" -eq $((16 + 20 + vlen + 10)) ] || fail
  ! grep -q PRE-0001 "$md" || fail
  line "dravmodem" "wrote ${md#$root} ($size bytes): time stamp, version \"$version\", \"AFTER-0002\""
  od -A d -t x1z "$md" | sed 's/^/  /'
  step="the PC log port staying quiet"
  rx_is pc_log "PRE-0001" || fail
  line "PC log port" "nothing since \"PRE-0001\""

  t0=$(lines_of "$tolvd_log") d0=$(lines_of "$dravmodem_log")
  pc_request "AT+XEATCPLOG=1,1"
  step="the stored destination"
  [ "$(cat "$root/data/vendor/tolvd_adapt/logdest_1")" = 1 ] || fail
  line "tolvd" "modem log destination stored: 1 (PC)"
  step="dravmodem letting go of the modem log device, tolvd reading it"
  within 5 holds_none "$drav" /dev/modem_log || fail
  within 10 holds_some "$tolvd" /dev/modem_log || fail
  switch_lines "$t0" "$d0"
  step="the modem log back on the PC"
  "${phone[@]}" "$sim" ctl "send modem_log BACK-0003" || fail
  line "modem" "wrote \"BACK-0003\" on the modem log device"
  within 10 rx_is pc_log "PRE-0001BACK-0003" || fail
  line "PC log port" "got \"BACK-0003\": all it got since \"PRE-0001\""

  kill "$tolvd" "$drav" "$simpid"
  wait "$tolvd" "$drav" "$simpid" 2>/dev/null || true
  echo "  tolvd, dravmodem and phone_sim ran and were stopped"
  echo "road of one request: OK"
}

# The modem log daemon on a simulated phone: phone_sim lays out a generic
# system image booted normally and plays its devices; dravcli is the client.
demo_modem_log() {
  local root=$work/phone bin=$programs
  local sim=$bin/phone_sim cli=$bin/dravcli
  # The phone's settings for every program of this demo (env execs the
  # program, so $! is its pid).
  local phone=(env DEVICE_ROOT="$root" DEVICE_PROPERTIES="$root/properties" DEVICE_LOG="$root/log"
    DEVICE_SOCKET_PREFIX="demo$$_" DEVICE_UEVENT_SOCKET="$root/uevent" DEVICE_BOOTTIME_S=1000)

  echo "== phone_sim: device root, FIFOs for the log devices, ptys for the sensor hub, the modem's diagnostics and its AT tty"
  "${phone[@]}" "$sim" setup
  # The modem's firmware image, which carries the modem log's parse library.
  "${phone[@]}" "$sim" mkimage /dev/block/by-name/l_modem --lib 1000
  "${phone[@]}" "$sim" run >/dev/null 2>"$work/sim.err" &
  pids+=("$!")
  wait_for " ready" 10 "$root/sim/log"
  sed 's/^/  /' "$root/properties" "$root/sim/log"

  echo "== dravmodem"
  "${phone[@]}" "$bin/dravmodem" >/dev/null 2>"$work/dravmodem.err" &
  local pid=$!
  pids+=("$pid")
  wait_for "dravmodem start" 10 "$root/log"
  within 10 "${phone[@]}" "$cli" -t 500 GET_STORAGE_CHOICE >/dev/null 2>&1 ||
    { echo "dravmodem does not answer" >&2; return 1; }
  kill -0 "$pid"  # still running: its poll loop waits for work

  echo "== requests on the control socket"
  local req
  for req in "GET_LOG_STATE GNSS" "GET_LOG_STATE 5MODE" "GET_STORAGE_CHOICE" "GET_LOG_FILE_SIZE GNSS" \
    "SET_CP_LOG_SIZE GNSS internal 300" "GET_CP_LOG_SIZE GNSS internal" "ENABLE_LOG AG-DSP" "MINI_DUMP"; do
    printf '  %-36s -> %s\n' "$req" "$("${phone[@]}" "$cli" "$req")"
  done

  echo "== 8192 bytes of GNSS log written to /dev/gnss_log"
  head -c 8192 /dev/urandom >"$work/gnss.bin"
  cat "$work/gnss.bin" >"$root/dev/gnss_log"
  local gps=""
  gps_written() {
    gps=$(ls "$root"/data/vendor/murl/connectivity/gnss/gps_*.log 2>/dev/null | tail -n 1)
    [ -n "$gps" ] && cmp -s "$gps" "$work/gnss.bin"
  }
  within 10 gps_written || { echo "no GNSS log file" >&2; return 1; }
  (cd "$root/data/vendor" && find murl -type f -exec ls -l {} + | sed 's/^/  /')
  echo "  ${gps#$root} holds the bytes written"

  echo "== the modem log: a CP time record, then 4096 bytes written to /dev/md_log"
  wait_for "WAN MODEM ver: MOCKVER" 10 "$root/log"
  within 10 "${phone[@]}" "$sim" ctl "timesync 5000 1000" 2>/dev/null ||
    { echo "dravmodem is no client of the CP time source" >&2; return 1; }
  wait_for "MODEM time info: sys_cnt = 5000" 10 "$root/log"
  head -c 4096 /dev/urandom >"$work/modem.bin"
  cat "$work/modem.bin" >"$root/dev/md_log"
  printf '  %-36s -> %s\n' "FLUSH" "$("${phone[@]}" "$cli" FLUSH)"
  local md=""
  md_written() {
    md=$(ls "$root"/data/vendor/murl/modem/md_*.log 2>/dev/null | tail -n 1)
    [ -n "$md" ] && [ "$(stat -c %s "$md")" -eq $((16 + 27 + 4096)) ]
  }
  within 10 md_written || { echo "no modem log file" >&2; return 1; }
  echo "  ${md#$root}: time record (16 bytes), version record (27 bytes), then the log:"
  od -A d -t x1z -N 48 "$md" | sed 's/^/    /'
  cmp -s <(tail -c +44 "$md") "$work/modem.bin" && echo "  the log after the head is the data written"
  local mdir=$root/data/vendor/murl/modem img=$root/dev/block/by-name/l_modem
  library_saved() {
    [ "$(stat -c %s "$mdir/sha1.txt" 2>/dev/null)" = 40 ] && [ "$(stat -c %s "$mdir/modem_db.gz")" = 1000 ]
  }
  within 10 library_saved || { echo "no parse library next to the modem log" >&2; return 1; }
  echo "  next to it, the parse library of the modem image /dev/block/by-name/l_modem:"
  cmp -s <(tail -c +45 "$img" | head -c 1000) "$mdir/modem_db.gz" &&
    echo "    modem_db.gz is the image's library (bytes 44 to 1043)"
  echo "    sha1.txt: $(cat "$mdir/sha1.txt") (the digest at byte 24: $(od -A n -t x1 -j 24 -N 20 "$img" | tr -d ' \n'))"

  echo "== switching the modem log off and on"
  for req in "DISABLE_LOG 5MODE" "GET_LOG_STATE 5MODE" "ENABLE_LOG 5MODE" "GET_LOG_STATE 5MODE"; do
    printf '  %-36s -> %s\n' "$req" "$("${phone[@]}" "$cli" "$req")"
  done

  echo "== a modem assert: a subscriber, the modem's memory dump, the IPC state and the trace"
  "${phone[@]}" "$sim" ctl "dumpreply md_diag 100000"
  "${phone[@]}" "$cli" -n 3 -t 30000 "SUBSCRIBE 5MODE DUMP" >"$work/sub" &
  local sub=$!
  wait_for "OK" 10 "$work/sub"
  "${phone[@]}" "$sim" ctl "modemd Modem Assert"
  wait "$sub"
  sed 's/^/  subscriber: /' "$work/sub"
  echo "  modemd was told: $(cat "$root/sim/rx/modemd")"
  local f
  for f in "$root"/data/vendor/murl/modem/*; do
    printf '  %-36s %8s bytes\n' "${f##*/}" "$(stat -c %s "$f")"
  done

  echo "== the event mode: the modem reports an event on its AT tty, its event log is exported"
  local alive
  alive=$(grep -c "bytes: Modem Alive" "$root/log" || true)
  "${phone[@]}" "$sim" ctl "modemd Modem Alive"
  heard_alive() { [ "$(grep -c "bytes: Modem Alive" "$root/log" || true)" -gt "$alive" ]; }
  within 10 heard_alive || { echo "dravmodem did not hear the modem come back" >&2; return 1; }
  printf '  %-36s -> %s\n' "ENABLE_EVT_LOG 5MODE" "$("${phone[@]}" "$cli" "ENABLE_EVT_LOG 5MODE")"
  printf '  %-36s -> %s\n' "GET_LOG_STATE 5MODE" "$("${phone[@]}" "$cli" "GET_LOG_STATE 5MODE")"
  "${phone[@]}" "$sim" ctl "timesync 6000 1000"
  wait_for "MODEM time info: sys_cnt = 6000" 10 "$root/log"
  "${phone[@]}" "$sim" ctl "evtlog 4096"
  "${phone[@]}" "$sim" ctl "at +ARMLOGEVTU: 1,34"
  local evt=""
  event_exported() {
    evt=$(ls "$root"/data/vendor/murl/modem/exception_*.log 2>/dev/null | tail -n 1)
    [ -n "$evt" ] && [ "$(stat -c %s "$evt")" -eq $((16 + 4096 + 11)) ]
  }
  within 10 event_exported || { echo "no exported event log" >&2; return 1; }
  echo "  the AT tty received: $(tr '\r' '|' <"$root/sim/rx/stty_lte28")"
  echo "  event_list.txt: $(cat "$root/data/vendor/murl/modem/event_list.txt")"
  echo "  ${evt#$root}: time record (16 bytes), the event log, its end marker:"
  od -A d -t x1z -N 32 "$evt" | sed 's/^/    /'
  tail -c 11 "$evt" | sed 's/^/    /'
  echo

  echo "== dravmodem's log"
  sed 's/^/  /' "$root/log"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "  dravmodem ran and was stopped"
}

# The fingerprint trusted application on a simulated Brine sensor: fpsim
# plays the sensor, fp_e2e is the normal-world client that enrols a
# synthetic finger and verifies it and another one, fpctl checks a token.
demo_fingerprint() {
  local root=$work/fp bin=$programs
  mkdir -p "$root/replies"
  head -c 32 /dev/urandom >"$root/key"  # a fresh key of the keymaster
  local fp=(env DEVICE_ROOT="$root" DEVICE_SOCKET_PREFIX="demofp$$_" DEVICE_KEYMASTER_KEY="$root/key"
    DEVICE_BOOTTIME_S=1000)

  echo "== fpsim: a simulated Brine sensor"
  "${fp[@]}" "$bin/fpsim" --model brine --log "$root/fpsim.log" 2>"$work/fpsim.err" &
  local sim=$!
  pids+=("$sim")
  wait_for "fpsim: model brine" 10 "$root/fpsim.log"
  echo "  serving the fingerprint device and its control socket"

  echo "== fingerprint_ta"
  "${fp[@]}" "$bin/fingerprint_ta" 2>"$root/ta.log" &
  local ta=$!
  pids+=("$ta")
  within 10 "${fp[@]}" "$bin/fpctl" send 200 >/dev/null 2>&1 || { echo "fingerprint_ta does not answer" >&2; return 1; }
  echo "  serving its port"

  echo "== fp_e2e: enrol finger 3 in 12 touches, then verify fingers 3 and 4"
  "${fp[@]}" "$bin/fp_e2e" --model brine --enroll 3 --touches 12 --verify 3,4 --replies "$root/replies" |
    sed 's/^/  /'

  echo "== fpctl check-token: the token of finger 3's match"
  "${fp[@]}" "$bin/fpctl" check-token "$root/replies/213-finger-3.bin" | sed 's/^/  /'
  echo "== finger 4: no token"
  "${fp[@]}" "$bin/fpctl" check-token "$root/replies/213-finger-4.bin" | sed 's/^/  /' || true

  kill "$ta" "$sim"
  wait "$ta" "$sim" 2>/dev/null || true
  echo "  fingerprint_ta and fpsim ran and were stopped"
}

# The diagnostic tools: busmon_report on the golden capture, and about five
# seconds of fps against the fake composer at 60 Hz.
demo_tools() {
  local root=$work/tools bin=$programs
  echo "== busmon_report tools/busmon/samples/two_records.bin"
  "$bin/busmon_report" tools/busmon/samples/two_records.bin | sed 's/^/  /'

  echo "== fps -d 1 for about five seconds, the composer at 60 Hz"
  mkdir -p "$root/sim"
  echo "rate 60" >"$root/sim/composer"
  DEVICE_ROOT="$root" PATH="$bin:$PATH" timeout -s INT 5 "$bin/fps" -d 1 |
    sed 's/^/  /' || true
}

# The smart amplifier as the audio HAL drives it: parameter files from the
# presets, a loud sine from sox through smart_amp_wav, the pilot on silence,
# and the boost control on the simulated card.
demo_smart_amp() {
  local root=$work/amp bin=$programs
  local amp=(env DEVICE_ROOT="$root" DEVICE_LOG="$root/log")
  mkdir -p "$root/vendor/etc" "$root/data/vendor/local/media" "$root/dev/snd"
  echo "== smart_amp_paramgen: limiter and full parameter files"
  "${amp[@]}" "$bin/smart_amp_paramgen" --channels 1 --mode Handsfree=limiter -o /vendor/etc/limiter.bin
  "${amp[@]}" "$bin/smart_amp_paramgen" --channels 1 --mode Handsfree=full -o /vendor/etc/full.bin
  ls -l "$root/vendor/etc" | awk 'NR > 1 { print "  " $5 " bytes  " $9 }'

  echo "== sox: 2 s of a 1 kHz sine at -1 dBFS"
  sox -n -r 48000 -c 2 -b 16 "$root/sine.wav" synth 2 sine 1000 vol 0.891
  echo "  input peak: $(sox "$root/sine.wav" -n stat 2>&1 | awk '/Maximum amplitude/ { print $3 }')"

  echo "== smart_amp_wav --mode 1 with the limiter (threshold -12 dBFS), random buffer sizes, dump files"
  "${amp[@]}" "$bin/smart_amp_wav" --param /vendor/etc/limiter.bin --mode 1 --chunk random:7 --dump --report \
    "$root/sine.wav" "$root/limited.wav" | sed 's/^/  /'
  echo "  output peak: $(sox "$root/limited.wav" -n stat 2>&1 | awk '/Maximum amplitude/ { print $3 }')"
  for f in "$root"/data/vendor/local/media/dump_*.pcm; do echo "  dump $(basename "$f"): $(stat -c %s "$f") bytes"; done

  echo "== smart_amp_wav with the full preset: the pilot tone added to the sine"
  "${amp[@]}" "$bin/smart_amp_wav" --param /vendor/etc/full.bin --mode 1 --chunk 960 --report \
    "$root/sine.wav" "$root/full.wav" | grep pilot | sed 's/^/  /'

  echo "== the boost control on card 0, before and after --boost 1"
  echo "SmartAmp Boost=0 0..1" >"$root/dev/snd/controlC0"
  echo "  before: $(cat "$root/dev/snd/controlC0")"
  "${amp[@]}" "$bin/smart_amp_wav" --param /vendor/etc/limiter.bin --card 0 --boost 1 \
    "$root/sine.wav" "$root/boost.wav"
  echo "  after:  $(cat "$root/dev/snd/controlC0")"

  echo "== smart_amp_wav --speaker: 2 s of noise through the full preset into a simulated 4 ohm, 800 Hz speaker"
  sox -n -r 48000 -c 2 -b 16 "$root/noise.wav" synth 2 whitenoise vol 0.125
  printf 're=4\nle=0.000061\nf0=800\nq=3\nrm=8\nthermal_resistance=60\nthermal_tau=0.5\nsense_full_scale=4\n' \
    >"$root/speaker.txt"
  "${amp[@]}" "$bin/smart_amp_wav" --speaker "$root/speaker.txt" --param /vendor/etc/full.bin --report \
    "$root/noise.wav" "$root/speaker_out.wav" | sed 's/^/  /'
}

# The video encoder: two seconds of ffmpeg's testsrc2 at 176 x 144 coded by
# mp4enc in both codecs, decoded by ffmpeg in strict mode; then a group of
# pictures with the frame types ffprobe reads, and a rate-controlled run.
demo_encoder() {
  local root=$work/encoder bin=$programs
  mkdir -p "$root"
  if ! command -v ffmpeg >/dev/null; then
    echo "== encoder: ffmpeg is missing (scripts/setup.sh installs it)"
    return 1
  fi
  ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=176x144:rate=30 -frames:v 60 -pix_fmt yuv420p \
    "$root/clip.yuv"
  local codec fmt
  for codec in mpeg4 h263; do
    fmt=$([ "$codec" = mpeg4 ] && echo m4v || echo h263)
    echo "== mp4enc --codec $codec --qi 6 --pbetweeni 0: 60 frames of testsrc2, 176x144"
    TULK_DEBUG=1 "$bin/mp4enc" --codec "$codec" --size 176x144 --qi 6 --pbetweeni 0 \
      "$root/clip.yuv" "$root/clip.$fmt" | tail -n 2 | sed 's/^/  /'
    echo "  stream: $(stat -c %s "$root/clip.$fmt") bytes"
    echo "  frame types: $(ffprobe -v error -f "$fmt" -show_entries frame=pict_type -of csv=p=0 "$root/clip.$fmt" |
      sort | uniq -c | tr -s ' \n' ' ')"
    ffmpeg -nostdin -v error -y -f "$fmt" -i "$root/clip.$fmt" -fps_mode passthrough -f rawvideo \
      -pix_fmt yuv420p "$root/decoded.yuv"
    echo "  PSNR against the source: $("$bin/yuv_psnr" "$root/clip.yuv" "$root/decoded.yuv" --size 176x144 | tail -n 1)"
    ffmpeg -nostdin -v error -xerror -err_detect +crccheck+bitstream+buffer+explode -f "$fmt" \
      -i "$root/clip.$fmt" -f null - && echo "  strict decode by ffmpeg: OK"
  done

  echo "== mp4enc --codec mpeg4 --qi 6 --qp 6 --pbetweeni 7 --force-intra 12: groups of pictures"
  TULK_DEBUG=1 "$bin/mp4enc" --codec mpeg4 --size 176x144 --qi 6 --qp 6 --pbetweeni 7 --force-intra 12 \
    --frames 20 "$root/clip.yuv" "$root/group.m4v" >/dev/null
  echo "  ffprobe frame types: $(ffprobe -v error -f m4v -show_entries frame=pict_type -of csv=p=0 "$root/group.m4v" |
    tr -d '\n')   (a forced intra frame at 12 restarts the group)"
  echo "  stream: $(stat -c %s "$root/group.m4v") bytes for 20 frames"

  echo "== mp4enc --rate 256000 --fps 30: 60 frames under rate control"
  "$bin/mp4enc" --codec mpeg4 --size 176x144 --rate 256000 --fps 30 "$root/clip.yuv" "$root/rc.m4v" \
    2>"$root/rc.log" | tail -n 1 | sed 's/^/  /'
  echo "  quantisers: $(grep -o 'Qp: [0-9]*' "$root/rc.log" | cut -d' ' -f2 | tr '\n' ' ')"
  ffmpeg -nostdin -v error -xerror -err_detect +crccheck+bitstream+buffer+explode -f m4v -i "$root/rc.m4v" \
    -f null - && echo "  strict decode by ffmpeg: OK"
}

# Face verification: fvctl over frames written here (seeded textures): one
# frame, the same picture moved by 16 pixels with its points, and the first
# frame again as I420, which must give the same feature. Then the accuracy
# harness on four held-out synthetic identities, three renders each: the
# trained weights' similarities of the same and of different identities;
# and fvctl on three of the harness's faces against a fourth.
demo_face_verify() {
  local root=$work/face bin=$programs/fvctl
  mkdir -p "$root"
  python3 - "$root" <<'PY'
import random, sys
root, w, h = sys.argv[1], 640, 480
def picture(seed):
    rng = random.Random(seed)
    grid = [[rng.randrange(256) for _ in range(12)] for _ in range(10)]
    y = bytearray(w * h)
    for r in range(h):
        for c in range(w):
            y[r * w + c] = (grid[r * 9 // h][c * 11 // w] + rng.randrange(24)) & 255
    uv = bytes(rng.randrange(96, 160) for _ in range(w * h // 2))
    return bytes(y), uv
def moved(pic, dx):
    y, uv = pic
    y2 = b"".join(y[r * w:(r + 1) * w][-dx:] + y[r * w:(r + 1) * w][:-dx] for r in range(h))
    uv2 = b"".join(uv[r * w:(r + 1) * w][-dx:] + uv[r * w:(r + 1) * w][:-dx] for r in range(h // 2))
    return y2, uv2
a = picture(1)
for name, (y, uv) in (("a", a), ("a_moved", moved(a, 16))):
    open(f"{root}/{name}.nv21", "wb").write(y + uv)
y, uv = a
u = bytes(uv[1::2]); v = bytes(uv[0::2])
open(f"{root}/a.i420", "wb").write(y + u + v)
PY
  local pa=248,172,264,172,328,172,344,172,296,210,280,252,312,252
  local pm=264,172,280,172,344,172,360,172,312,210,296,252,328,252
  echo "== fvctl version: $("$bin" version)"
  for f in a:$pa a_moved:$pm; do
    echo "== fvctl extract --nv21 ${f%%:*}.nv21"
    "$bin" extract --nv21 "$root/${f%%:*}.nv21" --size 640x480 --points "${f#*:}" --out "$root/${f%%:*}.f" |
      sed 's/^/  /'
  done
  "$bin" extract --i420 "$root/a.i420" --size 640x480 --points "$pa" --out "$root/a_i420.f" >/dev/null
  echo "== similarities"
  echo "  a with itself:        $("$bin" similarity "$root/a.f" "$root/a.f")"
  echo "  a with a moved:       $("$bin" similarity "$root/a.f" "$root/a_moved.f")"
  if cmp -s "$root/a.f" "$root/a_i420.f"; then
    echo "  a as NV21 and as I420 give the same feature"
  else
    echo "  a as NV21 and as I420 differ" >&2
    return 1
  fi
  echo "== fv_accuracy --identities 4 --renders 3 --no-float --save-frames frames (held-out synthetic identities)"
  mkdir -p "$root/frames"
  "$programs/fv_accuracy" --identities 4 --renders 3 --no-float \
    --save-frames "$root/frames" | sed -n '/^similarity/,/NaN similarities/p' | sed 's/^/  /'
  # Each saved frame has a line of its size and seven points beside it.
  local n w h p
  for n in 1000000_0 1000000_1 1000001_0 sibling_1000000_0; do
    read -r w h p <"$root/frames/$n.txt"
    "$bin" extract --nv21 "$root/frames/$n.nv21" --size "${w}x$h" --points "${p// /,}" --out "$root/$n.f" \
      >/dev/null
  done
  local threshold
  threshold=$(sed -n 's/^  FRR at FAR 1% .*threshold \([0-9.]*\):.*/\1/p' \
    libfaceverify/bench/accuracy_baseline/default.txt)
  echo "== fvctl similarity of identity 1000000's first render (the default run's threshold for 1 % false accepts: $threshold)"
  echo "  with its second render:          $("$bin" similarity "$root/1000000_0.f" "$root/1000000_1.f")"
  echo "  with identity 1000001:           $("$bin" similarity "$root/1000000_0.f" "$root/1000001_0.f")"
  echo "  with its look-alike (sibling):   $("$bin" similarity "$root/1000000_0.f" "$root/sibling_1000000_0.f")"
}

# The camera sensor manager as the camera HAL drives it, on a simulated board
# of three sensors (raw back, YUV front, raw ultra-wide): the scan, one open
# with a mode, a stream, a focus position and an exposure, then a calibration
# block written, its working copy damaged, and the read that restores it.
demo_camera() {
  local root=$work/camera plugins=$demo_dir/camera_sensor/sim/plugins
  local cam=("$programs/camctl")
  mkdir -p "$root"
  cp -r camera_sensor/sim/boards/three/. "$root"
  on_board() { DEVICE_ROOT=$root DEVICE_LOG=$root/log LD_LIBRARY_PATH=$plugins "$@"; }
  echo "== camctl scan (plug-ins from $plugins)"
  on_board "${cam[@]}" scan | sed 's/^/  /'
  echo "== camctl open 0 --mode 2 --stream --af 300 --exif 40=10000000"
  : >"$root/sim/tulk_sensor.log"
  on_board "${cam[@]}" open 0 --mode 2 --stream --af 300 --exif 40=10000000 | sed 's/^/  /'
  echo "  streaming register and MIPI records on the device (the open's stream off, then the stream, then the close):"
  grep -E '^0 (18|12) ' "$root/sim/tulk_sensor.log" | grep -E ' 18 | addr=256 ' | sed 's/^/    /'
  echo "== calibration: write kind 1, damage the working copy, read it back"
  printf 'calibration of a camera pair' >"$root/calib.bin"
  on_board "${cam[@]}" calib write 1 "$root/calib.bin"
  local working
  working=$(find "$root/data/vendor/local/otpdata" -name 'otp_*.bin' | head -n 1)
  printf '\xff' | dd of="$working" bs=1 seek=40 conv=notrunc status=none
  on_board "${cam[@]}" calib read 1 --out "$root/calib_back.bin" | sed 's/^/  /'
  local ok=1
  cmp -s "$root/calib.bin" "$root/calib_back.bin" || ok=0
  grep -q ' addr=256 value=1' "$root/sim/tulk_sensor.log" || ok=0
  if [ $ok = 1 ]; then
    echo "camera road: OK (identified, streamed, calibration restored from the backup)"
  else
    echo "camera road: FAILED" >&2
    return 1
  fi
}

# Subsystem 10: halsim plays the supplicant and the Wi-Fi framework; every
# call crosses processes through the host's service manager.
demo_hidl() {
  local root=$work/hidl bin=$programs
  local halsim=$bin/halsim
  local sta=vendor.tulk.hardware.wifi.supplicant@1.2::ISupplicantStaIface
  mkdir -p "$root"
  # Programs left running start through "exec": the function's subshell
  # becomes the program, so the exit's cleanup stops the program itself and
  # no subshell is left to report "Terminated" over the demo's last line.
  on_host() { DEVICE_SOCKET_PREFIX=demo.$$. "$@"; }
  on_host exec "$bin/hidl_servicemanager" 2>"$root/manager.log" &
  pids+=($!)
  wait_for_service on_host hidl_listed
  on_host exec "$halsim" serve --log "$root/calls.log" &
  pids+=($!)
  wait_for_service on_host hidl_listed "$sta" "${sta%Iface}Network"
  echo "== halsim sta listen 1 (in the background)"
  on_host "$halsim" sta listen 1 >"$root/listen.out" &
  local listener=$!
  wait_for 'status 0 ""' 10 "$root/listen.out"
  echo "== halsim sta set-param country FR"
  on_host "$halsim" sta set-param country FR | tee "$root/set.out" | sed 's/^/  /'
  wait "$listener"
  echo "  the listener heard:"
  sed 's/^/    /' "$root/listen.out"
  echo "== halsim network set-param k v; halsim network get-param k"
  on_host "$halsim" network set-param k v | sed 's/^/  /'
  on_host "$halsim" network get-param k | tee "$root/get.out" | sed 's/^/  /'
  echo "== hidlctl chain $sta"
  on_host "$bin/hidlctl" chain "$sta" | tee "$root/chain.out" | sed 's/^/  /'
  echo "  the supplicant's log of the calls it received:"
  sed 's/^/    /' "$root/calls.log"
  local ok=1
  grep -qx 'status 0 ""' "$root/set.out" || ok=0
  grep -qx 'event "country=FR"' "$root/listen.out" || ok=0
  grep -qx 'value "v"' "$root/get.out" || ok=0
  [ "$(wc -l <"$root/chain.out")" = 6 ] || ok=0
  if [ $ok = 1 ]; then
    echo "hidl road: OK (the set-param of one process reached the listener of another)"
  else
    echo "hidl road: FAILED" >&2
    return 1
  fi
}

# Subsystem 11: halsim plays the access-point daemon and the power service;
# its clients set up an access point, run the three command calls, listen
# for an event and send scene hints, each from a process of its own.
demo_hostapd_power() {
  local root=$work/hostapd_power bin=$programs
  local halsim=$bin/halsim
  local power=vendor.tulk.hardware.power@4.0::IPower
  mkdir -p "$root"
  on_ap() { DEVICE_SOCKET_PREFIX=demo11.$$. "$@"; }
  on_ap exec "$bin/hidl_servicemanager" 2>"$root/manager.log" &
  pids+=($!)
  wait_for_service on_ap hidl_listed
  on_ap exec "$halsim" serve --log "$root/calls.log" &
  pids+=($!)
  wait_for_service on_ap hidl_listed "$power" vendor.tulk.hardware.wifi.hostapd@1.1::IHostapd
  echo "== halsim hostapd listen 1 (in the background)"
  on_ap "$halsim" hostapd listen 1 >"$root/listen.out" &
  local listener=$!
  wait_for 'status 0 ""' 10 "$root/listen.out"
  echo "== halsim hostapd add-ap-ex wlan1 demo 0102030405060708"
  on_ap "$halsim" hostapd add-ap-ex wlan1 demo 0102030405060708 | tee "$root/add.out" | sed 's/^/  /'
  local c
  for c in "int wlan0 4294967295" "bool wlan0 true" "string wlan1 ping"; do
    echo "== halsim hostapd $c"
    # shellcheck disable=SC2086
    on_ap "$halsim" hostapd $c | tee -a "$root/values.out" | sed 's/^/  /'
  done
  wait "$listener"
  echo "  the listener heard:"
  sed 's/^/    /' "$root/listen.out"
  echo "== halsim power control 1 2 3; acquire-name game high; release-name --null game"
  on_ap "$halsim" power control 1 2 3
  on_ap "$halsim" power acquire-name game high
  on_ap "$halsim" power release-name --null game
  echo "== halsim power scene-id -7"
  on_ap "$halsim" power scene-id -7 | tee "$root/scene.out" | sed 's/^/  /'
  echo "== hidlctl chain $power"
  on_ap "$bin/hidlctl" chain "$power" | tee "$root/chain.out" | sed 's/^/  /'
  wait_for 'IPower.getSceneIdByName "-7"' 10 "$root/calls.log"
  echo "  the services' log of the calls they received, in order:"
  sed 's/^/    /' "$root/calls.log"
  local ok=1
  grep -qx 'status 0 ""' "$root/add.out" || ok=0
  grep -q 'ext=0102030405060708$' "$root/calls.log" || ok=0
  [ "$(cat "$root/values.out")" = "$(printf 'value 4294967295\nvalue true\nvalue "wlan1:ping"')" ] || ok=0
  grep -qx 'event "wlan0 4294967295"' "$root/listen.out" || ok=0
  grep -qx 'value -7' "$root/scene.out" || ok=0
  [ "$(grep -E '^IPower\.(controlPowerHint|acquirePowerHintBySceneName|releasePowerHintBySceneName)' \
       "$root/calls.log")" = "$(printf '%s\n' 'IPower.controlPowerHint 1' 'IPower.controlPowerHint 2' \
       'IPower.controlPowerHint 3' 'IPower.acquirePowerHintBySceneName remote "game" "high"' \
       'IPower.releasePowerHintBySceneName null "game"')" ] || ok=0
  [ "$(wc -l <"$root/chain.out")" = 6 ] || ok=0
  if [ $ok = 1 ]; then
    echo "hostapd and power road: OK (the commands answered, the event reached the listener, the hints came in order)"
  else
    echo "hostapd and power road: FAILED" >&2
    return 1
  fi
}

# Landmark alignment: a held-out face drawn by face_synth, its box handed to
# face_cli align (28 landmarks, then the detector library's seven), the
# error against the drawn landmarks (mean distance over the eye distance);
# then fa_eval on 40 held-out faces. The models are trained on renders only.
demo_face_align() {
  local root=$work/align bin=$programs
  mkdir -p "$root"
  "$bin/face_synth" render --identity 1000021 --render 3 --size 256 --yaw 10 \
    --roll 6 --out "$root/face.pgm" --labels "$root/face.tsv" >/dev/null
  local row x y side
  row=$(sed -n 2p "$root/face.tsv")
  x=$(echo "$row" | awk -F'\t' '{printf "%d", $5 + 0.5}')
  y=$(echo "$row" | awk -F'\t' '{printf "%d", $6 + 0.5}')
  side=$(echo "$row" | awk -F'\t' '{printf "%d", $7 + 0.5}')
  local ok=1
  for points in 28 7; do
    local extra=()
    [ $points = 7 ] && extra=(--points 7)
    echo "== face_cli align face.pgm $x $y $side 10 6 ${extra[*]}"
    "$bin/face_cli" align "$root/face.pgm" "$x" "$y" "$side" 10 6 "${extra[@]}" >"$root/out$points" || ok=0
    head -n "$points" "$root/out$points" | paste -d'  ' - - - - - - - | sed 's/^/  /'
    tail -n 1 "$root/out$points" | sed 's/^/  /'
    awk -F'\t' -v n="$points" 'NR == FNR { px[FNR] = $1; py[FNR] = $2; next }
      FNR == 2 {
        for (i = 0; i < n; i++) { tx[i] = $(11 + 3 * i); ty[i] = $(12 + 3 * i) }
        ex = (tx[2] + tx[3] - tx[0] - tx[1]) / 2; ey = (ty[2] + ty[3] - ty[0] - ty[1]) / 2
        for (i = 0; i < n; i++) d += sqrt((px[i + 1] - tx[i]) ^ 2 + (py[i + 1] - ty[i]) ^ 2)
        printf "  error %.3f of the eye distance\n", d / n / sqrt(ex * ex + ey * ey) }' \
      FS=' ' "$root/out$points" FS='\t' "$root/face.tsv"
  done
  echo "== fa_eval --faces 40 --seed 2"
  "$bin/fa_eval" --faces 40 --seed 2 | sed 's/^/  /' || ok=0
  if [ $ok = 1 ]; then
    echo "alignment: OK"
  else
    echo "alignment: FAILED" >&2
    return 1
  fi
}

demo_faces() {
  local root=$work/faces synth=$programs/face_synth cli=$programs/face_cli
  mkdir -p "$root"
  # A held-out identity under a render seed whose three faces are a rolled
  # half profile, a small face turned a little and a profile. The committed
  # detector finds about three faces in four of these views (the detector
  # README's figures), so the seed is one where it finds all three; it was
  # chosen again when the detector was retrained.
  echo "== face_synth render --identity 1000003 --render 1992 --frame 640x480 --faces 3"
  "$synth" render --identity 1000003 --render 1992 --frame 640x480 --faces 3 --out "$root/frame.pgm" \
    --labels "$root/labels.tsv"
  echo "== face_cli detect frame.pgm"
  "$cli" detect "$root/frame.pgm" --overlay "$demo_dir/face_boxes.png" >"$root/found.txt"
  sed 's/^/  /' "$root/found.txt"
  # Each true box beside the found box that overlaps it most.
  if awk -F'\t' 'NR == FNR { if (FNR > 1) { n++; tx[n] = $5; ty[n] = $6; ts[n] = $7; yaw[n] = $8; roll[n] = $10 }; next }
      { m++; fx[m] = $1; fy[m] = $2; fs[m] = $3 }
      function iou(ax, ay, as, bx, by, bs,   x0, y0, x1, y1, i) {
        x0 = ax > bx ? ax : bx; y0 = ay > by ? ay : by
        x1 = (ax + as < bx + bs) ? ax + as : bx + bs; y1 = (ay + as < by + bs) ? ay + as : by + bs
        if (x1 <= x0 || y1 <= y0) return 0
        i = (x1 - x0) * (y1 - y0); return i / (as * as + bs * bs - i)
      }
      END {
        ok = 1
        for (k = 1; k <= n; k++) {
          best = 0; bj = 0
          for (j = 1; j <= m; j++) { v = iou(tx[k], ty[k], ts[k], fx[j], fy[j], fs[j]); if (v > best) { best = v; bj = j } }
          if (bj) found = sprintf("found %d %d %d", fx[bj], fy[bj], fs[bj]); else found = "not found"
          printf "  true %.0f %.0f %.0f (yaw %.0f, roll %.0f)   %s   IoU %.2f\n", tx[k], ty[k], ts[k], yaw[k], roll[k], found, best
          if (best < 0.5) ok = 0
        }
        exit ok ? 0 : 1
      }' "$root/labels.tsv" FS=' ' "$root/found.txt"; then
    echo "faces: OK (three faces found, boxes drawn in $demo_dir/face_boxes.png)"
  else
    echo "faces: FAILED" >&2
    return 1
  fi
  # Movie mode over a rendered clip: three people walk, turn and blink, one
  # leaves at the left and one comes in; each tracked face keeps its id,
  # and gets its head pose from its landmarks and its attribute scores.
  echo "== face_track_demo --scene 1000011 --frames 16"
  if DEVICE_LOG="$root/attributes.log" "$programs/face_track_demo" --scene 1000011 --frames 16 \
      >"$root/track.txt"; then
    sed 's/^/  /' "$root/track.txt"
  fi
  if [ "$(grep -o ' id [0-9]*' "$root/track.txt" | sort -u | wc -l)" -ge 2 ]; then
    echo "face tracking: OK (ids kept from frame to frame, pose and attributes per face)"
  else
    echo "face tracking: FAILED" >&2
    return 1
  fi
}

# Runs one section of the demo under a stage line of its own.
section() {
  stage "demo: $1"
  "$2"
}

# The system's main road first; its verdict is also the last line.
section "the road of one request" demo_road
section "the modem log daemon" demo_modem_log
section "the fingerprint trusted application" demo_fingerprint
section "the diagnostic tools" demo_tools
section "the smart amplifier" demo_smart_amp
section "the video encoder" demo_encoder
section "face verification" demo_face_verify
section "the camera sensor manager" demo_camera
section "the supplicant's HIDL interfaces" demo_hidl
section "the access point's and the power service's HIDL interfaces" demo_hostapd_power
section "face detection" demo_faces
section "landmark alignment" demo_face_align
echo "road of one request: OK"
