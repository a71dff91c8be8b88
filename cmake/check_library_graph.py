#!/usr/bin/python3
"""Fails when a file includes a header of a library its target does not depend on.

Every library publishes all of src/ as its include directory, so the compiler
lets any file include any header; this check holds the includes to the
library graph instead. It reads the graph CMake wrote at configure time
(library_graph.json in the build directory: every target's sources and
links, and the src/ folder each pelmora_library owns) and the sources
themselves; nothing needs to be built.

Who owns a header:
  - src/<dir>/...: the pelmora_library whose folder holds it (the longest
    such folder whose EXCLUDE list does not take the file away);
  - elsewhere (tests/, bench/): the library target that compiles the source
    of the same name beside it (tests/testing/file_times.h belongs to
    pelmora_test_files);
  - any other header (test fixtures, header-only test helpers) belongs to no
    library: it is part of whatever file includes it, and its own includes
    are checked for that file's target.

What a target may include: its own headers and those of every library it
reaches through its links, following a library's links on only where they
are public (a PRIVATE link of a static library is link-only to dependants:
it brings no headers). This is exactly what the compiler would see if each
library published only its own folder.

Every file is checked for each target that compiles it, and every file
under src/ also for the library that owns it, built or not.

Inside a library its folders keep an order too, which the link graph
cannot see: within each folder, its sub-folders and its own files never
include each other in a circle that passes through a sub-folder, so every
include between folders runs one way (one from a/x/ into a/y/z/ counts as
one from a/x/ into a/y/; a header and its source are one file). Files of
one folder that need each other are that folder's own business.

A known violation that needs a code change by its owners may be listed,
with its reason, in cmake/library_graph_allow.txt until it is fixed; an
entry that no longer matches anything fails the check, so the list only
shrinks.
"""

import argparse
import json
import os
import re
import sys
from collections import deque

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = ('.h', '.hpp', '.cc', '.cpp')
HERE = os.path.dirname(os.path.abspath(__file__))


def link_names(entries, interface):
    """The target names of a LINK_LIBRARIES or INTERFACE_LINK_LIBRARIES list."""
    names = []
    for entry in entries:
        if entry.startswith('::@'):
            continue  # CMake's markers for links made from another directory
        if entry.startswith('$<LINK_ONLY:'):
            if interface:
                continue  # a private link of a static library: no headers
            entry = entry[len('$<LINK_ONLY:'):-1]
        if entry.startswith('$<BUILD_INTERFACE:'):
            entry = entry[len('$<BUILD_INTERFACE:'):-1]
        if entry.startswith('$<'):
            continue
        names.append(entry)
    return names


class Graph:
    def __init__(self, path):
        with open(path, encoding='utf-8') as f:
            data = json.load(f)
        root = data['source_dir']
        if not os.path.isabs(root):
            root = os.path.join(os.path.dirname(os.path.abspath(path)), root)
        self.root = os.path.normpath(root)
        self.targets = data['targets']
        self.sources = {}  # target -> repository-relative sources
        for name, t in self.targets.items():
            srcs = []
            base = t['source_dir'][0] if t['source_dir'] else self.root
            for s in t['sources']:
                if s.startswith('$<'):
                    continue
                full = os.path.normpath(os.path.join(self.root, base, s))
                rel = self.relpath(full)
                if rel is not None and os.path.isfile(full):
                    srcs.append(rel)
            self.sources[name] = srcs
        # src/ folders: (folder, excluded folders, library)
        self.folders = [(t['pelmora_owns'][0], t['pelmora_exclude'], name)
                        for name, t in self.targets.items() if t['pelmora_owns']]
        # Headers outside src/ owned by the library that compiles their source.
        self.side_headers = {}
        for name, t in self.targets.items():
            if t['pelmora_owns'] or t['type'] not in ('STATIC_LIBRARY', 'SHARED_LIBRARY', 'OBJECT_LIBRARY'):
                continue
            for s in self.sources[name]:
                if s.startswith('src/'):
                    continue
                stem = os.path.splitext(s)[0]
                for ext in ('.h', '.hpp'):
                    if os.path.isfile(self.abspath(stem + ext)):
                        self.side_headers[stem + ext] = name
        self._allowed = {}

    def abspath(self, rel):
        return os.path.normpath(os.path.join(self.root, rel))

    def relpath(self, full):
        rel = os.path.relpath(full, self.root)
        if rel.startswith('..'):
            return None
        return rel.replace(os.sep, '/')

    def owner(self, rel):
        if rel.startswith('src/'):
            inner = rel[len('src/'):]
            best = None
            for folder, excluded, lib in self.folders:
                if not inner.startswith(folder + '/'):
                    continue
                if any(inner.startswith(ex + '/') for ex in excluded):
                    continue
                if best is None or len(folder) > len(best[0]):
                    best = (folder, lib)
            return best[1] if best else None
        return self.side_headers.get(rel)

    def interface(self, name, seen):
        if name in seen or name not in self.targets:
            return
        seen.add(name)
        for dep in link_names(self.targets[name]['interface_link_libraries'], True):
            self.interface(dep, seen)

    def allowed(self, name):
        if name not in self._allowed:
            t = self.targets[name]
            seen = {name}
            # An INTERFACE library has no links of its own, only its dependants'.
            for dep in (link_names(t['link_libraries'], False) +
                        link_names(t['interface_link_libraries'], True)):
                self.interface(dep, seen)
            self._allowed[name] = seen
        return self._allowed[name]


def includes(full):
    try:
        with open(full, encoding='utf-8', errors='replace') as f:
            for number, line in enumerate(f, 1):
                m = INCLUDE.match(line)
                if m:
                    yield number, m.group(1), m.group(2)
    except OSError:
        return


def resolve(graph, rel, form, header):
    """The repository file an include names, as the compiler would find it."""
    if form == '"':
        bases = [os.path.dirname(rel), 'src', 'tests', 'bench']
    else:
        bases = ['src']  # <...> is never a test helper: tests/testing/spawn.h is not <spawn.h>
    for base in bases:
        candidate = os.path.normpath(os.path.join(graph.root, base, header))
        if os.path.isfile(candidate):
            return graph.relpath(candidate)
    return None


def check(graph):
    """Every violation as (file, line, header, owner, target)."""
    work = deque()
    for name, srcs in graph.sources.items():
        for s in srcs:
            work.append((s, name))
    for dirpath, _, files in os.walk(graph.abspath('src')):
        for f in sorted(files):
            if f.endswith(SOURCE_SUFFIXES):
                rel = graph.relpath(os.path.join(dirpath, f))
                lib = graph.owner(rel)
                if lib:
                    work.append((rel, lib))
    for header, lib in graph.side_headers.items():
        work.append((header, lib))

    seen = set()
    found = set()
    while work:
        item = work.popleft()
        if item in seen:
            continue
        seen.add(item)
        rel, target = item
        for number, form, header in includes(graph.abspath(rel)):
            target_rel = resolve(graph, rel, form, header)
            if target_rel is None:
                continue  # a system or third-party header
            lib = graph.owner(target_rel)
            if lib is None:
                work.append((target_rel, target))
            elif lib not in graph.allowed(target):
                found.add((rel, number, header, lib, target))
    return sorted(found)


def folder_of(rel):
    return os.path.dirname(rel[len('src/'):])


def room(parent, rel):
    """The room of file `rel` among those of folder `parent`: the sub-folder
    holding it, or the file itself (without its suffix) when it lies in
    `parent`."""
    folder = folder_of(rel)
    if folder == parent:
        return os.path.splitext(rel[len('src/'):])[0]
    rest = folder[len(parent) + 1:] if parent else folder
    return (parent + '/' if parent else '') + rest.split('/')[0] + '/'


def check_folders(graph):
    """Circles through a sub-folder among the rooms of one folder, as
    (library, path)."""
    edges = {}  # (library, parent folder) -> {(from room, to room)}
    for dirpath, _, files in os.walk(graph.abspath('src')):
        for f in sorted(files):
            if not f.endswith(SOURCE_SUFFIXES):
                continue
            rel = graph.relpath(os.path.join(dirpath, f))
            lib = graph.owner(rel)
            if lib is None:
                continue
            here = folder_of(rel)
            for number, form, header in includes(graph.abspath(rel)):
                target_rel = resolve(graph, rel, form, header)
                if target_rel is None or not target_rel.startswith('src/') or graph.owner(target_rel) != lib:
                    continue
                there = folder_of(target_rel)
                a, b = here.split('/'), there.split('/')
                common = 0
                while common < min(len(a), len(b)) and a[common] == b[common]:
                    common += 1
                parent = '/'.join(a[:common])
                edge = (room(parent, rel), room(parent, target_rel))
                if edge[0] != edge[1]:
                    edges.setdefault((lib, parent), set()).add(edge)
    circles = set()
    for (lib, _), pairs in edges.items():
        following = {}
        for x, y in pairs:
            following.setdefault(x, set()).add(y)
        for start in sorted(following):
            # The shortest way back to `start`, if there is one.
            came_from = {start: None}
            queue = deque([start])
            while queue:
                node = queue.popleft()
                for nxt in sorted(following.get(node, ())):
                    if nxt == start:
                        path = [node]
                        while came_from[path[-1]] is not None:
                            path.append(came_from[path[-1]])
                        path.reverse()
                        # One report per circle, from its least room.
                        low = path.index(min(path))
                        path = path[low:] + path[:low]
                        if any(p.endswith('/') for p in path):
                            circles.add((lib, ' -> '.join(path + [path[0]])))
                        queue.clear()
                        break
                    if nxt not in came_from:
                        came_from[nxt] = node
                        queue.append(nxt)
    return sorted(circles)


def read_allow_list(path):
    entries = {}
    problems = []
    if not os.path.exists(path):
        return entries, problems
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            text = line.strip()
            if not text or text.startswith('#'):
                continue
            body, _, reason = text.partition('#')
            fields = body.split()
            if len(fields) != 2 or not reason.strip():
                problems.append(f'{path}:{number}: expected "<file> <header>  # why", got: {text}')
                continue
            entries[(fields[0], fields[1])] = number
    return entries, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('graph', help='library_graph.json from the build directory')
    parser.add_argument('--allow', default=os.path.join(HERE, 'library_graph_allow.txt'),
                        help='known violations, each with its reason')
    args = parser.parse_args()
    try:
        graph = Graph(args.graph)
    except FileNotFoundError:
        print(f'{args.graph}: no such file; configure the build first', file=sys.stderr)
        return 2

    allowed, problems = read_allow_list(args.allow)
    used = set()
    failed = bool(problems)
    for p in problems:
        print(p)
    for rel, number, header, lib, target in check(graph):
        key = (rel, header)
        if key in allowed:
            used.add(key)
            print(f'{rel}:{number}: includes {header} of {lib}, but {target} does not depend on it'
                  f' (known: {os.path.basename(args.allow)}:{allowed[key]})')
            continue
        failed = True
        print(f'{rel}:{number}: includes {header} of {lib}, but {target} does not depend on it')
    for lib, path in check_folders(graph):
        failed = True
        print(f'folders of {lib} include each other in a circle: {path}')
    for key, number in sorted(allowed.items(), key=lambda kv: kv[1]):
        if key not in used:
            failed = True
            print(f'{args.allow}:{number}: {key[0]} no longer includes {key[1]} against the graph; remove the entry')
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
