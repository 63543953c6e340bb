#!/usr/bin/env python3
"""Shows that check_layers.py refuses what it must: it passes a small clean
tree, then fails once an upward include, an unknown library or a cycle is
planted in a copy of it."""
import os
import subprocess
import sys
import tempfile

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_layers.py")


def tree(root, folders):
    for folder, (deps, includes) in folders.items():
        os.makedirs(os.path.join(root, folder))
        with open(os.path.join(root, folder, "CMakeLists.txt"), "w") as f:
            f.write(f"qm_library(qm_{folder}\n  SOURCES a.cpp\n  DEPS {' '.join(deps)})\n")
        with open(os.path.join(root, folder, "a.cpp"), "w") as f:
            f.write("".join(f'#include "{i}"\n' for i in includes) + "#include <vector>\n")


CLEAN = {
    "base": ([], []),
    "store": (["qm_base", "ICU::uc"], ["base/a.h", "store/b.h"]),
    "api": (["qm_store"], ["store/b.h", "base/a.h"]),  # base through store
}
CASES = [
    ("clean tree", CLEAN, 0, ""),
    ("upward include", {**CLEAN, "base": ([], ["api/x.h"])}, 1,
     'base/a.cpp:1: includes api/, but qm_base does not link qm_api'),
    ("sideways include", {**CLEAN, "web": (["qm_base"], ["store/b.h"])}, 1,
     "qm_web does not link qm_store"),
    ("unknown library", {**CLEAN, "web": (["qm_nowhere"], [])}, 1, "links qm_nowhere"),
    ("cycle", {**CLEAN, "base": (["qm_api"], [])}, 1, "links form a cycle"),
]


def main():
    failures = 0
    for name, folders, want_rc, want_text in CASES:
        with tempfile.TemporaryDirectory() as root:
            tree(root, folders)
            run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
            if run.returncode != want_rc or want_text not in run.stderr:
                failures += 1
                print(f"FAIL {name}: exit {run.returncode}, stderr:\n{run.stderr}")
            else:
                print(f"ok   {name}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
