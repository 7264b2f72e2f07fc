#!/usr/bin/env bash
# Tests scripts/check_links.sh: the fixture tree passes, and each link planted
# in a copy of it (or a file taken away) fails with the file, the line, the
# target and the reason.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
checker=$here/../check_links.sh
fixture=$here/check_links_fixture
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

# case name | file that gets the line | line appended | the report expected
cases=(
  "a missing file|README.md|[gone](nothing.md)|nothing.md: no such file"
  "a missing heading|README.md|[h](sub/README.md#no-such-heading)|sub/README.md#no-such-heading: no heading"
  "a missing heading in the same file|sub/README.md|[h](#nowhere)|#nowhere: no heading"
  "a link out of the tree|README.md|[out](../../outside.md)|../../outside.md: leads outside the tree"
  "an absolute path|README.md|[abs](/etc/hostname)|/etc/hostname: an absolute path"
  "a missing picture|README.md|![pic](sub/missing.png)|sub/missing.png: no such file"
  "a missing reference target|README.md|[ref2]: gone/README.md|gone/README.md: no such file"
  "a link one folder up that is not there|sub/README.md|[up](../nothing.md)|../nothing.md: no such file"
  "a link after a code span|README.md|\`code\` and [x](gone.md)|gone.md: no such file"
  "an empty link|README.md|[empty]()|: an empty link"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name file line expected <<<"$row"
  fresh_tree
  echo "$line" >>"$work/tree/$file"
  n=$(wc -l <"$work/tree/$file")
  check
  [ $status -eq 1 ] || fail "$name: status $status"
  grep -qF -- "$file:$n: $expected" <<<"$out" || fail "$name: expected '$file:$n: $expected', got: $out"
done

# A README moved away without its links: every link to it is reported.
fresh_tree
mv "$work/tree/sub/README.md" "$work/tree/sub/OTHER.md"
check
[ $status -eq 1 ] || fail "a moved README: status $status"
[ "$(grep -c 'sub/README.md.*no such file' <<<"$out")" = 4 ] || fail "a moved README: expected 4 reports, got: $out"

# A folder that is not there is refused, not taken for a clean tree.
if out=$("$checker" "$work/no-such-folder" 2>&1); then fail "a missing folder: status 0, output: $out"; fi

[ $failures -eq 0 ] && echo "check_links: all cases pass"
exit $((failures > 0))
