#!/usr/bin/env python3
"""Checks the tree's layering and its module tables.

Every #include "..." or <...> of the product (and of tools/) that names a
file of the tree must go down the ranks of its group in arrows.txt, or
follow an arrow written there between groups; a named exception allows one
include against them.  A group may sit inside an area of another (the
cluster store's sub-folders inside the engine's cluster/): its own ranks
decide between its areas, and its folder stands for them against the rest.
The table itself is checked too: inside a group only the ranks decide (an
arrow there is refused), the arrows allowed may close no loop, and an arrow
or exception no include uses is an error, so a mended loop shows as a
deleted line.  Beyond the arrows: outside the engine only its face
(vuridodid/lib/engine/bp_engine.h) is included (benchmarks in tools/bench
may also measure a sub-area through its own face headers); an area with a
"face" line is included from outside only through the one to three headers
it names; and a sub-area's *_internal.h headers only from their own folder.

The module tables of the READMEs named in TABLES must name every module
file of their folders (a platform half "<module>_posix" goes under its
module) and no file that is gone.

Usage: layout_check.py [--root DIR] [--arrows FILE]; exit 1 and one line per
fault when anything is wrong.
"""
import argparse
import fnmatch
import os
import re
import sys

SOURCE_EXT = ('.c', '.cc', '.cpp', '.h', '.hpp', '.inc')
# Folders whose files are checked, from the root; tests/ is not product.
SCANNED = ('plugin', 'lib', 'lib_quillon_c', 'vuridodid', 'libfilter', 'platforms', 'tools')
# Folders an area is one level of: an area is <folder>/<sub-folder>, or the
# folder itself for the files directly in it.
SPLIT = ('lib_quillon_c', 'vuridodid', 'vuridodid/lib', 'vuridodid/lib/engine',
         'vuridodid/lib/engine/cluster', 'platforms/win')
ENGINE = 'vuridodid/lib/engine'
ENGINE_FACE = ENGINE + '/bp_engine.h'
BENCH = 'tools/bench'
# The most headers a face (arrows.txt "face AREA: ...") may name.
MAX_FACE = 3
# README with a "## Module prefixes" section -> folder it covers, and the
# sub-folders it leaves to a README of their own.
TABLES = {
    'lib_quillon_c/README.md': ('lib_quillon_c', ()),
    'vuridodid/lib/README.md': ('vuridodid/lib', ('engine',)),
    ENGINE + '/README.md': (ENGINE, ()),
}
# Both forms: the build puts the root on the include path, so
# <vuridodid/lib/...> reaches the tree as surely as "vuridodid/lib/...".
INCLUDE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)')


def area_of(path):
    """The area of a file given by its path from the root."""
    best = None
    for split in SPLIT:
        if path.startswith(split + '/') and (best is None or len(split) > len(best)):
            best = split
    if best is None:
        return path.split('/', 1)[0]
    rest = path[len(best) + 1:].split('/')
    if len(rest) == 1:
        return best
    # A deeper split (the engine inside vuridodid/lib) was taken above.
    return best + '/' + rest[0]


def enclosing(area):
    """The area and the folders it lies in, innermost first."""
    parts = area.split('/')
    return ['/'.join(parts[:n]) for n in range(len(parts), 0, -1)]


class Table:
    """arrows.txt: the ranks of each group, the arrows written between
    groups, and the named loops."""

    def __init__(self):
        self.rank = {}        # area -> (group, rank number)
        self.arrows = {}      # (from pattern, to area) -> line number
        self.exceptions = {}  # (file, header) -> (loop name, line number)
        self.faces = {}       # area -> (header file names, line number)

    def ranked(self, here, there):
        """(group, rank of here's side, rank of there's side) of the one
        group whose ranks decide between two areas: the innermost group that
        ranks a folder holding each (a sub-area of cluster/ against txn/ is
        cluster/ against txn/), or None when no group ranks both."""
        for a in enclosing(here):
            for b in enclosing(there):
                ra, rb = self.rank.get(a), self.rank.get(b)
                if a != b and ra and rb and ra[0] == rb[0]:
                    return ra[0], ra[1], rb[1]
        return None

    def allowed(self, here, there):
        """The arrow that lets area here include area there: 'ranks' when
        the group's ranks put there below here, else the written arrow's key."""
        r = self.ranked(here, there)
        if r:
            return 'ranks' if r[2] < r[1] else None
        for frm, to in self.arrows:
            if to == there and fnmatch.fnmatchcase(here, frm):
                return (frm, to)
        return None


def read_arrows(path):
    table, faults = Table(), []
    with open(path, encoding='utf-8') as f:
        lines = f.readlines()
    for n, raw in enumerate(lines, 1):
        line = raw.split('#', 1)[0].strip()
        if not line:
            continue
        m = re.fullmatch(r'loop ([\w-]+): (\S+) -> (\S+)', line)
        if m:
            key = (m.group(2), m.group(3))
            if key in table.exceptions:
                faults.append(f'{path}:{n}: exception listed twice: {line}')
            table.exceptions[key] = (m.group(1), n)
            continue
        m = re.fullmatch(r'face (\S+): (.+)', line)
        if m:
            heads = [h.strip() for h in m.group(2).split(',')]
            if m.group(1) in table.faces:
                faults.append(f'{path}:{n}: face of {m.group(1)} given twice')
            elif not 1 <= len(heads) <= MAX_FACE or not all(h.endswith('.h') for h in heads):
                faults.append(f'{path}:{n}: a face is one to {MAX_FACE} headers: {line}')
            else:
                table.faces[m.group(1)] = (set(heads), n)
            continue
        m = re.fullmatch(r'ranks (\S+): (.+)', line)
        if m:
            group = m.group(1)
            for r, names in enumerate(m.group(2).split('<')):
                for name in names.split(','):
                    name = name.strip()
                    area = group if name == '.' else group + '/' + name
                    if not name or ' ' in name:
                        faults.append(f'{path}:{n}: bad rank "{names.strip()}" in: {line}')
                    elif area in table.rank:
                        faults.append(f'{path}:{n}: {area} ranked twice')
                    else:
                        table.rank[area] = (group, r)
            continue
        m = re.fullmatch(r'(\S+) -> (\S+)', line)
        if m:
            if (m.group(1), m.group(2)) in table.arrows:
                faults.append(f'{path}:{n}: arrow listed twice: {line}')
            table.arrows[(m.group(1), m.group(2))] = n
            continue
        faults.append(f'{path}:{n}: neither ranks, an arrow nor an exception: {line}')
    # Inside a group only the ranks decide: an upward or sideways include is
    # a named loop, never an arrow.
    for (frm, to), n in sorted(table.arrows.items(), key=lambda kv: kv[1]):
        g = next((r[0] for a in table.rank if fnmatch.fnmatchcase(a, frm)
                  for r in [table.ranked(a, to)] if r), None)
        if g:
            faults.append(f'{path}:{n}: arrow {frm} -> {to} inside the ranks of {g}: '
                          f'the ranks decide there (an include against them is a named loop)')
    return table, faults


def find_loop(table, areas):
    """A cycle of allowed arrows among areas, or None."""
    edges = {a: sorted(b for b in areas if b != a and table.allowed(a, b)) for a in areas}
    state, stack = {}, []

    def visit(a):
        state[a] = 1
        stack.append(a)
        for b in edges[a]:
            if state.get(b) == 1:
                return stack[stack.index(b):] + [b]
            if b not in state:
                found = visit(b)
                if found:
                    return found
        stack.pop()
        state[a] = 2
        return None

    for a in sorted(areas):
        if a not in state:
            found = visit(a)
            if found:
                return found
    return None


def source_files(root):
    for top in SCANNED:
        for d, dirs, files in os.walk(os.path.join(root, top)):
            dirs.sort()
            for f in sorted(files):
                if f.endswith(SOURCE_EXT):
                    yield os.path.relpath(os.path.join(d, f), root).replace(os.sep, '/')


def includes(root, path):
    """(line, included path from the root) of each include naming a tree file:
    "..." from the file's own folder first, then the root; <...> from the
    root only, as the compiler looks."""
    with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
        for n, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            quoted, name = m.group(1) is not None, m.group(1) or m.group(2)
            cands = [name]
            if quoted:
                cands.insert(0, os.path.normpath(os.path.join(os.path.dirname(path), name)))
            for cand in cands:
                cand = cand.replace(os.sep, '/')
                if not cand.startswith('../') and os.path.isfile(os.path.join(root, cand)):
                    yield n, cand
                    break


def bench_face(path, target):
    """A benchmark measures a sub-area through the sub-area's own face."""
    return path.startswith(BENCH + '/') and not target.endswith('_internal.h')


def check_includes(root, arrows_path):
    table, faults = read_arrows(arrows_path)
    used_exceptions, used_arrows, areas = set(), set(), set(table.rank)
    for path in source_files(root):
        here = area_of(path)
        areas.add(here)
        for n, target in includes(root, path):
            there = area_of(target)
            areas.add(there)
            where = f'{path}:{n}: includes {target}'
            if target.startswith(('tests/', 'tools/')) and not path.startswith('tools/'):
                faults.append(f'{where}: the product never includes tests or tools')
                continue
            if target.startswith(ENGINE + '/') and not path.startswith(ENGINE + '/') \
                    and target != ENGINE_FACE and not bench_face(path, target):
                faults.append(f'{where}: outside the engine only {ENGINE_FACE} is included')
                continue
            if target.endswith('_internal.h') and \
                    os.path.dirname(target) != os.path.dirname(path):
                faults.append(f'{where}: an _internal.h header is for its own folder')
                continue
            face = table.faces.get(there)
            if face and here != there and os.path.basename(target) not in face[0]:
                faults.append(f'{where}: from outside {there} only its face '
                              f'({", ".join(sorted(face[0]))}) is included')
                continue
            if here == there:
                continue
            if (path, target) in table.exceptions:
                used_exceptions.add((path, target))
                continue
            arrow = table.allowed(here, there)
            if arrow is None:
                faults.append(f'{where}: no arrow {here} -> {there} in {arrows_path}')
            elif arrow != 'ranks':
                used_arrows.add(arrow)
    for key, (name, n) in sorted(table.exceptions.items(), key=lambda kv: kv[1][1]):
        if key not in used_exceptions:
            faults.append(f'{arrows_path}:{n}: exception of loop {name} no longer needed '
                          f'({key[0]} no longer includes {key[1]}): delete the line')
    for key, n in sorted(table.arrows.items(), key=lambda kv: kv[1]):
        if key not in used_arrows:
            faults.append(f'{arrows_path}:{n}: arrow {key[0]} -> {key[1]} is used by no include: '
                          f'delete the line')
    for area, (heads, n) in sorted(table.faces.items(), key=lambda kv: kv[1][1]):
        for h in sorted(heads):
            if not os.path.isfile(os.path.join(root, area, h)):
                faults.append(f'{arrows_path}:{n}: the face of {area} names {h}, which is gone')
    loop = find_loop(table, areas)
    if loop:
        faults.append(f'{arrows_path}: the arrows close a loop: {" -> ".join(loop)}')
    return faults


def module_files(root, folder, skip):
    mods = set()
    for d, dirs, files in os.walk(os.path.join(root, folder)):
        rel_dir = os.path.relpath(d, os.path.join(root, folder)).replace(os.sep, '/')
        if rel_dir.split('/', 1)[0] in skip:
            continue
        for f in files:
            if f.endswith(SOURCE_EXT):
                stem = os.path.splitext(f)[0]
                if stem.endswith('_posix'):
                    stem = stem[:-len('_posix')]
                mods.add(stem if rel_dir == '.' else rel_dir + '/' + stem)
    return mods


def check_tables(root):
    faults = []
    for readme, (folder, skip) in TABLES.items():
        path = os.path.join(root, readme)
        if not os.path.isfile(path):
            faults.append(f'{readme}: missing')
            continue
        with open(path, encoding='utf-8') as f:
            text = f.read()
        if '## Module prefixes' not in text:
            faults.append(f'{readme}: no "## Module prefixes" section')
            continue
        table = text.split('## Module prefixes', 1)[1].split('\n## ', 1)[0]
        mods = module_files(root, folder, skip)
        for mod in sorted(mods):
            if not re.search(r'(?<![\w/])' + re.escape(mod) + r'(?![\w/])', table):
                faults.append(f'{readme}: module prefixes name no line for {mod}')
        subs = {m.split('/', 1)[0] for m in mods if '/' in m}
        for token in sorted(set(re.findall(r'(?<![\w/])([a-z]\w*(?:/\w+)+)', table))):
            if token.split('/', 1)[0] in subs and token not in mods:
                faults.append(f'{readme}: module prefixes name {token}, which is gone')
    return faults


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser()
    ap.add_argument('--root', default=os.path.normpath(os.path.join(here, '..', '..')))
    ap.add_argument('--arrows', default=None)
    ap.add_argument('--only', choices=('includes', 'tables'))
    args = ap.parse_args()
    arrows = args.arrows or os.path.join(args.root, 'tests', 'layout', 'arrows.txt')
    faults = []
    if args.only != 'tables':
        faults += check_includes(args.root, arrows)
    if args.only != 'includes':
        faults += check_tables(args.root)
    for f in faults:
        print(f)
    return 1 if faults else 0


if __name__ == '__main__':
    sys.exit(main())
