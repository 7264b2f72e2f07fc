#!/bin/sh
# Writes the committed evaluation figures again from a build tree whose
# fa_eval carries the committed models: the full baseline and the small
# subset that the CTest guard re-runs, each with the models' SHA-256.
#   libfacealign/training/make_baseline.sh [BUILD_DIR]   (default build/rel)
set -e
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-build/rel}
eval_tool=$build/bin/fa_eval
[ -x "$eval_tool" ] || { echo "make_baseline.sh: build fa_eval in $build first" >&2; exit 1; }
sums() {
  for f in face_align28.fam face_align7.fam; do
    printf 'sha256 %s %s\n' "$f" "$(sha256sum "$here/../models/$f" | cut -d' ' -f1)"
  done
}
{ "$eval_tool" --faces 2000 --seed 1 --threads 2; sums; } > "$here/baseline.txt"
{ "$eval_tool" --faces 24 --seed 7 --threads 2; sums; } > "$here/guard.txt"
echo "wrote $here/baseline.txt and $here/guard.txt"
