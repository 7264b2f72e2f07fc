#!/usr/bin/env bash
# Configures and builds one tree: scripts/build.sh DIR [cmake options...]
# A new tree uses Ninja when it is there: it starts no shell or cmake process
# per object as the makefiles do, which is a good part of a build's system time.
# A tree configured earlier keeps its generator.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=$1; shift
generator=()
if [ ! -f "$dir/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
cmake -S . -B "$dir" "${generator[@]}" "$@" >/dev/null
cmake --build "$dir" -j"$(nproc)"
