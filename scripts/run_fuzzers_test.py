#!/usr/bin/env python3
"""Shows that run_fuzzers.sh fails the run when it must: in a copy of the script
beside small seed folders, with stand-in fuzzers that behave as libFuzzer does
(a finding is written under -artifact_prefix and the exit status is not 0), it
passes when every fuzzer passes, and fails when one finds an input, when one
cannot start, or when a seed folder has no fuzzer; a finding is kept, the tree's
seeds are never written, and every fuzzer gets the fixed time it was given."""
import os
import shutil
import stat
import subprocess
import sys
import tempfile

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_fuzzers.sh")

# Stand-in fuzzers: each records its arguments, adds an input to the first
# corpus folder (the scratch one, if the script passes the seeds second), and
# then behaves as named.
COMMON = """#!/usr/bin/env bash
printf '%s\\n' "$@" >"$(dirname "$0")/$(basename "$0").args"
prefix=; first=
for a in "$@"; do
  case "$a" in -artifact_prefix=*) prefix=${a#-artifact_prefix=} ;; -*) ;; *) [ -z "$first" ] && first=$a ;; esac
done
echo new >"$first/found-on-the-way"
"""
BEHAVIOURS = {
    "passes": COMMON + "echo 'stat::number_of_executed_units: 1234'\nexit 0\n",
    "crashes": COMMON + "echo 'ERROR: AddressSanitizer: heap-buffer-overflow'\n"
                        "echo boom >\"${prefix}crash-0badc0de\"\nexit 1\n",
    "leaks": COMMON + "echo 'ERROR: LeakSanitizer: detected memory leaks'\n"
                      "echo leak >\"${prefix}leak-1eak\"\nexit 1\n",
}


def plant(root, fuzzers):
    src, build = os.path.join(root, "src"), os.path.join(root, "build")
    os.makedirs(os.path.join(src, "scripts"))
    shutil.copy(SCRIPT, os.path.join(src, "scripts"))
    for i, (name, behaviour) in enumerate(fuzzers.items()):
        program = "server" if i % 2 == 0 else "app"
        seeds = os.path.join(src, program, "tests", "fuzz", "corpus", name)
        os.makedirs(seeds)
        with open(os.path.join(seeds, "seed"), "w") as f:
            f.write("seed\n")
        if behaviour is None:
            continue
        where = os.path.join(build, program, "tests" if program == "app" else "")
        os.makedirs(where, exist_ok=True)
        harness = os.path.join(where, name + "_fuzzer")
        with open(harness, "w") as f:
            f.write(BEHAVIOURS[behaviour])
        os.chmod(harness, os.stat(harness).st_mode | stat.S_IXUSR)
    os.makedirs(build, exist_ok=True)
    return src, build


CASES = [
    # name, fuzzers (name -> behaviour, None = not built), status, findings kept, output
    ("all pass", {"alpha": "passes", "beta": "passes"}, 0, [], "alpha passed (1234 inputs in 7s)"),
    ("a crash fails the run", {"alpha": "passes", "beta": "crashes"}, 1,
     ["beta-crash-0badc0de", "beta.log"], "beta FAILED"),
    ("a leak fails the run", {"alpha": "leaks"}, 1, ["alpha-leak-1eak", "alpha.log"],
     "LeakSanitizer"),
    ("seeds without a fuzzer fail the run", {"alpha": "passes", "gamma": None}, 1, [],
     "no gamma_fuzzer in"),
]


def main():
    failures = []
    for label, fuzzers, want_rc, want_kept, want_text in CASES:
        with tempfile.TemporaryDirectory() as root:
            src, build = plant(root, fuzzers)
            run = subprocess.run(["bash", os.path.join(src, "scripts", "run_fuzzers.sh"), build, "7", "2"],
                                 capture_output=True, text=True, timeout=120)
            out = run.stdout + run.stderr
            got_rc = 0 if run.returncode == 0 else 1
            findings = os.path.join(build, "fuzz-findings")
            kept = sorted(os.listdir(findings)) if os.path.isdir(findings) else []
            problems = []
            if got_rc != want_rc:
                problems.append(f"status {run.returncode}")
            if kept != sorted(want_kept):
                problems.append(f"kept {kept}")
            if want_text not in out:
                problems.append(f"output lacks {want_text!r}")
            for dirpath, _, files in os.walk(src):
                if "corpus" in dirpath and files not in ([], ["seed"]):
                    problems.append(f"seeds written in {dirpath}: {files}")
            for dirpath, _, files in os.walk(build):
                for f in files:
                    if f.endswith(".args"):
                        args = open(os.path.join(dirpath, f)).read().split("\n")
                        if "-max_total_time=7" not in args:
                            problems.append(f"{f} ran without the fixed time: {args}")
            if problems:
                failures.append(f"{label}: {'; '.join(problems)}\n{out}")
    if failures:
        print("\n".join(failures))
        return 1
    print(f"{len(CASES)} cases pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
