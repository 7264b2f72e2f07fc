#!/usr/bin/env bash
# Fails on an include of a project header that does not name its path from the
# repository root (a bare "x.h" found through a library's source folder), on
# a circle of includes among the files of a folder listed below, and on a
# cycle among the project's libraries.
#
#   scripts/check_includes.sh            every check
#   scripts/check_includes.sh includes   only the include paths (no CMake run)
#   scripts/check_includes.sh circles [--root DIR] [FOLDER...]
#                                        only the circles, in the listed
#                                        folders or the ones given (paths from
#                                        the repository root, or from DIR)
#   scripts/check_includes.sh circles-selfcheck
#                                        the circle check refuses a planted
#                                        circle, accepts a line, passes here
#   scripts/check_includes.sh libraries  only the library graph
set -uo pipefail
cd "$(dirname "$0")/.."

# Folders whose files may not include each other, directly or through others.
# A file and its header are one unit (x.cpp with x.h), so two units that call
# each other show as a circle.
circle_folders=(camera_sensor/src libfacedetect/src)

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

# Edges "unit included-unit" among the files of one folder (quoted includes
# by path from the root), then tsort, which names the units of a circle.
check_circles() {
  local status=0 folder dir loop
  dir=$(mktemp -d "${TMPDIR:-/tmp}/check_circles.XXXXXX") || return 1
  for folder in "$@"; do
    folder=${folder%/}
    if [ ! -d "$folder" ]; then
      echo "circles: no folder $folder" >&2
      status=1
      continue
    fi
    grep -rH --include='*.h' --include='*.hpp' --include='*.c' --include='*.cc' --include='*.cpp' --include='*.inc' \
        -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$folder" |
      awk -v folder="$folder/" '{
          file = $0; sub(/:.*/, "", file)
          path = $0; sub(/^[^"]*"/, "", path); sub(/".*/, "", path)
          if (index(path, folder) != 1) next
          sub(/\.[^.\/]*$/, "", file); sub(/\.[^.\/]*$/, "", path)
          print file, path
        }' >"$dir/edges"
    if ! tsort "$dir/edges" >/dev/null 2>"$dir/tsort.log"; then
      loop=$(sed -n '/input contains a loop/d; s|^tsort: ||p' "$dir/tsort.log" | tr '\n' ' ')
      echo "circles: files of $folder include each other in a circle: ${loop% }" >&2
      status=1
    else
      echo "circles: no circle of includes among the files of $folder"
    fi
  done
  rm -rf "$dir"
  return $status
}

# A planted circle (a.cpp includes b.h, b.cpp includes c.h, c.cpp includes
# a.h) must be refused, the same files in a line accepted, and the tree pass.
check_circles_self() {
  local dir status=0
  dir=$(mktemp -d "${TMPDIR:-/tmp}/check_circles_self.XXXXXX") || return 1
  mkdir -p "$dir/planted/src"
  plant() {
    printf '#include "planted/src/%s.h"\n' "$2" >"$dir/planted/src/$1.cpp"
    printf '#pragma once\n' >"$dir/planted/src/$1.h"
  }
  plant a b; plant b c; plant c a
  if (cd "$dir" && check_circles planted/src) 2>"$dir/refused.log" >/dev/null; then
    echo "circles-selfcheck: the planted circle was not refused" >&2
    status=1
  elif ! grep -q "planted/src/a" "$dir/refused.log"; then
    echo "circles-selfcheck: the refusal does not name the circle's files:" >&2
    cat "$dir/refused.log" >&2
    status=1
  fi
  printf '#include "planted/src/c.h"\n' >"$dir/planted/src/b.cpp"
  printf '\n' >"$dir/planted/src/c.cpp"
  if ! (cd "$dir" && check_circles planted/src) >/dev/null; then
    echo "circles-selfcheck: files in a line were refused" >&2
    status=1
  fi
  rm -rf "$dir"
  [ $status -eq 0 ] && echo "circles-selfcheck: a planted circle is refused, a line accepted"
  check_circles "${circle_folders[@]}" || status=1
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
  circles)
    shift
    if [ "${1:-}" = --root ]; then
      [ $# -ge 2 ] || { echo "usage: $0 circles [--root DIR] [FOLDER...]" >&2; exit 2; }
      cd "$2" || exit 2
      shift 2
    fi
    if [ $# -gt 0 ]; then check_circles "$@"; else check_circles "${circle_folders[@]}"; fi ;;
  circles-selfcheck) check_circles_self ;;
  libraries) check_libraries ;;
  all)
    check_includes; a=$?
    check_circles "${circle_folders[@]}"; b=$?
    check_libraries; c=$?
    [ $a -eq 0 ] && [ $b -eq 0 ] && [ $c -eq 0 ] ;;
  *) echo "usage: $0 [includes|circles|circles-selfcheck|libraries]" >&2; exit 2 ;;
esac
