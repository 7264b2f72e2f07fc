#!/usr/bin/env bash
# Makes the detector's real pictures available in /usr/local/share/face_images
# (or the folder given as the first argument):
# - from Debian's python3-skimage package: face-free photographs for the
#   synthetic faces' backgrounds, a cat's face, two photographs of a person and
#   a set of small face and non-face crops, each matching its SHA-256 sum here;
# - photos/: face-free photographs from Debian's wallpaper and sample-data
#   packages, listed with their training or held-out part in
#   libfacedetect/training/real_photos.tsv;
# - people/: photographs of people from sample-data packages, for evaluation
#   only (their faces are listed in libfacedetect/training/real_faces.tsv).
# Packages are fetched, not installed; only the listed files are taken out.
# The photographs of photos/ and people/ are converted once to 8-bit RGB PNG,
# wallpapers larger than 1280 pixels on their longest side scaled down to it.
# Their pin is the SHA-256 of the decoded RGB pixels, so that a different JPEG
# decoder or scaler on another machine is refused rather than silently giving
# the detector other pixels than the ones every figure was measured on.
set -euo pipefail

dest="${1:-/usr/local/share/face_images}"
root="$(cd "$(dirname "$0")/.." && pwd)"
photo_list="$root/libfacedetect/training/real_photos.tsv"
data="usr/lib/python3/dist-packages/skimage/data"
longest=1280

sums="7966caf324f6ba843118d98f7a07746d22f6a343430add0233eca5f6eaaa8fcf  brick.png
b6b6022426b38936c43a4ac09635cd78af074e90f42ffa8227ac8b7452d39f89  grass.png
c48615b451bf1e606fbd72c0aa9f8cc0f068ab7111ef7d93bb9b0f2586440c12  gravel.png
cc02f8ca188b167c775a7101b5d767d1e71792cf762c33d6fa15a4599b5a8de7  coffee.png
db18e9c4157617403c3537a6ba355dfeafe9a7eabb6b9b94cb33f6525dd49179  motorcycle_left.png
341a6f0a61557662b02734a9b6e56ec33a915b2c41886b97509dedf2a43b47a3  page.png
bd84aa3a6e3c9887850d45d606c96b2e59433fbef50338570b63c319e668e6d1  text.png
78739619d11f7eb9c165bb5d2efd4772cee557812ec847532dbb1d92ef71f577  moon.png
f8d773fc9cfa6f4d8e5942dc34d0a0788fcaed2a4fefbbed0aef5398d7ef4cba  coins.png
7d2df993de2b4fa2a78e04e5df8050f49a9c511aa75e59ab3bd56ac9c98aef7e  color.png
f8dd1aa387ddd1f49d8ad13b50921b237df8e9b262606d258770687b0ef93cef  ihc.png
8d23a7fb81f7cc877cd09f330357fc7f595651306e84e17252f6e0a1b3f61515  cell.png
f029226b28b642e80113d86622e9b215ee067a0966feaf5e60604a1e05733955  clock_motion.png
f2c57fe8af089f08b5ba523d95573c26e62904ac5967f4c8851b27d033690168  logo.png
596aa1e7cb875eb79f437e310381d26b338a81c2da23439704a73c4651e8c4bb  chelsea.png
88431cd9653ccd539741b555fb0a46b61558b301d4110412b5bc28b5e3ea6cb5  astronaut.png
b0793d2adda0fa6ae899c03989482bff9a42d3d5690fc7e3648f2795d730c23a  camera.png
9560ec2f5edfac01973f63a8a99d00053fecd11e21877e18038fbe500f8e872c  lfw_subset.npy"

# package, member, file, size, SHA-256 of the decoded RGB pixels
people="python-matplotlib-data	usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg	people/grace_hopper.png	512x600	78422a88ba17982780d4a7c5c87e235335784aa13e3c0dad6fd6b0370f1a14b4
opencv-doc	usr/share/doc/opencv-doc/examples/data/messi5.jpg	people/football.png	548x342	e94c8bc3995237a8673ddc8ed166f6d585e49f990d9d4ff9db0c97e7e4355ecc
opencv-doc	usr/share/doc/opencv-doc/examples/data/basketball1.png	people/basketball.png	640x480	0a28b512455dfb473da267c1f592a71421cfd2986e5b3770308201a860b7edc6"

# The converted set in the same five columns, photographs then people.
converted="$(awk -F'\t' 'NR > 1 { print $3 "\t" $4 "\t" $1 "\t" $5 "\t" $6 }' "$photo_list")
$people"
if ! echo "$converted" | awk -F'\t' 'NF != 5 || length($5) != 64 || $5 ~ /[^0-9a-f]/ { exit 1 }'; then
  echo "face_images: $photo_list or the people list has a malformed row" >&2
  exit 1
fi

sudo=""
[ -w "$(dirname "$dest")" ] || [ "$(id -u)" -eq 0 ] || sudo="sudo"

# What a converted picture decodes to: the pixels the detector reads.
decoded_sum() {
  ffmpeg -nostdin -v error -i "$1" -f rawvideo -pix_fmt rgb24 - | sha256sum | cut -d' ' -f1
}

# The stamp records the file sums of the converted pictures as installed,
# under a line naming the list they were made from: the second run checks
# plain file sums instead of decoding every picture again.
stamp="$dest/converted.sha256"
list_id="# list $(echo "$converted" | sha256sum | cut -d' ' -f1)"
converted_sound() {
  [ -f "$stamp" ] && [ "$(head -n 1 "$stamp")" = "$list_id" ] &&
    (cd "$dest" && tail -n +2 "$stamp" | sha256sum --check --quiet --status 2>/dev/null)
}

skimage_sound() {
  [ -d "$dest" ] && (cd "$dest" && echo "$sums" | sha256sum --check --quiet --status 2>/dev/null)
}

# Nothing to do when every file is there and sound.
if skimage_sound && converted_sound; then
  exit 0
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"

fetch() {  # package: its .deb in $work, fetched once
  local deb
  deb="$(ls "$work/$1"_*.deb 2>/dev/null || true)"
  if [ -z "$deb" ]; then
    echo "face_images: fetching $1 for its pictures" >&2
    (cd "$work" && apt-get download -q "$1" >/dev/null)
    deb="$(ls "$work/$1"_*.deb)"
  fi
  echo "$deb"
}

if ! skimage_sound; then
  deb="$(fetch python3-skimage)"
  members=()
  for n in $(echo "$sums" | awk '{print $2}'); do members+=("./$data/$n"); done
  mkdir -p "$work/x"
  dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/x" "${members[@]}"
  (cd "$work/x/$data" && echo "$sums" | sha256sum --check --quiet) || {
    echo "face_images: the package's pictures do not match their recorded sums" >&2
    exit 1
  }
  $sudo mkdir -p "$dest"
  for n in $(echo "$sums" | awk '{print $2}'); do $sudo install -m 644 "$work/x/$data/$n" "$dest/$n"; done
fi

if ! converted_sound; then
  $sudo mkdir -p "$dest/photos" "$dest/people"
  # Only the pictures missing or unsound are made again, package by package.
  todo="$(echo "$converted" | while IFS=$'\t' read -r package member file size sum; do
    [ -f "$dest/$file" ] && [ "$(decoded_sum "$dest/$file" 2>/dev/null)" = "$sum" ] || echo "$package"
  done | sort -u)"
  for package in $todo; do
    deb="$(fetch "$package")"
    rows="$(echo "$converted" | awk -F'\t' -v p="$package" '$1 == p')"
    members=()
    while IFS=$'\t' read -r package_ member file size sum; do members+=("./$member"); done <<<"$rows"
    rm -rf "$work/x" && mkdir "$work/x"
    dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$work/x" "${members[@]}"
    while IFS=$'\t' read -r package_ member file size sum; do
      src="$work/x/$member"
      src_size="$(ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=s=x:p=0 "$src" </dev/null)"
      [[ "$src_size" =~ ^([0-9]+)x([0-9]+)$ ]] || { echo "face_images: $member of $package is no picture ffprobe reads" >&2; exit 1; }
      w="${BASH_REMATCH[1]}" h="${BASH_REMATCH[2]}"
      scale=()
      if [ "$w" -gt "$longest" ] || [ "$h" -gt "$longest" ]; then
        if [ "$w" -ge "$h" ]; then
          scale=(-vf "scale=$longest:$(( (h * longest + w / 2) / w )):flags=area")
        else
          scale=(-vf "scale=$(( (w * longest + h / 2) / h )):$longest:flags=area")
        fi
      fi
      out="$work/converted.png"
      ffmpeg -nostdin -v error -i "$src" -frames:v 1 "${scale[@]}" -pix_fmt rgb24 -y "$out"
      got="$(decoded_sum "$out")"
      if [ "$got" != "$sum" ]; then
        echo "face_images: $member of $package decodes to other pixels than recorded for $file" >&2
        echo "  (expected $sum, got $got: another package version or another ffmpeg's decoder or scaler)" >&2
        exit 1
      fi
      $sudo install -m 644 "$out" "$dest/$file"
    done <<<"$rows"
  done
  # Files no longer listed are left alone; the stamp covers the listed ones.
  {
    echo "$list_id"
    (cd "$dest" && echo "$converted" | cut -f3 | xargs sha256sum)
  } >"$work/stamp"
  $sudo install -m 644 "$work/stamp" "$stamp"
fi
echo "face_images: $(echo "$sums" | wc -l) files and $(echo "$converted" | wc -l) converted pictures in $dest"
