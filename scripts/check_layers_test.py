#!/usr/bin/env python3
"""Shows that check_layers.py refuses what it must: it passes a small clean
server tree and a small clean app beside it, then fails once an upward include,
an unknown library, a cycle, a pinned library used but not linked or a file at
the top of app/core is planted in a copy of them; and the same for the tests,
the app's program and the benchmarks above them, and for an include by a
relative path anywhere."""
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


# The programs above both: the server's tests, the app's program and the
# benchmarks, each declared as the build declares them; file -> its text.
SERVER_CMAKE = ("qm_tests(qm_store_tests DEPS qm_store\n"
                "  SOURCES store/a_test.cpp ../src/api/a.cpp)\n")
PROGRAMS = {
    "server/CMakeLists.txt": SERVER_CMAKE,
    "server/tests/store/a_test.cpp": '#include <gtest/gtest.h>\n#include "store/b.h"\n'
                                     '#include "base/a.h"\n#include "support/wait.h"\n'
                                     '#include "api/a.h"\n',  # the header of a source it compiles
    "server/tests/support/wait.h": '#include "base/a.h"\n',
    "app/main/CMakeLists.txt": "add_executable(quillmere main.cpp)\n"
                               "target_link_libraries(quillmere PRIVATE app_gtk)\n",
    "app/main/main.cpp": '#include <gtk/gtk.h>\n#include "gtk/b.h"\n#include "core/runtime/a.h"\n',
    "bench/CMakeLists.txt": "add_library(qm_bench_support STATIC support/s.cpp)\n"
                            "target_link_libraries(qm_bench_support PUBLIC qm_api)\n"
                            "foreach(_b ${_benches})\n  add_executable(${_n} ${_b})\n"
                            "  target_link_libraries(${_n} PRIVATE qm_bench_support qm_index)\n"
                            "endforeach()\n",
    "bench/support/s.cpp": '#include "api/a.h"\n',
    "bench/x_bench.cpp": '#include "index/a.h"\n#include "store/b.h"\n#include "support/s.h"\n',
}
PROGRAM_CASES = [
    ("clean programs", {}, 0, ""),
    ("a test includes a library it does not link",
     {"server/tests/store/a_test.cpp": '#include "api/other.h"\n'}, 1,
     "server/tests/store/a_test.cpp:1: includes api/, but qm_api is not linked by qm_store_tests"),
    ("a test header includes what no test links",
     {"server/tests/support/wait.h": '#include "core/runtime/a.h"\n'}, 1,
     "includes core/runtime/, but app_runtime is not linked by the programs of server/tests"),
    ("the app's program includes a library it does not link",
     {"app/main/main.cpp": '#include "api/a.h"\n'}, 1,
     "app/main/main.cpp:1: includes api/, but qm_api is not linked by quillmere"),
    ("a benchmark includes the app",
     {"bench/x_bench.cpp": '#include "core/runtime/a.h"\n'}, 1,
     "bench/x_bench.cpp:1: includes core/runtime/, but app_runtime is not linked by the programs "
     "of bench"),
    ("a relative include in a test",
     {"server/tests/store/a_test.cpp": '#include "../support/wait.h"\n'}, 1,
     "server/tests/store/a_test.cpp:1: includes ../support/wait.h by a relative path"),
    ("a relative include in a library",
     {"server/src/store/a.cpp": '#include "../base/a.h"\n'}, 1,
     "store/a.cpp:1: includes ../base/a.h by a relative path"),
    ("a relative include in the app",
     {"app/core/supervisor/a.cpp": '#include "../runtime/a.h"\n'}, 1,
     "core/supervisor/a.cpp:1: includes ../runtime/a.h by a relative path"),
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
    for name, planted, want_rc, want_text in PROGRAM_CASES:
        with tempfile.TemporaryDirectory() as root:
            src, app = os.path.join(root, "server", "src"), os.path.join(root, "app")
            tree(src, CLEAN)
            tree(app, APP, "app")
            for path, text in {**PROGRAMS, **planted}.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as f:
                    f.write(text)
            run = subprocess.run([sys.executable, CHECK, src, app], capture_output=True, text=True)
            failures += report(name, run, want_rc, want_text)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
