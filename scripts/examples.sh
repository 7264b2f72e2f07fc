#!/usr/bin/env bash
# Runs the commands the READMEs show, as written, and compares the output
# they show:
#   scripts/examples.sh [--tree DIR] [--long] [--root DIR] [--timeout S] [FILE.md...]
# Without files, every Markdown file of the checkout (build trees, hidden
# folders and scripts/tests/ left out).
#
# An example is a fenced block whose info string is `sh`; `sh long` marks
# one that takes more than about 30 s or trains a model, run only with
# --long. A block whose info string is `output`, following an example with
# only prose between, holds what that example prints (standard output and
# error together): its lines must come in that order and be the whole
# output, a line `...` stands for any number of lines (so a block that ends
# with one allows more lines), and `...` inside a line for any text. An
# example without one may print anything; each must end with status 0.
#
# The examples of one file run in order in one shell (`bash -e`), as a
# reader pastes them into one terminal, with the checkout as the working
# folder. So that they run exactly as written yet side by side with anything
# else, that shell has namespaces of its own: a fresh /tmp, its own abstract
# sockets (a network namespace), the checkout read-only (with --long,
# writable: training commands write the committed models), build/ empty but
# for the tree DIR (default build/demo), which appears as build/demo,
# build/rel and under its own name; programs left running are stopped when
# the file's examples end (a process namespace). DEVICE_* settings and
# TMPDIR are not passed on.
#
# A program an example runs from build/demo must be one that the demo's build
# makes (the tree's demo_programs.txt lists them), since a reader may have
# only that tree.
#
# A file's examples time out after S seconds (default 300). Prints one line
# per file with examples (how many ran, which were left to --long), and for
# a failure the example's line, its status and its output, or the first
# line of the README's output that did not come; exits 1 when one failed,
# 2 on a usage error or when no namespace can be made.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
exec python3 - "$root" "$@" <<'EOF'
import functools, os, re, shlex, subprocess, sys

FENCE = re.compile(r'^(\s{0,3})(```+|~~~+)\s*([^`]*)$')
MARK = '\x1eexample %d\x1e'
MARK_RE = re.compile(r'^\x1eexample (\d+)\x1e$')
SKIP_DIRS = re.compile(r'^(\..*|build.*)$')


def usage(why):
    print(f'examples: {why}', file=sys.stderr)
    print('usage: scripts/examples.sh [--tree DIR] [--long] [--root DIR] [--timeout S] [FILE.md...]',
          file=sys.stderr)
    sys.exit(2)


def parse_args(argv):
    opts = {'root': argv[0], 'tree': None, 'long': False, 'timeout': 300, 'files': []}
    args = argv[1:]
    while args:
        a = args.pop(0)
        if a == '--long':
            opts['long'] = True
        elif a in ('--tree', '--root', '--timeout'):
            if not args:
                usage(f'{a} needs a value')
            opts[a[2:]] = args.pop(0)
        elif a.startswith('-'):
            usage(f'unknown option {a}')
        else:
            opts['files'].append(a)
    try:
        opts['timeout'] = float(opts['timeout'])
    except ValueError:
        usage(f'--timeout: not a number of seconds: {opts["timeout"]}')
    opts['root'] = os.path.realpath(opts['root'])
    if not os.path.isdir(opts['root']):
        usage(f'--root: no such folder: {opts["root"]}')
    tree = opts['tree'] or os.path.join(opts['root'], 'build', 'demo')
    if not os.path.isdir(tree):
        usage(f'--tree: no such folder: {tree} (build it first, or name one)')
    opts['tree'] = os.path.realpath(tree)
    return opts


def markdown_files(root):
    for top, dirs, files in os.walk(root):
        rel = os.path.relpath(top, root)
        dirs[:] = sorted(d for d in dirs if not SKIP_DIRS.match(d) and os.path.normpath(os.path.join(rel, d)) != 'scripts/tests')
        for f in sorted(files):
            if f.endswith('.md'):
                yield os.path.join(top, f)


def blocks(path):
    """Yields (line of the fence, info words, text) of each fenced block."""
    fence = None
    with open(path, encoding='utf-8') as f:
        for n, line in enumerate(f, 1):
            m = FENCE.match(line.rstrip('\n'))
            if fence is None:
                if m:
                    fence, start, info, body = m.group(2), n, m.group(3).split(), []
            elif m and m.group(2).startswith(fence) and not m.group(3).strip():
                yield start, info, ''.join(body)
                fence = None
            else:
                body.append(line)


def examples(path):
    """The file's examples: dicts of line, text, long, output (None or (line, lines))."""
    found = []
    for line, info, text in blocks(path):
        kind = info[0] if info else ''
        if kind == 'sh':
            found.append({'line': line, 'text': text, 'long': 'long' in info[1:], 'output': None})
        elif kind == 'output' and found and found[-1]['output'] is None:
            found[-1]['output'] = (line, text.splitlines())
    return found


def line_matches(pattern, line):
    parts = [re.escape(p) for p in pattern.split('...')]
    return re.fullmatch('.*'.join(parts), line.rstrip()) is not None


def first_mismatch(expected, got):
    """None when got is the whole output expected shows, else (i, j): the
    expected line i that did not come, or (len(expected), j) when got goes
    on after the last expected line with its line j."""
    @functools.lru_cache(maxsize=None)
    def match(i, j):
        if i == len(expected):
            return None if j == len(got) else (i, j)
        if expected[i].strip() == '...':
            best = (i, j)
            for k in range(j, len(got) + 1):
                r = match(i + 1, k)
                if r is None:
                    return None
                best = max(best, r)
            return best
        if j < len(got) and line_matches(expected[i].rstrip(), got[j]):
            return match(i + 1, j + 1)
        return (i, j)
    return match(0, 0)


# Mounts the namespaces' view, then runs the script given as $1.
SETUP = r'''
set -e
root=$EX_ROOT tree=$EX_TREE
ip link set lo up 2>/dev/null || true
# The checkout and the tree may be under /tmp: they wait on a private
# /dev/shm while /tmp is replaced.
mount -t tmpfs examples-shm /dev/shm
mkdir /dev/shm/root /dev/shm/tree
mount --bind "$root" /dev/shm/root
mount --bind "$tree" /dev/shm/tree
mount -t tmpfs -o mode=1777 examples-tmp /tmp
mkdir -p "$root" && mount --bind /dev/shm/root "$root"
[ "$EX_LONG" = 1 ] || mount -o remount,bind,ro "$root"
mount -t tmpfs examples-build "$root/build"
for d in demo rel ${EX_TREE_NAME:+"$EX_TREE_NAME"}; do
  mkdir -p "$root/build/$d" && mount --bind /dev/shm/tree "$root/build/$d"
done
umount /dev/shm/root /dev/shm/tree && rmdir /dev/shm/root /dev/shm/tree
unset EX_ROOT EX_TREE EX_LONG EX_TREE_NAME
cd "$root"
exec bash --noprofile --norc -e -c "$1" examples </dev/null 2>&1
'''


def namespace_command():
    cmd = ['unshare', '--pid', '--fork', '--kill-child', '--mount', '--net', '--mount-proc',
           '--propagation', 'private']
    if os.geteuid() != 0:
        cmd[1:1] = ['--user', '--map-root-user']
    return cmd


DEMO_PATH = re.compile(r'build/demo/([^\s"\';:|&)<>]+)')


def demo_programs(tree):
    """Paths (relative to the tree) the demo's build makes, or None when unknown."""
    try:
        with open(os.path.join(tree, 'demo_programs.txt')) as f:
            return {os.path.relpath(p, tree) for p in f.read().split()}
    except OSError:
        return None


def not_in_demo(text, made):
    """The build/demo paths of an example that the demo's build does not make."""
    if made is None:
        return []
    missing = []
    for m in DEMO_PATH.finditer(text):
        path = m.group(1).rstrip('/')
        if path not in made and not any(p.startswith(path + '/') for p in made):
            missing.append('build/demo/' + path)
    return missing


def run_file(opts, runnable):
    script = []
    for i, ex in enumerate(runnable):
        script.append(f"printf '%s\\n' {shlex.quote(MARK % i)}")
        script.append(ex['text'])
    env = {k: v for k, v in os.environ.items() if not k.startswith('DEVICE_') and k != 'TMPDIR'}
    build = os.path.join(opts['root'], 'build')
    os.makedirs(build, exist_ok=True)
    rel = os.path.relpath(opts['tree'], build)
    env.update(EX_ROOT=opts['root'], EX_TREE=opts['tree'], EX_LONG='1' if opts['long'] else '0',
               EX_TREE_NAME=rel if not rel.startswith('..') and rel not in ('demo', 'rel') else '')
    cmd = namespace_command() + ['bash', '-c', SETUP, 'examples-setup', '\n'.join(script) + '\n']
    try:
        p = subprocess.run(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           stdin=subprocess.DEVNULL, timeout=opts['timeout'])
        status, out = p.returncode, p.stdout
    except subprocess.TimeoutExpired as e:
        status, out = None, e.stdout or b''
    return status, out.decode('utf-8', 'replace')


def split_output(out):
    """Output lines per example index; -1 holds what came before the first."""
    per, current = {-1: []}, -1
    for line in out.split('\n')[:-1] if out.endswith('\n') else out.split('\n'):
        m = MARK_RE.match(line)
        if m:
            current = int(m.group(1))
            per[current] = []
        else:
            per[current].append(line)
    return per, current


def show(lines, limit=40):
    tail = lines[-limit:]
    if len(lines) > limit:
        print(f'    ... ({len(lines) - limit} lines before)')
    for line in tail:
        print(f'    | {line}')


def check_file(opts, path):
    rel = os.path.relpath(path, opts['root'])
    found = examples(path)
    if not found:
        return 0
    runnable = [ex for ex in found if opts['long'] or not ex['long']]
    left = [ex for ex in found if ex not in runnable]
    note = ''
    if left:
        note = ', left to --long: ' + ', '.join(f"line {ex['line']}" for ex in left)
    if not runnable:
        print(f'examples: {rel}: none run{note}')
        return 0
    made = demo_programs(opts['tree'])
    unbuilt = [(ex['line'], p) for ex in runnable for p in not_in_demo(ex['text'], made)]
    for line, path in unbuilt:
        print(f'examples: {rel}:{line}: {path} is not made by the demo\'s build (cmake/demo.cmake)')
    if unbuilt:
        return 1
    status, out = run_file(opts, runnable)
    per, last = split_output(out)
    if status is None or status != 0:
        where = runnable[max(last, 0)]
        why = f'timed out after {opts["timeout"]:g} s' if status is None else f'ended with status {status}'
        if last < 0:
            why += ' before its first example (could a namespace be made?)'
        print(f'examples: {rel}:{where["line"]}: the example {why}; its output:')
        show(per.get(last, []))
        return 1
    if last != len(runnable) - 1:
        print(f'examples: {rel}: the examples stopped after line {runnable[last]["line"]}')
        return 1
    failed = 0
    for i, ex in enumerate(runnable):
        if ex['output'] is None:
            continue
        out_line, expected = ex['output']
        got = per.get(i, [])
        miss = first_mismatch(expected, got)
        if miss is None:
            continue
        at, extra = miss
        if at < len(expected):
            why = f'line {out_line + 1 + at} "{expected[at]}" did not come'
        else:
            why = (f'it printed "{got[extra]}" after the block\'s last line {out_line + len(expected)} '
                   f'(a block that ends with a line ... allows more)')
        print(f'examples: {rel}:{ex["line"]}: the output differs from the README: {why}; it printed:')
        show(got)
        failed = 1
    if not failed:
        print(f'examples: {rel}: {len(runnable)} run{note}')
    return failed


def main():
    opts = parse_args(sys.argv[1:])
    files = [os.path.realpath(f) for f in opts['files']] or list(markdown_files(opts['root']))
    failed = 0
    for path in files:
        if not os.path.isfile(path):
            usage(f'no such file: {path}')
        failed |= check_file(opts, path)
    sys.exit(1 if failed else 0)


main()
EOF
