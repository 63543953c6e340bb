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

The check fails when a source includes a header of a library it does not link,
when a library names one that does not exist, when the links form a cycle, or
when a source file lies at the top of app/core instead of in a folder.

Usage: check_layers.py [server/src folder] [app folder]
       (default: both trees of this repository; exit 0: clean, 1: violations)
"""
import os
import re
import sys

LIBRARY = re.compile(r"(qm|app)_library\(\s*((?:qm|app)_\w+)(.*?)\)", re.S)
INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]+["<]([^">]+)[">]', re.M)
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
    return {lib.name: lib for lib in libraries}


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


def owners(table, header):
    """The libraries that provide `header` (as included); none for others'."""
    found = [lib for lib in table.values() if header in lib.headers]
    if found:
        return found
    best = None
    for lib in table.values():
        if lib.prefix and header.startswith(lib.prefix) and (best is None or len(lib.prefix) > len(best.prefix)):
            best = lib
    return [best] if best else []


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    server_src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "server", "src")
    app_root = sys.argv[2] if len(sys.argv) > 2 else (
        None if len(sys.argv) > 1 else os.path.join(here, "..", "app"))
    table = read_table(server_src, app_root)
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
                    targets = owners(table, m.group(1))
                    if targets and not any(t.name in allowed for t in targets):
                        target = targets[0]
                        line = text.count("\n", 0, m.start()) + 1
                        rel = os.path.relpath(path, tree)
                        what = target.prefix or m.group(1)
                        problems.append(f"{rel}:{line}: includes {what}, "
                                        f"but {lib.name} does not link {target.name}")
                for used in (p for p in PINNED if p.uses and p.name not in allowed):
                    m = used.uses.search(text)
                    if m:
                        line = text.count("\n", 0, m.start()) + 1
                        rel = os.path.relpath(path, tree)
                        problems.append(f"{rel}:{line}: declares {m.group(0)}, "
                                        f"but {lib.name} does not link {used.name}")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
