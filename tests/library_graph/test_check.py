"""The include check on small trees of its own: tree/ with three violations
of the library graph, folders/ with two circles among one library's folders."""

import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
CHECK = HERE.parents[1] / 'cmake' / 'check_library_graph.py'
GRAPH = HERE / 'tree' / 'graph.json'

# A private link brings no headers; a library nobody links is out of reach;
# a header-only helper is checked for the test that includes it.
VIOLATIONS = [
    'src/b/b.cc:2: includes a/inner/inner.h of lib_inner, but lib_b does not depend on it',
    'src/b/b.cc:3: includes c/c.h of lib_c, but lib_b does not depend on it',
    'tests/t/helper.h:4: includes c/c.h of lib_c, but t_tests does not depend on it',
]


def run(allow):
    result = subprocess.run([sys.executable, str(CHECK), str(GRAPH), '--allow', str(allow)],
                            capture_output=True, text=True, timeout=60)
    return result.returncode, result.stdout.splitlines()


def test_reports_every_violation(tmp_path):
    code, lines = run(tmp_path / 'none.txt')
    assert code == 1
    assert lines == VIOLATIONS


def test_allowed_violations_pass(tmp_path):
    allow = tmp_path / 'allow.txt'
    allow.write_text('# known\n'
                     'src/b/b.cc a/inner/inner.h  # b reaches into a\n'
                     'src/b/b.cc c/c.h  # b needs c\n'
                     'tests/t/helper.h c/c.h  # the helper needs c\n')
    code, lines = run(allow)
    assert code == 0
    assert len(lines) == 3 and all('(known: allow.txt:' in line for line in lines)


def test_stale_and_unexplained_entries_fail(tmp_path):
    allow = tmp_path / 'allow.txt'
    allow.write_text('src/b/b.cc a/inner/inner.h  # b reaches into a\n'
                     'src/b/b.cc c/c.h\n'
                     'tests/t/helper.h c/c.h  # the helper needs c\n'
                     'src/b/b.cc a/a.h  # long fixed\n')
    code, lines = run(allow)
    assert code == 1
    assert f'{allow}:2: expected "<file> <header>  # why", got: src/b/b.cc c/c.h' in lines
    assert VIOLATIONS[1] in lines
    assert f'{allow}:4: src/b/b.cc no longer includes a/a.h against the graph; remove the entry' in lines


def test_folders_of_one_library_include_each_other_only_one_way(tmp_path):
    # folders/: lib_d's folders, with a circle back up into the folder
    # above, a circle between siblings, and two files of one folder that
    # need each other (not a folder's matter).
    result = subprocess.run([sys.executable, str(CHECK), str(HERE / 'folders' / 'graph.json'),
                             '--allow', str(tmp_path / 'none.txt')],
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 1
    assert result.stdout.splitlines() == [
        'folders of lib_d include each other in a circle: d/d -> d/low/ -> d/d',
        'folders of lib_d include each other in a circle: d/x/ -> d/y/ -> d/x/',
    ]
