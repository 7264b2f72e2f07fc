#!/usr/bin/env bash
# Installs what the build, the tests and the demo need and the machine lacks.
set -euo pipefail

packages=(
  cmake make ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  xxd
  tzdata
  android-libboringssl-dev
  libfftw3-dev
  socat
  sox
  android-libutils-dev
  ffmpeg
  libxml2-dev
  libpng-dev
  libopencv-dev
  python3
  opencv-data
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -eq 0 ]; then
  "$(dirname "$0")/face_images.sh"
  exit 0
fi

echo "installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
"$(dirname "$0")/face_images.sh"
