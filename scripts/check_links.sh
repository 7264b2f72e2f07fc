#!/usr/bin/env bash
# Checks that every relative link in the project's Markdown files leads to a
# file or folder of the tree, and that a link to a heading of a Markdown file
# (`README.md#on-the-host`) names a heading that is there:
#   scripts/check_links.sh [ROOT]   (default: the repository)
# Links inside code spans and fenced blocks are text, not links; links with a
# scheme (https:, mailto:) are not followed. Prints one line per broken link,
# FILE:LINE: TARGET: WHY, and exits 1 when there is one.
set -euo pipefail
root=${1:-"$(dirname "$0")/.."}
exec python3 - "$root" <<'EOF'
import os, re, sys
from urllib.parse import unquote

root = os.path.realpath(sys.argv[1])
if not os.path.isdir(root):
    sys.exit(f"check_links: no such folder: {sys.argv[1]}")

SKIP_DIRS = re.compile(r'^(\..*|build.*)$')
INLINE = re.compile(r'!?\[(?:[^\]\\]|\\.)*\]\(\s*<?([^)\s>]*)>?(?:\s+"[^"]*")?\s*\)')
REFDEF = re.compile(r'^\s{0,3}\[[^\]]+\]:\s*<?(\S+?)>?(?:\s+.*)?$')
FENCE = re.compile(r'^\s{0,3}(```|~~~)')
CODE_SPAN = re.compile(r'(`+)(?:(?!\1).)*?\1')

def markdown_files():
    for top, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not SKIP_DIRS.match(d))
        for f in sorted(files):
            if f.endswith('.md'):
                yield os.path.join(top, f)

def prose_lines(path):
    """Yields (line number, text) outside fenced blocks, code spans blanked."""
    fence = None
    with open(path, encoding='utf-8', errors='replace') as f:
        for n, line in enumerate(f, 1):
            m = FENCE.match(line)
            if m:
                fence = None if fence == m.group(1) else (fence or m.group(1))
                continue
            if fence is None:
                yield n, CODE_SPAN.sub(lambda s: ' ' * len(s.group(0)), line)

def slug(heading):
    text = re.sub(r'<[^>]*>|[`*]', '', heading.strip())
    text = re.sub(r'\[([^\]]*)\]\([^)]*\)', r'\1', text).lower()
    return re.sub(r'[^\w\- ]', '', text).replace(' ', '-')

anchor_cache = {}
def anchors(path):
    if path not in anchor_cache:
        seen, found, fence = {}, set(), None
        with open(path, encoding='utf-8', errors='replace') as f:
            for line in f:
                m = FENCE.match(line)
                if m:
                    fence = None if fence == m.group(1) else (fence or m.group(1))
                    continue
                h = re.match(r'^\s{0,3}#{1,6}\s+(.*?)\s*#*\s*$', line)
                if fence is None and h:
                    s = slug(h.group(1))
                    n = seen.get(s, 0)
                    seen[s] = n + 1
                    found.add(s if n == 0 else f'{s}-{n}')
        anchor_cache[path] = found
    return anchor_cache[path]

def problem(md, target):
    if re.match(r'^[a-zA-Z][a-zA-Z0-9+.-]*:', target):
        return None
    path, _, anchor = target.partition('#')
    path = unquote(path.partition('?')[0])
    if path.startswith('/'):
        return 'an absolute path; write it relative to this file'
    dest = os.path.realpath(os.path.join(os.path.dirname(md), path)) if path else md
    if os.path.commonpath([dest, root]) != root:
        return 'leads outside the tree'
    if not os.path.exists(dest):
        return 'no such file'
    if anchor and dest.endswith('.md') and os.path.isfile(dest) and unquote(anchor).lower() not in anchors(dest):
        return f'no heading "#{anchor}" there'
    return None

broken = links = 0
for md in markdown_files():
    for n, line in prose_lines(md):
        targets = [m.group(1) for m in INLINE.finditer(line)]
        m = REFDEF.match(line)
        if m:
            targets.append(m.group(1))
        for target in targets:
            links += 1
            why = problem(md, target) if target else 'an empty link'
            if why:
                broken += 1
                print(f'{os.path.relpath(md, root)}:{n}: {target}: {why}')
if broken:
    print(f'check_links: {broken} of {links} links are broken', file=sys.stderr)
    sys.exit(1)
EOF
