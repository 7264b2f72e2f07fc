#!/usr/bin/env bash
# Fails when a source of a lower layer of the modem log daemon includes a
# header of a higher one or names one of its classes. Layers from the
# bottom; folders on one line share a level (they are built into one library).
set -uo pipefail
cd "$(dirname "$0")/.."

levels=(
  "runtime"
  "storage"
  "pipes"
  "control"
  "startup"
)
root=modem_log/src

declare -A level_of
for i in "${!levels[@]}"; do
  for layer in ${levels[$i]}; do level_of[$layer]=$i; done
done

status=0
for layer in "${!level_of[@]}"; do
  [ -d "$root/$layer" ] || { echo "missing layer folder $root/$layer" >&2; status=1; continue; }
  # One pass over the layer's includes (a process per include is slow).
  levels_list=""
  for l in "${!level_of[@]}"; do levels_list+="$l=${level_of[$l]} "; done
  grep -Hn "#include \"$root/" "$root/$layer"/*.h "$root/$layer"/*.cpp 2>/dev/null |
    awk -v root="$root/" -v layer="$layer" -v levels="$levels_list" '
      BEGIN { n = split(levels, kv, " "); for (i = 1; i <= n; i++) { split(kv[i], p, "="); lv[p[1]] = p[2] } }
      {
        split($0, f, ":"); inc = "#include \"" root; rest = substr($0, index($0, inc) + length(inc)); target = substr(rest, 1, index(rest, "/") - 1)
        if (!(target in lv)) { print f[1] ":" f[2] ": includes unknown layer \047" target "\047"; bad = 1 }
        else if (lv[target] + 0 > lv[layer] + 0) { print f[1] ":" f[2] ": " layer " includes the higher layer " target; bad = 1 }
      }
      END { exit bad }' >&2 || status=1
  # A bare include would hide its layer.
  if grep -Hn '#include "[a-z_]*\.h"' "$root/$layer"/*.h "$root/$layer"/*.cpp 2>/dev/null; then
    echo "includes inside $root must name their layer folder" >&2; status=1
  fi
done
# A lower layer must not name a class of a higher one either, not even
# through a forward declaration: it calls up through an interface of its own.
for higher in "${!level_of[@]}"; do
  [ -d "$root/$higher" ] || continue
  classes=$(sed -n 's/^class \([A-Za-z_][A-Za-z0-9_]*\)\( final\)\{0,1\} *[:{].*/\1/p' "$root/$higher"/*.h | paste -sd'|')
  [ -n "$classes" ] || continue
  for layer in "${!level_of[@]}"; do
    [ "${level_of[$higher]}" -gt "${level_of[$layer]}" ] && [ -d "$root/$layer" ] || continue
    if grep -HnwE "$classes" "$root/$layer"/*.h "$root/$layer"/*.cpp 2>/dev/null | grep -v ':[0-9]*: *//'; then
      echo "$layer names a class of the higher layer $higher" >&2; status=1
    fi
  done
done
stray=$(find "$root" -maxdepth 1 -type f)
[ -z "$stray" ] || { echo "sources outside a layer folder: $stray" >&2; status=1; }
[ $status -eq 0 ] && echo "modem_log layers: no upward include"
exit $status
