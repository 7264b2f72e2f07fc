#!/usr/bin/env bash
# Tests scripts/check_programs.sh: the fixture tree passes, and each command
# planted in a copy of it that runs a program of a build tree from a tests/
# folder, or from outside the tree's bin/, fails with the file, the line, the
# path and the reason.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
checker=$here/../check_programs.sh
fixture=$here/check_programs_fixture
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Runs the checker on $work/tree; sets $out and $status.
check() { out=$("$checker" "$work/tree" 2>&1); status=$?; }

fresh_tree() { rm -rf "$work/tree"; cp -r "$fixture" "$work/tree"; }

fresh_tree
check
if [ $status -ne 0 ] || [ -n "$out" ]; then fail "the fixture tree: status $status, output: $out"; fi

tests_folder="runs a program from a tests/ folder"
outside_bin="runs a program of the build tree from outside its bin/"
# case name | file that gets the command | command | path and reason expected
# A README's command goes into a block of its own: ```sh, or the info string
# before ":" in the file column; PIPE stands for the table's separator.
cases=(
  "a program from a tests folder|README.md|build/demo/lib/tests/helper run|build/demo/lib/tests/helper: $tests_folder"
  "a program outside bin|README.md|build/demo/lib/tool run|build/demo/lib/tool: $outside_bin"
  "a program kept in a variable|README.md|H=build/demo/lib/sim; \"\$H\" serve|build/demo/lib/sim: $outside_bin"
  "in a command substitution|README.md|set -- \$(build/rel/lib/eval --seed 1)|build/rel/lib/eval: $outside_bin"
  "in a process substitution|README.md|diff <(build/rel/lib/eval) expected.txt|build/rel/lib/eval: $outside_bin"
  "after settings and a wrapper|README.md|DEVICE_ROOT=/tmp/p timeout -s INT 4 build/demo/lib/fps -d 1|build/demo/lib/fps: $outside_bin"
  "after a pipe|README.md|echo x PIPE build/demo/lib/filter|build/demo/lib/filter: $outside_bin"
  "a search path through a tests folder|README.md|export PATH=\$PWD/build/demo/lib/tests/support/bin:\$PATH|\$PWD/build/demo/lib/tests/support/bin: $tests_folder"
  "a block marked long|sh long:sub/README.md|build/rel/lib/tests/bench|build/rel/lib/tests/bench: $tests_folder"
  "the demo, outside bin|scripts/demo.sh|\"\$demo_dir/lib/tool\" run|\$PWD/build/demo/lib/tool: $outside_bin"
  "the demo, through a variable|scripts/demo.sh|bin=\$demo_dir/lib; \"\$bin/tool\" run|\$PWD/build/demo/lib/tool: $outside_bin"
  "the demo, a tests folder|scripts/demo.sh|helper=\$demo_dir/lib/tests/helper|\$PWD/build/demo/lib/tests/helper: $tests_folder"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name file command expected <<<"$row"
  command=${command//PIPE/|}
  fresh_tree
  info=sh
  case $file in sh*:*) info=${file%%:*} file=${file#*:} ;; esac
  if [[ $file == *.md ]]; then
    printf '\n```%s\n%s\n```\n' "$info" "$command" >>"$work/tree/$file"
    n=$(($(wc -l <"$work/tree/$file") - 1))
  else
    printf '%s\n' "$command" >>"$work/tree/$file"
    n=$(wc -l <"$work/tree/$file")
  fi
  check
  [ $status -eq 1 ] || fail "$name: status $status"
  grep -qF -- "$file:$n: $expected" <<<"$out" || fail "$name: expected '$file:$n: $expected', got: $out"
done

# The same command in prose, in a text block or in the demo's comment is no command.
fresh_tree
printf '%s\n' 'See `build/demo/lib/tool`.' '```text' 'build/demo/lib/tool' '```' >>"$work/tree/README.md"
printf '# build/demo/lib/tool run\n' >>"$work/tree/scripts/demo.sh"
check
if [ $status -ne 0 ] || [ -n "$out" ]; then fail "prose, text and comments: status $status, output: $out"; fi

# A folder that is not there is refused, not taken for a clean tree.
if out=$("$checker" "$work/no-such-folder" 2>&1); then fail "a missing folder: status 0, output: $out"; fi

[ $failures -eq 0 ] && echo "check_programs: all cases pass"
exit $((failures > 0))
