#!/usr/bin/env bash
# Fails on an include of a project header that does not name its path from the
# repository root (a bare "x.h" found through a library's source folder), and
# on a cycle among the project's libraries.
#
#   scripts/check_includes.sh            both checks
#   scripts/check_includes.sh includes   only the includes (no CMake run)
#   scripts/check_includes.sh libraries  only the library graph
set -uo pipefail
cd "$(dirname "$0")/.."

# Folders whose includes are held to the rule: every deliverable and the host
# layers (each top-level folder with a CMake list).
folders=()
for list in */CMakeLists.txt; do
  dir=${list%/CMakeLists.txt}
  [ "$dir" = build ] || folders+=("$dir")
done

# Folders of the platform's stand-in headers, which are included at their
# real paths (<cutils/properties.h>, <tee/ipc.h>, "platform/device_root.h").
standin_roots=(platform/include platform/*/include)

check_includes() {
  local status=0 hit file line path root found
  local re='^([^:]*):([0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)"'
  while IFS= read -r hit; do
    [[ $hit =~ $re ]] || continue
    file=${BASH_REMATCH[1]} line=${BASH_REMATCH[2]} path=${BASH_REMATCH[3]}
    if [[ $path != */* ]]; then
      echo "$file:$line: bare include \"$path\": name it by its path from the repository root" >&2
      status=1; continue
    fi
    [ -f "$path" ] && continue
    found=
    for root in "${standin_roots[@]}"; do
      [ -f "$root/$path" ] && { found=1; break; }
    done
    if [ -z "$found" ]; then
      echo "$file:$line: \"$path\" is neither a path from the repository root nor a platform stand-in header" >&2
      status=1
    fi
  done < <(grep -rHn --include='*.h' --include='*.hpp' --include='*.c' --include='*.cc' --include='*.cpp' \
             --include='*.inc' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "${folders[@]}")
  [ $status -eq 0 ] && echo "includes: every project include in ${#folders[@]} folders names its path"
  return $status
}

# The link graph from CMake's own view of the targets; tsort names the
# libraries of a cycle.
check_libraries() {
  local dir status
  dir=$(mktemp -d)
  printf 'set(GRAPHVIZ_GENERATE_PER_TARGET FALSE)\nset(GRAPHVIZ_GENERATE_DEPENDERS FALSE)\n' \
    >"$dir/CMakeGraphVizOptions.cmake"
  if ! cmake -S . -B "$dir" --graphviz="$dir/libraries.dot" >"$dir/cmake.log" 2>&1; then
    cat "$dir/cmake.log" >&2; rm -rf "$dir"; return 1
  fi
  sed -n 's|.*// \(.*\) -> \(.*\)$|\1 \2|p' "$dir/libraries.dot" | tsort >/dev/null 2>"$dir/tsort.log"
  if [ -s "$dir/tsort.log" ]; then
    echo "libraries: the link graph has a cycle through:" \
      $(sed -n '/input contains a loop/d; s|^tsort: ||p' "$dir/tsort.log") >&2
    status=1
  else
    echo "libraries: no cycle among $(grep -c -- '->' "$dir/libraries.dot") links"
    status=0
  fi
  rm -rf "$dir"
  return $status
}

case "${1:-all}" in
  includes) check_includes ;;
  libraries) check_libraries ;;
  all) check_includes; a=$?; check_libraries; b=$?; [ $a -eq 0 ] && [ $b -eq 0 ] ;;
  *) echo "usage: $0 [includes|libraries]" >&2; exit 2 ;;
esac
