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

# The modem log daemon on a generated phone: generic system image, normal
# boot, its default configuration and the data partition.
demo_modem_log() {
  local root=$work/phone
  mkdir -p "$root/proc" "$root/vendor/etc" "$root/data/vendor/local/dravmodem"
  printf 'ro.product.device=generic_x86\nro.bootmode=normal\nro.vendor.radio.modemtype=l\n' >"$root/properties"
  echo "console=ttyS0 androidboot.hardware=x86" >"$root/proc/cmdline"
  cat >"$root/vendor/etc/drav_modem.conf" <<'CONF'
storage internal
minidump enable external 50 50
stream cp_5mode on 512 1024 20 3 on
stream cp_wcn on 512 1024 20 3 on
stream cp_gnss off 100 100 10 1 on
CONF

  echo "== dravmodem"
  DEVICE_ROOT=$root DEVICE_LOG=$root/log DEVICE_SOCKET_PREFIX="demo$$_" build/demo/modem_log/dravmodem &
  local pid=$!
  pids+=("$pid")
  wait_for "dravmodem start" 10 "$root/log"
  wait_for "parse_minidump_line" 10 "$root/log"
  kill -0 "$pid"  # still running: its poll loop waits for work
  sed 's/^/  /' "$root/log"
  kill "$pid"
  wait "$pid" 2>/dev/null || true
  echo "  dravmodem ran and was stopped"
}

demo_modem_log
