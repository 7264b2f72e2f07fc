#!/usr/bin/env bash
# The list of real face-free photographs keeps its training and held-out parts
# apart: a held-out figure means nothing once a picture of it reached the
# training. A picture counts as the same when its name, its source in the
# package or its decoded pixels are, so a renamed copy is caught too. Neither
# part may hold one of the synthetic faces' background photographs (they are
# training data already) nor a picture of the real faces' list.
# Usage: real_photos_list_test.sh [source root]
set -euo pipefail

root="${1:-$(cd "$(dirname "$0")/../.." && pwd)}"
list="$root/libfacedetect/training/real_photos.tsv"
faces="$root/libfacedetect/training/real_faces.tsv"
backgrounds_src="$root/face_common/renderer/synthetic_face_photos.cpp"

# The background photographs' names as the renderer loads them.
backgrounds="$(sed -n '/kPhotos\[\] = {/,/};/p' "$backgrounds_src" | grep -o '"[^"]*\.png"' | tr -d '"')"
if [ "$(echo "$backgrounds" | wc -l)" -ne 14 ]; then
  echo "FAIL: expected the 14 background photographs in $backgrounds_src, found: $backgrounds" >&2
  exit 1
fi
face_images="$(awk -F'\t' 'NR > 1 { print $1 }' "$faces" | sort -u)"

# Prints one line per fault of the list in $1; nothing when it is sound.
faults() {
  awk -F'\t' -v backgrounds="$backgrounds" -v faces="$face_images" '
    BEGIN {
      n = split(backgrounds, b, "\n"); for (i = 1; i <= n; i++) background[b[i]] = 1
      n = split(faces, f, "\n"); for (i = 1; i <= n; i++) face[f[i]] = 1
    }
    NR == 1 {
      if ($1 != "file" || $2 != "part") print "header: the first columns must be file and part, not " $1 " and " $2
      for (i = 1; i <= NF; i++) column[$i] = i
      if (!("sha256_rgb24" in column) || !("member" in column)) print "header: no sha256_rgb24 or member column"
      width = NF
      next
    }
    {
      where = "row " NR " (" $1 ")"
      if (NF != width) print where ": " NF " columns, the header has " width
      if ($2 != "training" && $2 != "held-out") print where ": part \"" $2 "\" is neither training nor held-out"
      if ($1 !~ /^photos\/[A-Za-z0-9_.-]+\.png$/) print where ": not a PNG file of photos/"
      base = $1; sub(/.*\//, "", base)
      member = $(column["member"]); source = member; sub(/.*\//, "", source); sub(/\.[a-z]+$/, ".png", source)
      if (base in background || (source in background && member ~ /skimage\/data\//))
        print where ": one of the background photographs of the synthetic faces"
      if ($1 in face) print where ": a picture of the real faces list"
      sum = $(column["sha256_rgb24"])
      if (length(sum) != 64 || sum ~ /[^0-9a-f]/) print where ": malformed SHA-256 \"" sum "\""
      split("file member sha256_rgb24", keys, " ")
      for (k = 1; k <= 3; k++) {
        v = keys[k] ":" $(column[keys[k]])
        if (v in seen) print where ": same " keys[k] " as row " seen[v] (part[v] != $2 ? ", in the other part" : "")
        else { seen[v] = NR; part[v] = $2 }
      }
      rows++
    }
    END { if (rows == 0) print "no photographs listed" }
  ' "$1"
}

status=0
found="$(faults "$list")"
if [ -n "$found" ]; then
  echo "FAIL: $list" >&2
  echo "$found" >&2
  status=1
fi

# The check itself must see each kind of fault: broken copies of the list.
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
header="$(head -n 1 "$list")"
row1="$(sed -n 2p "$list")"
row2="$(sed -n 3p "$list")"
other_part() { awk -F'\t' 'BEGIN { OFS = "\t" } { $2 = ($2 == "training" ? "held-out" : "training"); print }'; }
with_col() { awk -F'\t' -v c="$1" -v v="$2" 'BEGIN { OFS = "\t" } { $c = v; print }'; }
member_col="$(echo "$header" | tr '\t' '\n' | grep -nx member | cut -d: -f1)"
sum_col="$(echo "$header" | tr '\t' '\n' | grep -nx sha256_rgb24 | cut -d: -f1)"
cases=(
  "same file in both parts|$row1
$(echo "$row1" | other_part)|other part"
  "renamed copy in the other part|$row1
$(echo "$row2" | with_col "$member_col" "$(echo "$row1" | cut -f"$member_col")" | with_col "$sum_col" "$(echo "$row1" | cut -f"$sum_col")" | with_col 2 "$(echo "$row1" | other_part | cut -f2)")|same member"
  "unknown part|$(echo "$row1" | with_col 2 test)|neither training nor held-out"
  "empty part|$(echo "$row1" | with_col 2 '')|neither training nor held-out"
  "background photograph|$(echo "$row1" | with_col 1 photos/brick.png)|background photographs"
  "background photograph under another name|$(echo "$row1" | with_col 1 photos/bricks.png | with_col "$member_col" usr/lib/python3/dist-packages/skimage/data/brick.png)|background photographs"
  "picture of the faces list|$(echo "$row1" | with_col 1 people/grace_hopper.png)|real faces list"
  "missing column|$(echo "$row1" | cut -f1-3)|columns"
  "short sum|$(echo "$row1" | with_col "$sum_col" abc)|malformed SHA-256"
)
for c in "${cases[@]}"; do
  name="${c%%|*}" rest="${c#*|}"
  rows="${rest%|*}" expect="${rest##*|}"
  printf '%s\n%s\n' "$header" "$rows" >"$work/list.tsv"
  got="$(faults "$work/list.tsv")"
  if ! echo "$got" | grep -qF -- "$expect"; then
    echo "FAIL: a list with a $name was not refused with \"$expect\"; the check said: ${got:-nothing}" >&2
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "real_photos.tsv: $(($(wc -l <"$list") - 1)) photographs, parts apart"
exit "$status"
