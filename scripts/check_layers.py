#!/usr/bin/env python3
"""Checks that server/src depends one way only.

Each folder under server/src is one library whose CMakeLists.txt declares it
with qm_library(qm_<folder> ... DEPS ...). That DEPS list is the one table of
allowed edges: a folder may include headers of its own folder and of the
folders it links, directly or through them. The check fails when a source
includes "x/..." from a folder it does not link, when a folder names a library
that does not exist, or when the links form a cycle.

Usage: check_layers.py [server/src folder]    (exit 0: clean, 1: violations)
"""
import os
import re
import sys

LIBRARY = re.compile(r"qm_library\(\s*qm_(\w+)(.*?)\)", re.S)
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"', re.M)


def read_table(src):
    table = {}
    for folder in sorted(os.listdir(src)):
        cmake = os.path.join(src, folder, "CMakeLists.txt")
        if not os.path.isfile(cmake):
            continue
        text = open(cmake, encoding="utf-8").read()
        m = LIBRARY.search(text)
        if not m or m.group(1) != folder:
            sys.exit(f"{cmake}: expected qm_library(qm_{folder} ...)")
        deps = re.search(r"\bDEPS\b(.*)", m.group(2), re.S)
        words = deps.group(1).split() if deps else []
        table[folder] = [w[3:] for w in words if w.startswith("qm_")]
    return table


def find_cycle(table):
    state = {}

    def visit(node, path):
        state[node] = "open"
        for dep in table.get(node, []):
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


def closure(table, folder):
    seen, todo = set(), list(table[folder])
    while todo:
        dep = todo.pop()
        if dep not in seen:
            seen.add(dep)
            todo.extend(table.get(dep, []))
    return seen


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "server", "src")
    table = read_table(src)
    problems = []
    for folder, deps in table.items():
        for dep in deps:
            if dep not in table:
                problems.append(f"{folder}: links qm_{dep}, which is not a folder of {src}")
    cycle = find_cycle(table)
    if cycle:
        problems.append("links form a cycle: " + " -> ".join(cycle))
    for folder in table:
        allowed = closure(table, folder) | {folder}
        root = os.path.join(src, folder)
        for dirpath, _, files in os.walk(root):
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                path = os.path.join(dirpath, name)
                text = open(path, encoding="utf-8").read()
                for m in INCLUDE.finditer(text):
                    target = m.group(1)
                    if target in table and target not in allowed:
                        line = text.count("\n", 0, m.start()) + 1
                        rel = os.path.relpath(path, src)
                        problems.append(f"{rel}:{line}: includes {target}/, "
                                        f"but qm_{folder} does not link qm_{target}")
    for p in problems:
        print(p, file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
