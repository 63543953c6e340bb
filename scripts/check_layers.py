#!/usr/bin/env python3
"""Checks that server/src and the app depend one way only, by one table.

Each folder under server/src is one library whose CMakeLists.txt declares it
with qm_library(qm_<folder> ... DEPS ...); each folder under app/core is one
library declared with app_library(app_<folder> ... DEPS ...), and app/gtk is
the library app_gtk. The DEPS lists together are the one table of allowed
edges: a library may include headers of its own folder and of the libraries
it links, directly or through them. A server folder's headers are included as
"<folder>/...", an app/core folder's as "core/<folder>/...", app/gtk's as
"gtk/...".

The pinned libraries that scripts/deps.sh builds (SQLite, the tree-sitter
runtime and its grammars) are entries of the same table: a folder that
includes their headers, or declares a grammar's entry point, must name them in
its DEPS (or link a library that does).

The programs above the libraries are held to the same table: the server's
tests (server/tests, declared in server/CMakeLists.txt), the app's program and
tests (app/main, app/tests), and the benchmarks (bench, app/bench). Each
executable or support library declared there links what its DEPS or
target_link_libraries name; a source it compiles may include the headers of
those and of what they link. A source no declaration names (a header, a
benchmark found by a pattern) may include what any program of its folder
links.

The check fails when a source includes a header of a library it does not link,
when a library names one that does not exist, when the links form a cycle,
when a source file lies at the top of app/core instead of in a folder, or when
an include climbs out of its folder ("../supervisor/x.h"): headers are named
from their library's folder, so the table sees every edge.

Usage: check_layers.py [server/src folder] [app folder]
       (default: both trees of this repository; the tests and benchmarks beside
       them are found from there; exit 0: clean, 1: violations)
"""
import os
import re
import sys

PROGRAM = re.compile(
    r"\b(qm_tests|app_tests|add_executable|add_library|target_link_libraries)\(([^()]*)\)", re.S)
NOT_NAMES = {"STATIC", "SHARED", "OBJECT", "INTERFACE", "PUBLIC", "PRIVATE", "NEEDS_SERVER",
             "NEEDS_SHELL"}
LIBRARY = re.compile(r"(qm|app)_library\(\s*((?:qm|app)_\w+)(.*?)\)", re.S)
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+(["<])([^">]+)[">]', re.M)
SOURCE = (".h", ".cpp")


class Library:
    def __init__(self, name, folder, prefix, deps, headers=(), uses=None):
        self.name = name          # e.g. qm_http, app_supervisor
        self.folder = folder      # its source folder (None: a pinned library)
        self.prefix = prefix      # how its headers are included, e.g. "core/supervisor/"
        self.deps = deps          # the libraries it links (of this table only)
        self.headers = headers    # a pinned library's headers, as included
        self.uses = uses          # a pinned library's symbols declared by hand


# The libraries built outside the folders: the server's pinned ones (the
# top-level CMakeLists.txt imports them) with their headers and the grammars'
# entry points that the index declares itself, and the system SQLite that the
# app reads backups with.
PINNED = [
    Library("sqlite3_pinned", None, None, [], headers=("sqlite3.h", "sqlite3ext.h")),
    Library("PkgConfig::QM_SYSTEM_SQLITE", None, None, [], headers=("sqlite3.h",)),
    Library("qm_tree_sitter", None, None, [], headers=("tree_sitter/api.h",)),
    Library("qm_tree_sitter_grammars", None, None, ["qm_tree_sitter"],
            uses=re.compile(r"\btree_sitter_[a-z_]+\s*\(\s*\)")),
]


def read_library(cmake, kind, expected):
    text = open(cmake, encoding="utf-8").read()
    m = LIBRARY.search(text)
    if not m or m.group(1) != kind or m.group(2) != expected:
        sys.exit(f"{cmake}: expected {kind}_library({expected} ...)")
    deps = re.search(r"\bDEPS\b(.*)", m.group(3), re.S)
    words = deps.group(1).split() if deps else []
    pinned = {lib.name for lib in PINNED}
    return [w for w in words if w.startswith(("qm_", "app_")) or w in pinned]


def read_table(server_src, app_root):
    libraries = list(PINNED)
    for folder in sorted(os.listdir(server_src)):
        cmake = os.path.join(server_src, folder, "CMakeLists.txt")
        if os.path.isfile(cmake):
            libraries.append(Library(f"qm_{folder}", os.path.join(server_src, folder),
                                     f"{folder}/", read_library(cmake, "qm", f"qm_{folder}")))
    if app_root:
        core = os.path.join(app_root, "core")
        for folder in sorted(os.listdir(core)):
            cmake = os.path.join(core, folder, "CMakeLists.txt")
            if os.path.isfile(cmake):
                libraries.append(Library(f"app_{folder}", os.path.join(core, folder),
                                         f"core/{folder}/",
                                         read_library(cmake, "app", f"app_{folder}")))
        gtk = os.path.join(app_root, "gtk")
        libraries.append(Library("app_gtk", gtk, "gtk/",
                                 read_library(os.path.join(gtk, "CMakeLists.txt"), "app",
                                              "app_gtk")))
        # app/core/CMakeLists.txt gathers every folder's library as app_core.
        libraries.append(Library("app_core", None, None,
                                 [lib.name for lib in libraries
                                  if lib.folder and lib.folder.startswith(core + os.sep)]))
    return {lib.name: lib for lib in libraries}


def program_trees(server_src, app_root):
    """The folders of tests and benchmarks beside the libraries, each with the
    CMakeLists.txt files that declare their programs."""
    trees = []
    server = os.path.dirname(os.path.abspath(server_src))
    if os.path.basename(os.path.abspath(server_src)) != "src":
        return trees
    server_cmake = os.path.join(server, "CMakeLists.txt")
    trees.append((os.path.join(server, "tests"), [server_cmake]))
    if app_root:
        for folder in ("main", "tests", "bench"):
            trees.append((os.path.join(app_root, folder),
                          [os.path.join(app_root, folder, "CMakeLists.txt")]))
    if os.path.basename(server) == "server":
        bench = os.path.join(os.path.dirname(server), "bench")
        trees.append((bench, [os.path.join(bench, "CMakeLists.txt")]))
    return [(folder, [c for c in cmakes if os.path.isfile(c)])
            for folder, cmakes in trees if os.path.isdir(folder)]


def read_programs(cmake):
    """name -> (sources, links) of the executables and libraries `cmake` declares."""
    text = re.sub(r"#[^\n]*", "", open(cmake, encoding="utf-8").read())
    here = os.path.dirname(os.path.abspath(cmake))
    programs = {}
    for m in PROGRAM.finditer(text):
        kind, words = m.group(1), m.group(2).split()
        if not words:
            continue
        # Targets named by a loop variable (benchmarks found by a pattern) are
        # one program of the file, whose sources are its folder's loose files.
        name = f"programs of {cmake}" if "$" in words[0] else words[0]
        sources, links = programs.setdefault(name, (set(), set()))
        if kind == "target_link_libraries":
            links.update(w for w in words[1:] if w not in NOT_NAMES)
            continue
        base = os.path.join(here, "tests") if kind == "qm_tests" else here
        section = "SOURCES" if kind.startswith("add_") else None
        for w in words[1:]:
            if w in ("SOURCES", "DEPS"):
                section = w
            elif w in NOT_NAMES or "$" in w:
                continue
            elif section == "SOURCES":
                sources.add(os.path.normpath(os.path.join(base, w)))
            elif section == "DEPS":
                links.add(w)
        if kind in ("qm_tests", "app_tests"):
            links.add("qm_test_support")
    return programs


def relative_include(header):
    return header.startswith("./") or bool(re.search(r"(^|/)\.\.(/|$)", header))


def find_cycle(table):
    state = {}

    def visit(node, path):
        state[node] = "open"
        for dep in table[node].deps if node in table else []:
            if state.get(dep) == "open":
                return path + [node, dep]
            if dep not in state:
                found = visit(dep, path + [node])
                if found:
                    return found
        state[node] = "done"
        return None

    for node in table:
        if node not in state:
            found = visit(node, [])
            if found:
                return found
    return None


def closure(table, name):
    seen, todo = set(), list(table[name].deps)
    while todo:
        dep = todo.pop()
        if dep not in seen:
            seen.add(dep)
            todo.extend(table[dep].deps if dep in table else [])
    return seen


def owners(table, header, angled=False):
    """The libraries that provide `header` (as included); none for others'. A
    header in angle brackets is a system or pinned library's (<gtk/gtk.h> is
    GTK's, not app/gtk's)."""
    found = [lib for lib in table.values() if header in lib.headers]
    if found or angled:
        return found
    best = None
    for lib in table.values():
        if lib.prefix and header.startswith(lib.prefix) and (best is None or len(lib.prefix) > len(best.prefix)):
            best = lib
    return [best] if best else []


def own_headers(table, sources):
    """The headers, as included, of the library sources among `sources`."""
    found = set()
    for src in sources:
        for lib in table.values():
            if lib.folder and lib.prefix and src.startswith(os.path.abspath(lib.folder) + os.sep):
                rel = os.path.relpath(os.path.splitext(src)[0] + ".h", os.path.abspath(lib.folder))
                found.add(lib.prefix + rel.replace(os.sep, "/"))
    return found


def check_programs(table, trees, programs, repo_root):
    """The includes of the tests', the app program's and the benchmarks' sources
    against what their programs link."""
    problems = []
    for folder, cmakes in trees:
        mine = [name for name, (sources, _) in programs.items()
                if any(s.startswith(os.path.abspath(folder) + os.sep) for s in sources)]
        mine += [f"programs of {cmake}" for cmake in cmakes if f"programs of {cmake}" in programs]
        loose = set()
        for name in mine:
            loose |= closure(table, name) | {name}
        for dirpath, _, files in os.walk(folder):
            for file_name in sorted(files):
                if not file_name.endswith(SOURCE):
                    continue
                path = os.path.normpath(os.path.abspath(os.path.join(dirpath, file_name)))
                claims = [name for name, (sources, _) in programs.items() if path in sources]
                own = set()
                if claims:
                    allowed = set.intersection(*(closure(table, n) | {n} for n in claims))
                    # A library source a program compiles itself brings its header.
                    own = set.intersection(*(own_headers(table, programs[n][0]) for n in claims))
                    who = " and ".join(sorted(claims))
                else:
                    allowed, who = loose, "the programs of " + os.path.relpath(folder, repo_root)
                text = open(path, encoding="utf-8").read()
                rel = os.path.relpath(path, repo_root)
                for m in INCLUDE.finditer(text):
                    line = text.count("\n", 0, m.start()) + 1
                    if relative_include(m.group(2)):
                        problems.append(f"{rel}:{line}: includes {m.group(2)} by a relative "
                                        "path; name it from its library's folder")
                        continue
                    targets = owners(table, m.group(2), m.group(1) == "<")
                    if m.group(2) in own:
                        continue
                    if targets and not any(t.name in allowed for t in targets):
                        target = targets[0]
                        problems.append(f"{rel}:{line}: includes {target.prefix or m.group(2)}, "
                                        f"but {target.name} is not linked by {who}")
    return problems


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    server_src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "server", "src")
    app_root = sys.argv[2] if len(sys.argv) > 2 else (
        None if len(sys.argv) > 1 else os.path.join(here, "..", "app"))
    table = read_table(server_src, app_root)
    trees = program_trees(server_src, app_root)
    programs = {}
    for _, cmakes in trees:
        for cmake in cmakes:
            for name, (sources, links) in read_programs(cmake).items():
                have = programs.setdefault(name, (set(), set()))
                have[0].update(sources)
                have[1].update(links)
    for name, (_, links) in programs.items():
        if name not in table:
            table[name] = Library(name, None, None, [])
    for name, (_, links) in programs.items():
        if table[name].folder is None and not table[name].headers:
            table[name].deps = sorted(w for w in links if w in table)
    problems = []
    for lib in table.values():
        for dep in lib.deps:
            if dep not in table:
                problems.append(f"{lib.name}: links {dep}, which is no library of the table")
    cycle = find_cycle(table)
    if cycle:
        problems.append("links form a cycle: " + " -> ".join(cycle))
    if app_root:
        core = os.path.join(app_root, "core")
        for name in sorted(os.listdir(core)):
            if os.path.isfile(os.path.join(core, name)) and name != "CMakeLists.txt":
                problems.append(f"app/core/{name}: lies at the top of app/core, not in a folder")
    for lib in table.values():
        if lib.folder is None:
            continue
        allowed = closure(table, lib.name) | {lib.name}
        tree = app_root if lib.name.startswith("app_") else server_src
        for dirpath, _, files in os.walk(lib.folder):
            for name in sorted(files):
                if not name.endswith(SOURCE):
                    continue
                path = os.path.join(dirpath, name)
                text = open(path, encoding="utf-8").read()
                for m in INCLUDE.finditer(text):
                    if relative_include(m.group(2)):
                        line = text.count("\n", 0, m.start()) + 1
                        problems.append(f"{os.path.relpath(path, tree)}:{line}: includes "
                                        f"{m.group(2)} by a relative path; name it from its "
                                        "library's folder")
                        continue
                    targets = owners(table, m.group(2), m.group(1) == "<")
                    if targets and not any(t.name in allowed for t in targets):
                        target = targets[0]
                        line = text.count("\n", 0, m.start()) + 1
                        rel = os.path.relpath(path, tree)
                        what = target.prefix or m.group(2)
                        problems.append(f"{rel}:{line}: includes {what}, "
                                        f"but {lib.name} does not link {target.name}")
                for used in (p for p in PINNED if p.uses and p.name not in allowed):
                    m = used.uses.search(text)
                    if m:
                        line = text.count("\n", 0, m.start()) + 1
                        rel = os.path.relpath(path, tree)
                        problems.append(f"{rel}:{line}: declares {m.group(0)}, "
                                        f"but {lib.name} does not link {used.name}")
    repo_root = os.path.dirname(os.path.dirname(os.path.abspath(server_src)))
    problems += check_programs(table, trees, programs, repo_root)
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
