#!/usr/bin/env bash
# Checks that the commands the READMEs give a reader (their fenced blocks
# marked `sh`, `sh long` too) and scripts/demo.sh run the programs of a build
# tree from its bin/ folder, where every program a user runs is built
# (cmake/project.cmake, project_add_program):
#   scripts/check_programs.sh [ROOT]   (default: the repository)
# A path into a build tree (build/NAME/..., in the demo also $demo_dir/...)
# fails when it passes through a tests/ folder, wherever it stands on the
# line, and when it is not under bin/ and stands where a command is run: the
# first word of a command (after VAR=VALUE settings and env, exec, time,
# nice, nohup, timeout, taskset and the demo's own wrappers), or the value of
# a variable that is run later ($H after H=build/demo/...). Prose, other
# blocks and the demo's comments and here-documents are not commands.
# Prints one line per fault, FILE:LINE: PATH: WHY, and exits 1 when there is
# one.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
exec python3 - "$root" <<'EOF'
import os, re, sys

root = os.path.realpath(sys.argv[1])
if not os.path.isdir(root):
    sys.exit(f"check_programs: no such folder: {sys.argv[1]}")

SKIP_DIRS = re.compile(r'^(\..*|build.*)$')
FENCE = re.compile(r'^(\s{0,3})(```+|~~~+)\s*([^`]*)$')
# A path into a build tree, as a README writes it or as the demo composes it.
TREE_PATH = re.compile(r'(?:\$PWD/|\./)?build/[A-Za-z0-9_.-]+(?:/[^\s"\'`;:|&()<>]*)?'
                       r'|\$demo_dir(?:/[^\s"\'`;:|&()<>]*)?')
ASSIGNMENT = re.compile(r'^([A-Za-z_][A-Za-z0-9_]*)=(.*)$')
VARIABLE = re.compile(r'\$([A-Za-z_][A-Za-z0-9_]*)')
# What separates one command from the next on a line.
SEPARATORS = re.compile(r'\|\||&&|[|;&]|\$\(|<\(|>\(|[()`{}]|\b(?:then|do|else|elif|if|while|until|!)\b')
# Words that run the command after them.
WRAPPERS = {'env', 'exec', 'time', 'nice', 'nohup', 'command', 'local', 'export', 'declare', 'readonly',
            'timeout', 'taskset', 'within', 'on_host', 'on_ap', 'on_board'}
ARRAY_SPLICE = '@SPLICE@'


def plain(text):
    """The line with ${...} expansions in a form the separators leave whole."""
    text = re.sub(r'\$\{[A-Za-z_][A-Za-z0-9_]*\[@\]\}', ARRAY_SPLICE, text)
    text = re.sub(r'\$\{([A-Za-z_][A-Za-z0-9_]*)\}', r'$\1', text)
    return re.sub(r'\$\{[^}]*\}', '$_', text)


def markdown_files():
    for top, dirs, files in os.walk(root):
        rel = os.path.relpath(top, root)
        dirs[:] = sorted(d for d in dirs if not SKIP_DIRS.match(d)
                         and os.path.normpath(os.path.join(rel, d)) != 'scripts/tests')
        for f in sorted(files):
            if f.endswith('.md'):
                yield os.path.join(top, f)


def readme_commands(path):
    """(line, text) of every line of the file's `sh` blocks, continuations joined."""
    fence, out = None, []
    with open(path, encoding='utf-8', errors='replace') as f:
        lines = list(enumerate(f, 1))
    for n, line in lines:
        m = FENCE.match(line.rstrip('\n'))
        if fence is None:
            if m:
                info = m.group(3).split()
                fence = (m.group(2), bool(info) and info[0] == 'sh')
            continue
        if m and m.group(2).startswith(fence[0]) and not m.group(3).strip():
            fence = None
            continue
        if fence[1] and not line.lstrip().startswith('#'):
            out.append((n, line.rstrip('\n')))
    return joined(out)


def script_commands(path):
    """(line, text) of a shell script's lines, without comments and here-documents."""
    out, heredoc = [], None
    with open(path, encoding='utf-8', errors='replace') as f:
        for n, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if heredoc is not None:
                if line.strip() == heredoc:
                    heredoc = None
                continue
            m = re.search(r"<<-?\s*'?\"?([A-Za-z_]+)'?\"?", line)
            if m:
                heredoc = m.group(1)
            if line.lstrip().startswith('#'):
                continue
            out.append((n, line))
    return joined(out)


def joined(numbered):
    """Lines ending in a backslash joined to the next, under the first one's number."""
    out, start, text = [], None, ''
    for n, line in numbered:
        if start is None:
            start, text = n, line
        else:
            text += ' ' + line
        if text.endswith('\\'):
            text = text[:-1]
            continue
        out.append((start, text))
        start, text = None, ''
    if start is not None:
        out.append((start, text))
    return out


def unquote(word):
    return word.replace('"', '').replace("'", '')


def resolve(word, variables):
    """The word with the variables that hold tree paths put in, a few levels deep."""
    for _ in range(5):
        new = VARIABLE.sub(lambda m: variables.get(m.group(1), m.group(0)), word)
        if new == word:
            break
        word = new
    return word


def tree_rest(word):
    """The part of a tree path after the tree's folder, or None for no tree path."""
    m = TREE_PATH.fullmatch(word) or TREE_PATH.match(word)
    if not m or m.start() != 0:
        return None
    text = m.group(0)
    text = re.sub(r'^(?:\$PWD/|\./)', '', text)
    if text.startswith('build/'):
        parts = text.split('/', 2)
        return parts[2] if len(parts) > 2 else ''
    parts = text.split('/', 1)
    return parts[1] if len(parts) > 1 else ''


def command_words(segment):
    """The words of one command, after its settings and wrappers: (settings, command word or None)."""
    words = [unquote(w) for w in segment.split()]
    settings, i = [], 0
    while i < len(words):
        w = words[i]
        a = ASSIGNMENT.match(w)
        if a:
            settings.append((a.group(1), a.group(2)))
            i += 1
        elif w in WRAPPERS or w == ARRAY_SPLICE:
            i += 1
            if w == 'timeout':
                while i < len(words) and words[i].startswith('-'):
                    i += 2 if words[i] in ('-s', '-k', '--signal', '--kill-after') else 1
                i += 1  # the duration
            elif w == 'taskset':
                while i < len(words) and words[i].startswith('-'):
                    i += 2 if words[i] in ('-c', '--cpu-list') else 1
            elif w == 'within':
                i += 1  # the seconds
            elif w == 'env':
                while i < len(words) and words[i].startswith('-'):
                    i += 1
        else:
            return settings, w
    return settings, None


def check(path, commands, faults):
    """Adds the faults of one file's commands to faults: {(file, line, path): why}."""
    rel = os.path.relpath(path, root)
    variables = {}
    for n, text in commands:
        text = plain(text)
        for segment in SEPARATORS.split(text):
            settings, word = command_words(segment)
            for name, value in settings:
                value = resolve(unquote(value), variables)
                if tree_rest(value) is not None and name not in ('PATH', 'LD_LIBRARY_PATH'):
                    variables[name] = value
                else:
                    variables.pop(name, None)
            if word is None:
                continue
            target = resolve(word, variables)
            rest = tree_rest(target)
            if rest is not None and rest != 'bin' and not rest.startswith('bin/'):
                faults.setdefault((rel, n, target), 'runs a program of the build tree from outside its bin/')
        for m in TREE_PATH.finditer(resolve(text.replace('"', ''), variables)):
            rest = tree_rest(m.group(0))
            if rest is not None and '/tests/' in '/' + rest:
                faults[(rel, n, m.group(0))] = 'runs a program from a tests/ folder'


faults = {}
for md in markdown_files():
    check(md, readme_commands(md), faults)
demo = os.path.join(root, 'scripts', 'demo.sh')
if os.path.isfile(demo):
    check(demo, script_commands(demo), faults)
for (rel, n, path), why in faults.items():
    print(f'{rel}:{n}: {path}: {why}')
if faults:
    print(f'check_programs: {len(faults)} commands run a program from outside a build tree\'s bin/',
          file=sys.stderr)
    sys.exit(1)
EOF
