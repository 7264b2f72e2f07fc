#!/usr/bin/env bash
# Fails when a source of a lower layer of the modem log daemon includes a
# header of a higher one. Layers from the bottom; folders on one line share a
# level (they are built into one library).
set -uo pipefail
cd "$(dirname "$0")/.."

levels=(
  "runtime"
  "storage"
  "pipes control"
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
  while IFS= read -r hit; do
    file=${hit%%:*}
    rest=${hit#*:}; line=${rest%%:*}
    target=$(sed -n 's|.*#include "'"$root"'/\([a-z_]*\)/.*|\1|p' <<<"$hit")
    if [ -z "${level_of[$target]+x}" ]; then
      echo "$file:$line: includes unknown layer '$target'" >&2; status=1
    elif [ "${level_of[$target]}" -gt "${level_of[$layer]}" ]; then
      echo "$file:$line: $layer includes the higher layer $target" >&2; status=1
    fi
  done < <(grep -Hn "#include \"$root/" "$root/$layer"/*.h "$root/$layer"/*.cpp 2>/dev/null)
  # A bare include would hide its layer.
  if grep -Hn '#include "[a-z_]*\.h"' "$root/$layer"/*.h "$root/$layer"/*.cpp 2>/dev/null; then
    echo "includes inside $root must name their layer folder" >&2; status=1
  fi
done
stray=$(find "$root" -maxdepth 1 -type f)
[ -z "$stray" ] || { echo "sources outside a layer folder: $stray" >&2; status=1; }
[ $status -eq 0 ] && echo "modem_log layers: no upward include"
exit $status
