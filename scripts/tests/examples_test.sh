#!/usr/bin/env bash
# Tests scripts/examples.sh on a checkout of its own: the fixture's examples
# pass, and each fault planted in a copy of its README (an output that
# differs or goes on after the README's block, a failing command, a write
# into the checkout) is reported with
# the README's line; programs left running are stopped, /tmp is the
# examples' own, and examples marked long run only with --long.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runner=$here/../examples.sh
fixture=$here/examples_fixture
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

if ! unshare --pid --fork --kill-child --mount --net --mount-proc true 2>/dev/null &&
  ! unshare --user --map-root-user --pid --fork --kill-child --mount --net --mount-proc true 2>/dev/null; then
  echo "examples: no namespaces can be made here; not tested"
  exit 77
fi

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The sleeps the examples leave running are told from those of another run
# of this test on the same machine by a length of their own.
sleeper="sleep 1000.$$"

# A fresh checkout: the fixture, and a build tree whose program greets.
fresh_checkout() {
  rm -rf "$work/checkout"
  cp -r "$fixture" "$work/checkout"
  sed -i "s/sleep 1000/$sleeper/" "$work/checkout/README.md"
  mkdir -p "$work/checkout/build/demo"
  printf '#!/bin/sh\necho "hello $*"\n' >"$work/checkout/build/demo/greet"
  chmod +x "$work/checkout/build/demo/greet"
  echo "$work/checkout/build/demo/greet" >"$work/checkout/build/demo/demo_programs.txt"
  # A program of the tree that the demo's build does not make.
  mkdir -p "$work/checkout/build/demo/tests"
  cp "$work/checkout/build/demo/greet" "$work/checkout/build/demo/tests/greeter"
}

# Runs the runner on the checkout's README; sets $out and $status.
check() {
  out=$("$runner" --root "$work/checkout" --timeout 120 "$@" "$work/checkout/README.md" 2>&1)
  status=$?
}

fresh_checkout
check
if [ $status -ne 0 ]; then fail "the fixture: status $status, output: $out"; fi
grep -qF "README.md: 5 run, left to --long: line 59" <<<"$out" || fail "the fixture's summary: $out"
pgrep -f "$sleeper" >/dev/null && fail "a program left running by an example outlived its examples"
[ -e /tmp/phone/state ] && [ "$(cat /tmp/phone/state)" = kept ] && fail "an example wrote the host's /tmp"

check --long
[ $status -eq 0 ] && grep -qF "README.md: 6 run" <<<"$out" || fail "with --long: status $status, output: $out"

# case name | text appended to the README | the report expected
cases=(
  "an output that differs|\`\`\`sh\nbuild/demo/greet you\n\`\`\`\n\n\`\`\`output\nhello me\n\`\`\`|README.md:63: the output differs from the README: line 68 \"hello me\" did not come"
  "a line after the output block's last|\`\`\`sh\nseq 1 3\n\`\`\`\n\`\`\`output\n1\n2\n\`\`\`|README.md:63: the output differs from the README: it printed \"3\" after the block's last line 68"
  "a line missing after an elision|\`\`\`sh\nseq 1 3\n\`\`\`\n\`\`\`output\n1\n...\n4\n\`\`\`|README.md:63: the output differs from the README: line 69 \"4\" did not come"
  "a command that fails|\`\`\`sh\nbuild/demo/greet first\nfalse\nbuild/demo/greet never\n\`\`\`|README.md:63: the example ended with status 1"
  "a program the tree lacks|\`\`\`sh\nbuild/demo/nothing\n\`\`\`|README.md:63: build/demo/nothing is not made by the demo's build"
  "a program the demo does not build|\`\`\`sh\nbuild/demo/tests/greeter\n\`\`\`|README.md:63: build/demo/tests/greeter is not made by the demo's build"
  "a write into the checkout|\`\`\`sh\necho x > out.txt\n\`\`\`|README.md:63: the example ended with status 1"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name text expected <<<"$row"
  fresh_checkout
  printf '\n%b\n' "$text" >>"$work/checkout/README.md"
  check
  [ $status -eq 1 ] || fail "$name: status $status"
  grep -qF -- "$expected" <<<"$out" || fail "$name: expected '$expected', got: $out"
done
[ -e "$work/checkout/out.txt" ] && fail "an example wrote into the checkout"

# A block that ends with a line ... allows more lines.
fresh_checkout
printf '\n```sh\nseq 1 3\n```\n```output\n1\n...\n```\n' >>"$work/checkout/README.md"
check
[ $status -eq 0 ] || fail "a block ending with ...: status $status, output: $out"

# The failing command's output is shown, up to the failure.
fresh_checkout
printf '\n```sh\nbuild/demo/greet first\nfalse\nbuild/demo/greet never\n```\n' >>"$work/checkout/README.md"
check
grep -qF "| hello first" <<<"$out" && ! grep -qF "hello never" <<<"$out" || fail "the failing example's output: $out"

# An example that does not end is stopped at the time-out (a file of its
# own, so that a loaded machine's slower examples before it cannot use up
# the time).
fresh_checkout
printf '# Slow\n\n```sh\n%s\n```\n' "$sleeper" >"$work/checkout/slow.md"
out=$("$runner" --root "$work/checkout" --timeout 3 "$work/checkout/slow.md" 2>&1)
status=$?
[ $status -eq 1 ] && grep -qF "slow.md:3: the example timed out after 3 s" <<<"$out" || fail "a time-out: $status, $out"
pgrep -f "$sleeper" >/dev/null && fail "the example stopped at the time-out outlived it"

# Usage errors.
out=$("$runner" --root "$work/checkout" --tree "$work/no-such-tree" 2>&1)
[ $? -eq 2 ] && grep -qF -- "--tree: no such folder" <<<"$out" || fail "a missing tree: $out"
out=$("$runner" --bogus 2>&1)
[ $? -eq 2 ] && grep -qF "unknown option --bogus" <<<"$out" || fail "an unknown option: $out"

[ $failures -eq 0 ] && echo "examples: all cases pass"
exit $((failures > 0))
