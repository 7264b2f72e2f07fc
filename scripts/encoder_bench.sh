#!/usr/bin/env bash
# Intra coding of the video encoder against ffmpeg's mpeg4 and h263
# encoders: one table of bit rate, PSNR-Y of ffmpeg's decode against the
# source, and frames per second, every encoder pinned to core 0.
# Usage: scripts/encoder_bench.sh [FRAMES]   (default 60)
set -euo pipefail
cd "$(dirname "$0")/.."

frames=${1:-60}
build=build/bench
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j3 --target mp4enc yuv_psnr >/dev/null
bin=$build/mpeg4_encoder/tests
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# kbit/s at 30 frames per second.
kbps() { echo "$(stat -c %s "$1") $frames" | awk '{printf "%.0f", $1 * 8 / $2 * 30 / 1000}'; }

psnr_y() {  # stream format size source
  ffmpeg -nostdin -v error -y -f "$2" -i "$1" -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$work/dec.yuv"
  "$bin/yuv_psnr" "$4" "$work/dec.yuv" --size "$3" | awk '/^mean/ {print $3}'
}

row() { printf '%-6s %-9s %3s %-24s %8s %7s %8s\n' "$@"; }

row codec size QP encoder kbit/s PSNR-Y fps
for size in 176x144 352x288 1280x720; do
  src=$work/src_$size.yuv
  ffmpeg -nostdin -v error -y -f lavfi -i "mandelbrot=size=$size:rate=30" -frames:v "$frames" -pix_fmt yuv420p "$src"
  for codec in mpeg4 h263; do
    [ "$codec" = h263 ] && [ "$size" = 1280x720 ] && continue  # no H.263 source format
    fmt=$([ "$codec" = mpeg4 ] && echo m4v || echo h263)
    for qp in 4 16; do
      out=$work/ours.$fmt
      fps=$(taskset -c 0 "$bin/mp4enc" --codec "$codec" --size "$size" --pbetweeni 0 --qi "$qp" --time \
        "$src" "$out" 2>/dev/null | awk '/^encode fps/ {print $3}')
      row "$codec" "$size" "$qp" mp4enc "$(kbps "$out")" "$(psnr_y "$out" "$fmt" "$size" "$src")" "$fps"
      for flags in default 0; do
        out=$work/peer.$fmt
        cpu=()
        [ "$flags" = 0 ] && cpu=(-cpuflags 0)
        utime=$(taskset -c 0 ffmpeg -nostdin -hide_banner -nostats -v info -benchmark "${cpu[@]}" -y -f rawvideo -pix_fmt yuv420p \
          -s "$size" -i "$src" -c:v "$codec" -qscale:v "$qp" -g 1 -threads 1 -f "$fmt" "$out" 2>&1 |
          sed -n 's/^bench: utime=\([0-9.]*\)s.*/\1/p')
        fps=$(echo "$frames $utime" | awk '{printf "%.1f", ($2 > 0 ? $1 / $2 : 0)}')
        name="ffmpeg $codec"
        [ "$flags" = 0 ] && name="$name cpuflags0"
        row "$codec" "$size" "$qp" "$name" "$(kbps "$out")" "$(psnr_y "$out" "$fmt" "$size" "$src")" "$fps"
      done
    done
  done
done
echo "ffmpeg's fps is frames over the user time of its whole run (raw input reading included);"
echo "mp4enc's times the MP4EncStrmEncode calls only."
