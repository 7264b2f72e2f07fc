#!/usr/bin/env bash
# The video encoder against ffmpeg's mpeg4 and h263 encoders on a camera pan (a
# window moving by (+3, -2) pixels per frame over a still picture of ffmpeg's
# mandelbrot source, 30 frames per second), one I-picture every 8 frames
# (PbetweenI 7 / -g 8 -bf 0 -threads 1). Every stream is decoded by ffmpeg
# with -xerror -err_detect +crccheck+bitstream+buffer+explode; a stream that
# fails makes the script exit 1 after its tables.
#   1. Quality: both encoders at the quantisers 4, 8, 12 and 16; kbit/s and
#      mean PSNR-Y of the decode against the source, then BD-PSNR and BD-rate
#      of mp4enc against ffmpeg (cubic fits, Bjontegaard's method).
#   2. Speed by one clock: CPU seconds of the encoding alone, every run pinned
#      to one core, best of three runs taken in turns. mp4enc's are the
#      process's CPU time inside its MP4EncStrmEncode calls (MPEG-4 workers
#      included); ffmpeg's are the user and system time of its run less those
#      of a run that reads the same input and hands the frames on uncoded
#      (-c:v wrapped_avframe -f null). ffmpeg as it is and with -cpuflags 0
#      (no SIMD).
#   3. Rate control: the target, mp4enc --rate, ffmpeg -b:v as it is, and
#      ffmpeg -b:v with -maxrate and a one-second -bufsize (its rate held
#      near the target, for a comparison at comparable rates).
#   4. Photograph clips: 60 frames at 352 x 288 cut from the photographs that
#      scripts/setup.sh installs (a diagonal, a vertical and a horizontal pan,
#      a slow drift, a still picture with noise that changes every frame),
#      one I-picture then P-pictures, both codecs: bytes and PSNR-Y against
#      ffmpeg at QP 8, and BD-rate over the four quantisers.
# Usage: scripts/encoder_bench.sh [FRAMES]   (1 to 1000, default 300; the clips
# keep 60)
# BENCH_PARTS="quality speed rate clips" (the default) chooses the tables.
# BENCH_CORE=N pins to core N (default 1, or the first core the machine lets
# it use when that is not 1); BENCH_BIN=DIR takes mp4enc and
# yuv_psnr from DIR instead of building them (to measure another version);
# BENCH_IMAGES=DIR reads the photographs from DIR (default
# /usr/local/share/face_images, where scripts/setup.sh puts them). A
# relative DIR is taken from the folder the script is started in.
# Each of them is checked before any work: a wrong one ends the script with
# one line and status 2. The work folder goes however the script ends.
set -euo pipefail
caller=$PWD
cd "$(dirname "$0")/.."

refuse() {
  echo "encoder_bench: $*" >&2
  exit 2
}

# The pan's still picture grows by 3 x 2 pixels a frame and the speed part's
# 1280 x 720 clip by 1.4 MB: 1000 frames make that clip 1.4 GB in the work
# folder.
max_frames=1000
[ $# -le 1 ] || refuse "unexpected argument $2"
frames_text=${1:-300}
if [[ ! $frames_text =~ ^[0-9]{1,9}$ ]] || ((10#$frames_text < 1 || 10#$frames_text > max_frames)); then
  refuse "FRAMES: \"$frames_text\" is not 1 to $max_frames"
fi
frames=$((10#$frames_text)) # decimal, whatever zeros lead

known_parts=(quality speed rate clips)
read -ra part_words <<<"${BENCH_PARTS:-${known_parts[*]}}"
[ ${#part_words[@]} -gt 0 ] || refuse "BENCH_PARTS: \"$BENCH_PARTS\" names no part (quality, speed, rate or clips)"
for word in "${part_words[@]}"; do
  [[ " ${known_parts[*]} " == *" $word "* ]] || refuse "BENCH_PARTS: \"$word\" is not quality, speed, rate or clips"
done
parts=" ${part_words[*]} "
part() { [[ "$parts" == *" $1 "* ]]; }

# Whether CPU $1 is in a list such as "0-3,6".
in_cpu_list() {
  local range ranges
  IFS=, read -ra ranges <<<"$2"
  for range in "${ranges[@]}"; do
    ((10#$1 >= ${range%-*} && 10#$1 <= ${range#*-})) && return 0
  done
  return 1
}
cpus=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
# Core 1 keeps the bench off core 0's interrupts; a machine (or a taskset)
# that does not let it use core 1 gets the first core it may use.
default_core=1
in_cpu_list 1 "$cpus" || default_core=${cpus%%[-,]*}
core_text=${BENCH_CORE:-$default_core}
if [[ ! $core_text =~ ^[0-9]{1,4}$ ]] || ! in_cpu_list "$core_text" "$cpus"; then
  refuse "BENCH_CORE: \"$core_text\" is not a CPU this machine lets the bench use ($cpus)"
fi
core=$((10#$core_text))

absolute() { if [[ $1 == /* ]]; then echo "$1"; else echo "$caller/$1"; fi; }
if [ -n "${BENCH_BIN:-}" ]; then # a folder holding another build's mp4enc and yuv_psnr
  bin=$(absolute "$BENCH_BIN")
  [ -d "$bin" ] || refuse "BENCH_BIN: $BENCH_BIN is not a folder"
  for program in mp4enc yuv_psnr; do
    [ -f "$bin/$program" ] && [ -x "$bin/$program" ] || refuse "BENCH_BIN: $BENCH_BIN holds no program $program"
  done
fi
images=$(absolute "${BENCH_IMAGES:-/usr/local/share/face_images}")

# The photograph clips: name, picture, first window's corner, pixels moved
# per frame across and down, strength of ffmpeg's noise filter (0: none).
# Each crop is taken from the RGB picture, so odd positions stay exact.
clip_size=352x288
clip_frames=60
clip_list=(
  "diagonal-pan photos/lomiri_aitzgorri.png 100 100 2 2 0"
  "vertical-pan photos/lomiri_picosdeeuropa.png 400 50 0 3 0"
  "horizontal-pan photos/mate_wood.png 100 300 3 0 0"
  "slow-drift photos/lomiri_life.png 300 200 1 1 0"
  "still-noise photos/lomiri_sunset.png 500 300 0 0 6"
)
# Every picture of the clips is there, or the bench stops before its work.
if part clips; then
  for spec in "${clip_list[@]}"; do
    read -r name picture _ <<<"$spec"
    [ -f "$images/$picture" ] || refuse "$images/$picture (clip $name) is missing: run scripts/setup.sh"
  done
fi
command -v ffmpeg >/dev/null || { echo "encoder_bench: ffmpeg is not installed: run scripts/setup.sh" >&2; exit 1; }

qps=(4 8 12 16)
group=8 # pictures per group: one I-picture and group - 1 P-pictures
if [ -z "${BENCH_BIN:-}" ]; then
  build=build/bench
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j3 --target mp4enc yuv_psnr >/dev/null
  bin=$build/bin
fi
work=$(mktemp -d)
# An interrupt ends the script through its EXIT trap, which removes the work
# folder and the clips in it.
trap 'rm -rf "$work"' EXIT
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
failed=0
pin=(taskset -c "$core")

kbps() { echo "$(stat -c %s "$1") $frames" | awk '{printf "%.1f", $1 * 8 / $2 * 30 / 1000}'; }
fmt_of() { [ "$1" = mpeg4 ] && echo m4v || echo h263; }

# Strict decode of stream $1 (format $2) into $work/dec.yuv; a failure is counted.
decode() {
  if ! ffmpeg -nostdin -v error -y -xerror -err_detect +crccheck+bitstream+buffer+explode -f "$2" -i "$1" \
    -fps_mode passthrough -f rawvideo -pix_fmt yuv420p "$work/dec.yuv"; then
    echo "STRICT DECODE FAILED: $3" >&2
    failed=1
    : >"$work/dec.yuv"
  fi
}

# Mean PSNR-Y of the decode against the source.
psnr_y() { "$bin/yuv_psnr" "$1" "$work/dec.yuv" --size "$2" 2>/dev/null | awk '/^mean/ {print $3}'; }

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

# ffmpeg's run: codec size src out extra-args...; prints its user + system seconds.
ffmpeg_run() {
  local codec=$1 size=$2 src=$3 out=$4
  shift 4
  local fmt=null
  [ "$codec" != wrapped_avframe ] && fmt=$(fmt_of "$codec")
  local log
  if ! log=$("${pin[@]}" ffmpeg -nostdin -hide_banner -nostats -v info -benchmark -y -f rawvideo -pix_fmt yuv420p \
    -s "$size" -r 30 -i "$src" -c:v "$codec" "$@" -g "$group" -bf 0 -threads 1 -f "$fmt" "$out" 2>&1); then
    echo "ffmpeg failed: -c:v $codec $*" >&2
    echo "$log" | tail -3 >&2
    exit 1
  fi
  echo "$log" | sed -n 's/^bench: utime=\([0-9.]*\)s stime=\([0-9.]*\)s.*/\1 \2/p' | awk '{printf "%.4f", $1 + $2}'
}

# mp4enc: codec size src out extra-args...; prints the CPU seconds of its encoding.
mp4enc_run() {
  local codec=$1 size=$2 src=$3 out=$4
  shift 4
  local log
  if ! log=$("${pin[@]}" "$bin/mp4enc" --codec "$codec" --size "$size" --pbetweeni $((group - 1)) --time "$@" "$src" \
    "$out" 2>&1); then
    echo "mp4enc failed: --codec $codec --size $size $*" >&2
    exit 1
  fi
  echo "$log" | awk '/^encode cpu seconds/ {print $4}'
}

min() { printf '%s\n' "$@" | sort -g | head -1; }
fps() { echo "$frames $1" | awk '{printf "%.0f", ($2 > 0 ? $1 / $2 : 0)}'; }

# BD-PSNR (dB) and BD-rate (%) of curve A against curve B, each "kbps psnr" lines.
bd() {
  python3 - "$1" "$2" <<'PY'
import math, sys

def points(path):
    pts = [tuple(map(float, l.split())) for l in open(path) if l.strip()]
    return [(math.log10(r), p) for r, p in pts if r > 0]

def fit(pts):  # least-squares cubic c0 + c1 x + c2 x^2 + c3 x^3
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

def mean_gap(a, b):  # mean of fit(a) - fit(b) over the x interval both cover
    lo = max(min(x for x, _ in a), min(x for x, _ in b))
    hi = min(max(x for x, _ in a), max(x for x, _ in b))
    if hi <= lo:
        return None
    area = lambda c: sum(c[i] / (i + 1) * (hi ** (i + 1) - lo ** (i + 1)) for i in range(4))
    return (area(fit(a)) - area(fit(b))) / (hi - lo)

a, b = points(sys.argv[1]), points(sys.argv[2])
dp = mean_gap(a, b)
dr = mean_gap([(p, r) for r, p in a], [(p, r) for r, p in b])
print("n/a" if dp is None else "%+.2f" % dp, "n/a" if dr is None else "%+.1f%%" % ((10 ** dr - 1) * 100))
PY
}

sizes=(176x144 352x288)
part speed && sizes+=(640x480 1280x720)
if part quality || part speed || part rate; then
  for size in "${sizes[@]}"; do make_pan "$size" "$work/src_$size.yuv"; done
fi
codecs_of() { if [ "$1" = 176x144 ] || [ "$1" = 352x288 ]; then echo mpeg4 h263; else echo mpeg4; fi; }

echo "$frames frames, 30 fps, a pan of (+3, -2) pixels per frame over ffmpeg's mandelbrot; PbetweenI 7 / -g 8 -bf 0"
if part quality; then
echo
echo "1. Quality at QP ${qps[*]}: kbit/s and PSNR-Y (dB) of ffmpeg's strict decode against the source"
printf '%-6s %-8s %-4s %18s %18s\n' codec size QP "mp4enc" "ffmpeg"
summary=()
for size in 176x144 352x288; do
  src=$work/src_$size.yuv
  for codec in mpeg4 h263; do
    fmt=$(fmt_of "$codec")
    : >"$work/ours.rd"
    : >"$work/peer.rd"
    for qp in "${qps[@]}"; do
      mp4enc_run "$codec" "$size" "$src" "$work/ours.$fmt" --qi "$qp" --qp "$qp" >/dev/null
      decode "$work/ours.$fmt" "$fmt" "mp4enc $codec $size QP $qp"
      ours="$(kbps "$work/ours.$fmt") $(psnr_y "$src" "$size")"
      ffmpeg_run "$codec" "$size" "$src" "$work/peer.$fmt" -qscale:v "$qp" >/dev/null
      decode "$work/peer.$fmt" "$fmt" "ffmpeg $codec $size QP $qp"
      peer="$(kbps "$work/peer.$fmt") $(psnr_y "$src" "$size")"
      echo "$ours" >>"$work/ours.rd"
      echo "$peer" >>"$work/peer.rd"
      printf '%-6s %-8s %-4s %10s %7s %10s %7s\n' "$codec" "$size" "$qp" $ours $peer
    done
    read -r bdp bdr <<<"$(bd "$work/ours.rd" "$work/peer.rd")"
    summary+=("$(printf '%-6s %-8s %10s %10s' "$codec" "$size" "$bdp" "$bdr")")
  done
done
echo
echo "BD figures of mp4enc against ffmpeg (negative BD-PSNR and positive BD-rate: mp4enc behind)"
printf '%-6s %-8s %10s %10s\n' codec size "BD-PSNR" "BD-rate"
printf '%s\n' "${summary[@]}"
fi

if part speed; then
echo
echo "2. Speed at QP 8 by one clock: CPU seconds of the encoding alone on core $core, best of 3 (fps = frames / seconds)"
printf '%-6s %-9s %14s %14s %19s\n' codec size "mp4enc s (fps)" "ffmpeg s (fps)" "cpuflags 0 s (fps)"
for size in "${sizes[@]}"; do
  src=$work/src_$size.yuv
  for codec in $(codecs_of "$size"); do
    fmt=$(fmt_of "$codec")
    ours=() peer=() plain=() null=()
    for _ in 1 2 3; do
      ours+=("$(mp4enc_run "$codec" "$size" "$src" "$work/ours.$fmt" --qi 8 --qp 8)")
      peer+=("$(ffmpeg_run "$codec" "$size" "$src" "$work/peer.$fmt" -qscale:v 8)")
      plain+=("$(ffmpeg_run "$codec" "$size" "$src" "$work/peer.$fmt" -qscale:v 8 -cpuflags 0)")
      null+=("$(ffmpeg_run wrapped_avframe "$size" "$src" -)")
    done
    o=$(min "${ours[@]}")
    n=$(min "${null[@]}")
    p=$(echo "$(min "${peer[@]}") $n" | awk '{printf "%.4f", $1 - $2}')
    q=$(echo "$(min "${plain[@]}") $n" | awk '{printf "%.4f", $1 - $2}')
    printf '%-6s %-9s %7.3f (%4s) %7.3f (%4s) %12.3f (%4s)\n' "$codec" "$size" "$o" "$(fps "$o")" "$p" "$(fps "$p")" \
      "$q" "$(fps "$q")"
  done
done
fi

if part rate; then
echo
echo "3. Rate control over $frames frames: achieved kbit/s (deviation from the target) and PSNR-Y"
printf '%-6s %-8s %7s %24s %24s %24s\n' codec size target "mp4enc --rate" "ffmpeg -b:v" "ffmpeg -b:v -maxrate"
for size_rate in 176x144:192000 352x288:640000; do
  size=${size_rate%:*} rate=${size_rate#*:}
  src=$work/src_$size.yuv
  for codec in mpeg4 h263; do
    fmt=$(fmt_of "$codec")
    cells=()
    mp4enc_run "$codec" "$size" "$src" "$work/ours.$fmt" --rate "$rate" --fps 30 >/dev/null
    decode "$work/ours.$fmt" "$fmt" "mp4enc $codec $size --rate $rate"
    cells+=("$(kbps "$work/ours.$fmt") $(psnr_y "$src" "$size")")
    ffmpeg_run "$codec" "$size" "$src" "$work/peer.$fmt" -b:v "$rate" >/dev/null
    decode "$work/peer.$fmt" "$fmt" "ffmpeg $codec $size -b:v $rate"
    cells+=("$(kbps "$work/peer.$fmt") $(psnr_y "$src" "$size")")
    ffmpeg_run "$codec" "$size" "$src" "$work/peer.$fmt" -b:v "$rate" -maxrate "$rate" -bufsize "$rate" >/dev/null
    decode "$work/peer.$fmt" "$fmt" "ffmpeg $codec $size -b:v -maxrate $rate"
    cells+=("$(kbps "$work/peer.$fmt") $(psnr_y "$src" "$size")")
    line=$(printf '%-6s %-8s %7s' "$codec" "$size" "$((rate / 1000))")
    for c in "${cells[@]}"; do
      read -r k p <<<"$c"
      line+=$(echo "$k $p $rate" | awk '{printf " %8.1f (%+6.1f%%) %6.2f", $1, ($1 * 1000 / $3 - 1) * 100, $2}')
    done
    echo "$line"
  done
done
fi

# make_photo_clip picture x0 y0 dx dy noise out
make_photo_clip() {
  local filter="crop=${clip_size%x*}:${clip_size#*x}:x=$2+$4*n:y=$3+$5*n,format=yuv420p"
  [ "$6" != 0 ] && filter+=",noise=alls=$6:allf=t"
  ffmpeg -nostdin -v error -y -loop 1 -i "$images/$1" -vf "$filter" -frames:v "$clip_frames" -f rawvideo "$7"
}

# One codec on one clip at one quantiser for both encoders: point gets
# "bytes psnr bytes psnr", mp4enc's then ffmpeg's. (Globals, not command
# substitutions, so that a failed decode counts.)
clip_point() {  # codec src qp name
  local fmt
  fmt=$(fmt_of "$1")
  mp4enc_run "$1" "$clip_size" "$2" "$work/ours.$fmt" --qi "$3" --qp "$3" >/dev/null
  decode "$work/ours.$fmt" "$fmt" "mp4enc $1 $4 QP $3"
  point="$(stat -c %s "$work/ours.$fmt") $(psnr_y "$2" "$clip_size")"
  ffmpeg_run "$1" "$clip_size" "$2" "$work/peer.$fmt" -qscale:v "$3" >/dev/null
  decode "$work/peer.$fmt" "$fmt" "ffmpeg $1 $4 QP $3"
  point+=" $(stat -c %s "$work/peer.$fmt") $(psnr_y "$2" "$clip_size")"
}

# One codec on one clip: codec_cells gets mp4enc's bytes, their ratio to
# ffmpeg's, PSNR-Y and its difference at QP 8, and the BD-rate over every QP.
clip_cells() {  # codec src name
  : >"$work/ours.rd"
  : >"$work/peer.rd"
  local qp at8="" ob op pb pp bdr
  for qp in "${qps[@]}"; do
    clip_point "$1" "$2" "$qp" "$3"
    read -r ob op pb pp <<<"$point"
    echo "$ob $op" | awk -v f="$clip_frames" '{print $1 * 8 / f * 30 / 1000, $2}' >>"$work/ours.rd"
    echo "$pb $pp" | awk -v f="$clip_frames" '{print $1 * 8 / f * 30 / 1000, $2}' >>"$work/peer.rd"
    [ "$qp" = 8 ] && at8="$ob $pb $op $pp"
  done
  read -r _ bdr <<<"$(bd "$work/ours.rd" "$work/peer.rd")"
  codec_cells=$(echo "$at8 $bdr" | awk '{printf "%8d %6.2f %7.2f %+6.2f %8s", $1, $1 / $2, $3, $3 - $4, $5}')
}

if part clips; then
echo
echo "4. Photograph clips, $clip_size, $clip_frames frames, one I-picture then P-pictures (-g $clip_frames -bf 0):"
echo "   at QP 8 mp4enc's bytes, their ratio to ffmpeg's, PSNR-Y and its difference from ffmpeg's (strict decodes"
echo "   against the source); BD-rate of mp4enc against ffmpeg over QP ${qps[*]}"
printf '%-15s %-39s   %-39s\n' "" "MPEG-4" "H.263"
printf '%-15s %8s %6s %7s %6s %8s   %8s %6s %7s %6s %8s\n' clip bytes ratio PSNR-Y dPSNR BD-rate bytes ratio PSNR-Y \
  dPSNR BD-rate
group=$clip_frames
for spec in "${clip_list[@]}"; do
  read -r name picture x0 y0 dx dy noise <<<"$spec"
  make_photo_clip "$picture" "$x0" "$y0" "$dx" "$dy" "$noise" "$work/clip.yuv"
  clip_cells mpeg4 "$work/clip.yuv" "$name"
  row=$(printf '%-15s %s' "$name" "$codec_cells")
  clip_cells h263 "$work/clip.yuv" "$name"
  printf '%s   %s\n' "$row" "$codec_cells"
done
rm -f "$work/clip.yuv"
fi
rm -f "$work"/src_*.yuv
if [ "$failed" != 0 ]; then
  echo "a stream failed its strict decode" >&2
  exit 1
fi
