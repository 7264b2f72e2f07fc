#!/usr/bin/env bash
# Groups of pictures of the video encoder against ffmpeg's mpeg4 and h263
# encoders, in one run: a camera pan (a window moving by (+3, -2) pixels per
# frame over a still picture of ffmpeg's mandelbrot source) at 30 frames per
# second, coded with one I-VOP every 8 frames at equal bit rate:
#   - mp4enc under rate control, pinned to one core and unpinned (4 or 5
#     workers above 352 pixels);
#   - ffmpeg -b:v at the same rate, -threads 1 -g 8 -bf 0, pinned, as it is and
#     with -cpuflags 0.
# Columns: achieved kbit/s, PSNR-Y and YUV PSNR of ffmpeg's decode against the
# source, frames per second, and for mp4enc the lowest PSNR-Y of ffmpeg's
# decode against mp4enc's reconstruction over all frames (drift shows there).
# A last line per codec and size: BD-PSNR of mp4enc against ffmpeg from a
# quantiser sweep (2, 4, 8, 16, 31 on both), the mean PSNR-Y gap between the
# two rate-distortion curves over the rates they share, and the lowest
# per-frame PSNR-Y of the decode against the reconstruction over the sweep.
# Usage: scripts/encoder_bench.sh [FRAMES]   (default 300)
set -euo pipefail
cd "$(dirname "$0")/.."

frames=${1:-300}
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j3 --target mp4enc yuv_psnr >/dev/null
bin=$build/mpeg4_encoder/tests
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

kbps() { echo "$(stat -c %s "$1") $frames" | awk '{printf "%.0f", $1 * 8 / $2 * 30 / 1000}'; }

decode() {  # stream format -> $work/dec.yuv
  ffmpeg -nostdin -v error -y -f "$2" -i "$1" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$work/dec.yuv"
}

# "PSNR-Y YUV-PSNR" of the decode against the source.
quality() { "$bin/yuv_psnr" "$1" "$work/dec.yuv" --size "$2" | awk '/^mean/ {print $3, $9}'; }

# Lowest per-frame PSNR-Y of the decode against the reconstruction.
drift() { "$bin/yuv_psnr" "$1" "$work/dec.yuv" --size "$2" | awk '/^frame/ {v = ($4 == "inf") ? 99 : $4; if (min == "" || v < min) min = v} END {print min}'; }

# A pan over one mandelbrot picture large enough for every window.
make_pan() {  # size file
  local w=${1%x*} h=${1#*x}
  local bw=$((w + 3 * frames)) bh=$((h + 2 * frames))
  ffmpeg -nostdin -v error -y -f lavfi -i "mandelbrot=size=${bw}x${bh}:rate=30" -frames:v 1 -f rawvideo \
    -pix_fmt yuv420p "$work/still.yuv"
  ffmpeg -nostdin -v error -y -f rawvideo -pix_fmt yuv420p -s "${bw}x${bh}" -i "$work/still.yuv" \
    -vf "loop=loop=$((frames - 1)):size=1:start=0,crop=$w:$h:x=3*n:y=$((2 * frames))-2*n" -frames:v "$frames" \
    -f rawvideo -pix_fmt yuv420p "$2"
  rm -f "$work/still.yuv"
}

ffmpeg_encode() {  # codec fmt size src out cpuflags(default|0) rate-args... ; prints fps
  local codec=$1 fmt=$2 size=$3 src=$4 out=$5 flags=$6
  shift 6
  local cpu=()
  [ "$flags" = 0 ] && cpu=(-cpuflags 0)
  local utime
  utime=$(taskset -c 0 ffmpeg -nostdin -hide_banner -nostats -v info -benchmark "${cpu[@]}" -y -f rawvideo \
    -pix_fmt yuv420p -s "$size" -r 30 -i "$src" -c:v "$codec" "$@" -g 8 -bf 0 -threads 1 -f "$fmt" "$out" 2>&1 |
    sed -n 's/^bench: utime=\([0-9.]*\)s.*/\1/p')
  echo "$frames $utime" | awk '{printf "%.1f", ($2 > 0 ? $1 / $2 : 0)}'
}

# BD-PSNR of curve A against curve B, each "kbps psnr" lines: cubic fits of
# PSNR over log rate, integrated over the shared log-rate interval.
bd_psnr() {
  python3 - "$1" "$2" <<'PY'
import math, sys

def points(path):
    pts = [tuple(map(float, l.split())) for l in open(path) if l.strip()]
    return [(math.log10(r), p) for r, p in pts if r > 0]

def fit(pts):  # least squares cubic p(x) = c0 + c1 x + c2 x^2 + c3 x^3
    n = 4
    a = [[sum(x ** (i + j) for x, _ in pts) for j in range(n)] for i in range(n)]
    b = [sum(y * x ** i for x, y in pts) for i in range(n)]
    for i in range(n):
        piv = max(range(i, n), key=lambda r: abs(a[r][i]))
        a[i], a[piv], b[i], b[piv] = a[piv], a[i], b[piv], b[i]
        for r in range(i + 1, n):
            f = a[r][i] / a[i][i]
            a[r] = [u - f * v for u, v in zip(a[r], a[i])]
            b[r] -= f * b[i]
    c = [0.0] * n
    for i in reversed(range(n)):
        c[i] = (b[i] - sum(a[i][j] * c[j] for j in range(i + 1, n))) / a[i][i]
    return c

def integral(c, lo, hi):
    return sum(c[i] / (i + 1) * (hi ** (i + 1) - lo ** (i + 1)) for i in range(4))

a, b = points(sys.argv[1]), points(sys.argv[2])
lo = max(min(x for x, _ in a), min(x for x, _ in b))
hi = min(max(x for x, _ in a), max(x for x, _ in b))
if hi <= lo:
    print("n/a (no shared rates)")
else:
    gap = (integral(fit(a), lo, hi) - integral(fit(b), lo, hi)) / (hi - lo)
    print("%+.2f dB over %.0f..%.0f kbit/s" % (gap, 10 ** lo, 10 ** hi))
PY
}

row() { printf '%-6s %-9s %-26s %8s %7s %7s %7s %7s\n' "$@"; }

echo "$frames frames, 30 fps, a pan of (+3, -2) pixels per frame over ffmpeg's mandelbrot; PbetweenI 7 / -g 8 -bf 0"
row codec size encoder kbit/s PSNR-Y YUV fps drift
for spec in 176x144:64000 352x288:384000 640x480:1000000 1280x720:2000000; do
  size=${spec%:*} rate=${spec#*:}
  src=$work/src_$size.yuv
  make_pan "$size" "$src"
  for codec in mpeg4 h263; do
    [ "$codec" = h263 ] && [ "$size" != 176x144 ] && [ "$size" != 352x288 ] && continue
    fmt=$([ "$codec" = mpeg4 ] && echo m4v || echo h263)
    out=$work/out.$fmt
    pins=(pinned)
    [ "$codec" = mpeg4 ] && [ "${size%x*}" -gt 352 ] && pins=(pinned unpinned)
    for pin in "${pins[@]}"; do
      run=("$bin/mp4enc")
      [ "$pin" = pinned ] && run=(taskset -c 0 "${run[@]}")
      fps=$("${run[@]}" --codec "$codec" --size "$size" --rate "$rate" --fps 30 --pbetweeni 7 --time \
        --recon "$work/recon.yuv" "$src" "$out" 2>/dev/null | awk '/^encode fps/ {print $3}')
      decode "$out" "$fmt"
      name="mp4enc --rate $pin"
      row "$codec" "$size" "$name" "$(kbps "$out")" $(quality "$src" "$size") "$fps" "$(drift "$work/recon.yuv" "$size")"
    done
    for flags in default 0; do
      fps=$(ffmpeg_encode "$codec" "$fmt" "$size" "$src" "$out" "$flags" -b:v "$rate")
      decode "$out" "$fmt"
      name="ffmpeg $codec -b:v"
      [ "$flags" = 0 ] && name="$name cpuflags0"
      row "$codec" "$size" "$name" "$(kbps "$out")" $(quality "$src" "$size") "$fps" "-"
    done
    : >"$work/ours.rd"
    : >"$work/peer.rd"
    sweep_drift=99
    for qp in 2 4 8 16 31; do
      "$bin/mp4enc" --codec "$codec" --size "$size" --qi "$qp" --qp "$qp" --pbetweeni 7 --recon "$work/recon.yuv" \
        "$src" "$out" >/dev/null 2>&1
      decode "$out" "$fmt"
      echo "$(kbps "$out") $(quality "$src" "$size" | cut -d' ' -f1)" >>"$work/ours.rd"
      sweep_drift=$(echo "$sweep_drift $(drift "$work/recon.yuv" "$size")" | awk '{print ($2 < $1) ? $2 : $1}')
      ffmpeg_encode "$codec" "$fmt" "$size" "$src" "$out" default -qscale:v "$qp" >/dev/null
      decode "$out" "$fmt"
      echo "$(kbps "$out") $(quality "$src" "$size" | cut -d' ' -f1)" >>"$work/peer.rd"
    done
    echo "$codec $size BD-PSNR of mp4enc against ffmpeg $codec (QP 2..31): $(bd_psnr "$work/ours.rd" "$work/peer.rd");" \
      "lowest drift over the sweep $sweep_drift dB"
  done
  rm -f "$src"
done
echo "ffmpeg's fps is frames over the user time of its whole run (raw input reading included);"
echo "mp4enc's times the MP4EncStrmEncode calls only. ffmpeg chooses AC prediction per MB and"
echo "searches wider than mp4enc, which predicts AC coefficients nowhere and searches two diamonds."
