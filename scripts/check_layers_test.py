#!/usr/bin/env python3
"""Shows that check_layers.py refuses what it must: it passes a small clean
server tree and a small clean app beside it, then fails once an upward include,
an unknown library, a cycle, a pinned library used but not linked or a file at
the top of app/core is planted in a copy of them."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


def tree(root, folders, kind="qm"):
    for folder, (deps, includes) in folders.items():
        name = f"{kind}_{os.path.basename(folder)}"
        os.makedirs(os.path.join(root, folder), exist_ok=True)
        with open(os.path.join(root, folder, "CMakeLists.txt"), "w") as f:
            f.write(f"{kind}_library({name}\n  SOURCES a.cpp\n  DEPS {' '.join(deps)})\n")
        # An entry that is no header name is a line of code as it stands.
        with open(os.path.join(root, folder, "a.cpp"), "w") as f:
            f.write("".join(i + "\n" if " " in i else f'#include "{i}"\n' for i in includes) +
                    "#include <vector>\n")


CLEAN = {
    "base": ([], []),
    "store": (["qm_base", "ICU::uc"], ["base/a.h", "store/b.h"]),
    "api": (["qm_store"], ["store/b.h", "base/a.h"]),  # base through store
    # The pinned libraries are named in DEPS like folders; the runtime comes
    # through the grammars.
    "index": (["qm_base", "qm_tree_sitter_grammars"],
              ["#include <tree_sitter/api.h>", 'extern "C" const TSLanguage* tree_sitter_c();']),
    "sqlite": (["sqlite3_pinned"], ["#include <sqlite3.h>"]),
}
GRAMMAR = 'extern "C" const TSLanguage* tree_sitter_c();'
CASES = [
    ("clean tree", CLEAN, 0, ""),
    ("upward include", {**CLEAN, "base": ([], ["api/x.h"])}, 1,
     'base/a.cpp:1: includes api/, but qm_base does not link qm_api'),
    ("sideways include", {**CLEAN, "web": (["qm_base"], ["store/b.h"])}, 1,
     "qm_web does not link qm_store"),
    ("unknown library", {**CLEAN, "web": (["qm_nowhere"], [])}, 1, "links qm_nowhere"),
    ("cycle", {**CLEAN, "base": (["qm_api"], [])}, 1, "links form a cycle"),
    ("pinned header not linked", {**CLEAN, "index": (["qm_base"], ["#include <tree_sitter/api.h>"])},
     1, "index/a.cpp:1: includes tree_sitter/api.h, but qm_index does not link qm_tree_sitter"),
    ("grammar declared but not linked",
     {**CLEAN, "index": (["qm_base"], ["#include <vector>", GRAMMAR])}, 1,
     "index/a.cpp:2: declares tree_sitter_c(), but qm_index does not link qm_tree_sitter_grammars"),
    ("SQLite header not linked", {**CLEAN, "api": (["qm_store"], ['#include "sqlite3.h"'])}, 1,
     "includes sqlite3.h, but qm_api does not link sqlite3_pinned"),
]


# The app beside the clean server tree: app/core folders and app/gtk.
APP = {
    "core/runtime": ([], ["core/runtime/a.h"]),
    "core/supervisor": (["app_runtime", "qm_store"], ["core/runtime/a.h", "base/a.h"]),
    "gtk": (["app_supervisor"], ["core/runtime/a.h", "gtk/b.h"]),  # runtime through supervisor
}
APP_CASES = [
    ("clean app", APP, [], 0, ""),
    ("app upward include", {**APP, "core/runtime": ([], ["core/supervisor/a.h"])}, [], 1,
     "core/runtime/a.cpp:1: includes core/supervisor/, but app_runtime does not link app_supervisor"),
    ("app includes an unlinked server library", {**APP, "core/runtime": ([], ["base/a.h"])}, [], 1,
     "app_runtime does not link qm_base"),
    ("gtk includes an unlinked core folder", {**APP, "gtk": (["app_runtime"], ["core/supervisor/a.h"])},
     [], 1, "app_gtk does not link app_supervisor"),
    ("cycle through the app", {**APP, "core/runtime": (["app_supervisor"], [])}, [], 1,
     "links form a cycle"),
    ("file at the top of app/core", APP, ["core/loose.cpp"], 1,
     "app/core/loose.cpp: lies at the top of app/core"),
]


def report(name, run, want_rc, want_text):
    if run.returncode != want_rc or want_text not in run.stderr:
        print(f"FAIL {name}: exit {run.returncode}, stderr:\n{run.stderr}")
        return 1
    print(f"ok   {name}")
    return 0


def main():
    failures = 0
    for name, folders, want_rc, want_text in CASES:
        with tempfile.TemporaryDirectory() as root:
            tree(root, folders)
            run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
            failures += report(name, run, want_rc, want_text)
    for name, folders, loose, want_rc, want_text in APP_CASES:
        with tempfile.TemporaryDirectory() as root:
            src, app = os.path.join(root, "server", "src"), os.path.join(root, "app")
            tree(src, CLEAN)
            tree(app, folders, "app")
            for path in loose:
                open(os.path.join(app, path), "w").close()
            run = subprocess.run([sys.executable, CHECK, src, app], capture_output=True, text=True)
            failures += report(name, run, want_rc, want_text)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
