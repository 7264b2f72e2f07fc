#!/usr/bin/env bash
# Set-up, build, and the system's main road on simulated devices.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/demo -DCMAKE_BUILD_TYPE=RelWithDebInfo

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Waits up to $2 seconds for the text $1 in the file $3.
wait_for() {
  local deadline=$((SECONDS + $2))
  until grep -qF -- "$1" "$3" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { echo "timed out waiting for: $1" >&2; return 1; }
    sleep 0.1
  done
}

# The modem log daemon on a simulated phone: phone_sim lays out a generic
# system image booted normally and plays its devices; dravcli is the client.
demo_modem_log() {
  local root=$work/phone bin=build/demo
  local sim=$bin/platform/sim/phone_sim cli=$bin/modem_log/tests/dravcli
  # The phone's settings for every program of this demo (env execs the
  # program, so $! is its pid).
  local phone=(env DEVICE_ROOT="$root" DEVICE_PROPERTIES="$root/properties" DEVICE_LOG="$root/log"
    DEVICE_SOCKET_PREFIX="demo$$_" DEVICE_UEVENT_SOCKET="$root/uevent" DEVICE_BOOTTIME_S=1000)

  echo "== phone_sim: device root, FIFOs for the log devices, ptys for the sensor hub and the modem's diagnostics"
  "${phone[@]}" "$sim" setup
  "${phone[@]}" "$sim" run >/dev/null 2>"$work/sim.err" &
  pids+=("$!")
  wait_for " ready" 10 "$root/sim/log"
  sed 's/^/  /' "$root/properties" "$root/sim/log"

  echo "== dravmodem"
  "${phone[@]}" "$bin/modem_log/dravmodem" >/dev/null 2>"$work/dravmodem.err" &
  local pid=$!
  pids+=("$pid")
  wait_for "dravmodem start" 10 "$root/log"
  local deadline=$((SECONDS + 10))
  until "${phone[@]}" "$cli" -t 500 GET_STORAGE_CHOICE >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || { echo "dravmodem does not answer" >&2; return 1; }
    sleep 0.1
  done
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
  deadline=$((SECONDS + 10))
  until [ -n "$gps" ] && cmp -s "$gps" "$work/gnss.bin"; do
    [ $SECONDS -lt $deadline ] || { echo "no GNSS log file" >&2; return 1; }
    sleep 0.1
    gps=$(ls "$root"/data/vendor/murl/connectivity/gnss/gps_*.log 2>/dev/null | tail -n 1)
  done
  (cd "$root/data/vendor" && find murl -type f -exec ls -l {} + | sed 's/^/  /')
  echo "  ${gps#$root} holds the bytes written"

  echo "== the modem log: a CP time record, then 4096 bytes written to /dev/md_log"
  wait_for "WAN MODEM ver: MOCKVER" 10 "$root/log"
  deadline=$((SECONDS + 10))
  until "${phone[@]}" "$sim" ctl "timesync 5000 1000" 2>/dev/null; do
    [ $SECONDS -lt $deadline ] || { echo "dravmodem is no client of the CP time source" >&2; return 1; }
    sleep 0.1
  done
  wait_for "MODEM time info: sys_cnt = 5000" 10 "$root/log"
  head -c 4096 /dev/urandom >"$work/modem.bin"
  cat "$work/modem.bin" >"$root/dev/md_log"
  printf '  %-36s -> %s\n' "FLUSH" "$("${phone[@]}" "$cli" FLUSH)"
  local md=""
  deadline=$((SECONDS + 10))
  until [ -n "$md" ] && [ "$(stat -c %s "$md")" -eq $((16 + 27 + 4096)) ]; do
    [ $SECONDS -lt $deadline ] || { echo "no modem log file" >&2; return 1; }
    sleep 0.1
    md=$(ls "$root"/data/vendor/murl/modem/md_*.log 2>/dev/null | tail -n 1)
  done
  echo "  ${md#$root}: time record (16 bytes), version record (27 bytes), then the log:"
  od -A d -t x1z -N 48 "$md" | sed 's/^/    /'
  cmp -s <(tail -c +44 "$md") "$work/modem.bin" && echo "  the log after the head is the data written"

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
  local root=$work/fp bin=build/demo
  local support=$bin/fingerprint/tests/support
  mkdir -p "$root/replies"
  head -c 32 /dev/urandom >"$root/key"  # a fresh key of the keymaster
  local fp=(env DEVICE_ROOT="$root" DEVICE_SOCKET_PREFIX="demofp$$_" DEVICE_KEYMASTER_KEY="$root/key"
    DEVICE_BOOTTIME_S=1000)

  echo "== fpsim: a simulated Brine sensor"
  "${fp[@]}" "$support/fpsim" --model brine --log "$root/fpsim.log" 2>"$work/fpsim.err" &
  local sim=$!
  pids+=("$sim")
  wait_for "fpsim: model brine" 10 "$root/fpsim.log"
  echo "  serving the fingerprint device and its control socket"

  echo "== fingerprint_ta"
  "${fp[@]}" "$bin/fingerprint/service/fingerprint_ta" 2>"$root/ta.log" &
  local ta=$!
  pids+=("$ta")
  local deadline=$((SECONDS + 10))
  until "${fp[@]}" "$support/fpctl" send 200 >/dev/null 2>&1; do
    [ $SECONDS -lt $deadline ] || { echo "fingerprint_ta does not answer" >&2; return 1; }
    sleep 0.1
  done
  echo "  serving its port"

  echo "== fp_e2e: enrol finger 3 in 12 touches, then verify fingers 3 and 4"
  "${fp[@]}" "$support/fp_e2e" --model brine --enroll 3 --touches 12 --verify 3,4 --replies "$root/replies" |
    sed 's/^/  /'

  echo "== fpctl check-token: the token of finger 3's match"
  "${fp[@]}" "$support/fpctl" check-token "$root/replies/213-finger-3.bin" | sed 's/^/  /'
  echo "== finger 4: no token"
  "${fp[@]}" "$support/fpctl" check-token "$root/replies/213-finger-4.bin" | sed 's/^/  /' || true

  kill "$ta" "$sim"
  wait "$ta" "$sim" 2>/dev/null || true
  echo "  fingerprint_ta and fpsim ran and were stopped"
}

demo_modem_log
demo_fingerprint
