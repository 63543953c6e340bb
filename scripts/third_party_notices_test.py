#!/usr/bin/env python3
"""Checks ThirdPartyNotices.txt against the programs as built.

Every shared library a program needs at run time (its dynamic section, resolved
as the loader would) and every outside archive the linker took members from
(its map) must be named in an entry's "Used as" line, and every entry must carry
a licence text. The check is also run on the notices with one entry taken out,
which it must refuse, so a check that passes everything fails here.

  third_party_notices_test.py NOTICES --binary A --map A.map [--binary B --map B.map]
      --own DIR [--own DIR ...]
"""
import argparse
import os
import re
import subprocess
import sys

RULE = "=" * 78

# The libraries the issue of the notices named; derived entries must cover them
# at least (a floor, not the list the check works from).
EXPECTED_NAMES = ["SQLite", "tree-sitter", "tree-sitter-python", "libboost", "nlohmann-json",
                  "libspdlog", "libfmt", "libbrotli", "zlib", "libicu", "libwebkit2gtk-4.1",
                  "libgtk-3", "libsqlite3"]


def entries_of(text):
    """[(title, used-as names, licence text)] of a notices file."""
    out = []
    for block in text.split("\n" + RULE + "\n")[1:]:
        head, _, body = block.partition("\n" + "-" * 78 + "\n")
        lines = head.split("\n")
        used = lines[1][len("Used as: "):] if len(lines) > 1 and lines[1].startswith(
            "Used as: ") else ""
        out.append((lines[0], [u.strip() for u in used.split(",") if u.strip()], body))
    return out


def library_path(soname, search):
    for folder in search:
        candidate = os.path.join(folder, soname)
        if os.path.exists(candidate):
            return os.path.realpath(candidate)
    cache = subprocess.run(["ldconfig", "-p"], capture_output=True, text=True, timeout=60).stdout
    for line in cache.splitlines():
        m = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)$", line)
        if m and m.group(1) == soname and "x86-64" in m.group(2):
            return os.path.realpath(m.group(3))
    return None


def needed(binary):
    out = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True,
                         timeout=60).stdout
    sonames = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)
    runpath = re.findall(r"\((?:RUNPATH|RPATH)\)\s+Library (?:run)?path: \[([^\]]+)\]", out)
    search = [p for r in runpath for p in r.split(":")]
    return [(s, library_path(s, search)) for s in sonames]


def archives(map_file, own):
    found = set()
    with open(map_file, encoding="utf-8", errors="replace") as f:
        for line in f:
            for m in re.finditer(r"(?:^|[\s(])(/[^\s()]+\.a)\(([^)]+)\)", line):
                real = os.path.realpath(m.group(1))
                if not any(real.startswith(o.rstrip("/") + "/") for o in own):
                    found.add((os.path.basename(real), m.group(2)))
    return found


def problems(text, binaries, maps, own):
    entries = entries_of(text)
    used = {name for _, names, _ in entries for name in names}
    titles = " ".join(title for title, _, _ in entries)
    out = []
    for title, names, body in entries:
        if not names:
            out.append(f"entry without files: {title}")
        if len(body.strip()) < 40:
            out.append(f"entry without a licence text: {title}")
    for binary in binaries:
        for soname, path in needed(binary):
            if path is None:
                out.append(f"{binary}: {soname} cannot be resolved")
            elif os.path.basename(path) not in used:
                out.append(f"{os.path.basename(binary)} needs {soname} ({path}): no entry")
    for map_file in maps:
        for archive, member in archives(map_file, own):
            if archive not in used:
                out.append(f"{archive}({member}) is linked: no entry")
            m = re.match(r"grammar-([a-z_]+)-parser\.o$", member)
            if m:
                lang = {"tsx": "typescript"}.get(m.group(1), m.group(1))
                if f"tree-sitter-{lang} " not in titles + " ":
                    out.append(f"the {lang} grammar is linked: no entry")
    for name in EXPECTED_NAMES:
        if name not in titles:
            out.append(f"no entry names {name}")
    return out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("notices")
    ap.add_argument("--binary", action="append", required=True)
    ap.add_argument("--map", action="append", required=True)
    ap.add_argument("--own", action="append", default=[])
    a = ap.parse_args()
    own = [os.path.realpath(o) for o in a.own]
    try:
        with open(a.notices, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        sys.exit(f"FAIL: no notices file: {e}")

    failed = problems(text, a.binary, a.map, own)
    for p in failed:
        print("FAIL:", p)

    # Without the entry of one linked library, the check must say so.
    blocks = text.split("\n" + RULE + "\n")
    zlib = [i for i, b in enumerate(blocks) if i > 0 and "libz.so" in b.split("\n")[1]]
    if not zlib:
        print("FAIL: no entry names libz.so, so the omission check cannot run")
        failed.append("omission")
    else:
        cut = "\n" + RULE + "\n"
        without = cut.join(b for i, b in enumerate(blocks) if i != zlib[0])
        if not any("libz.so" in p for p in problems(without, a.binary, a.map, own)):
            print("FAIL: notices without the zlib entry pass the check")
            failed.append("omission")
    if failed:
        sys.exit(1)
    print(f"ok: {len(entries_of(text))} entries cover what the programs link")


if __name__ == "__main__":
    main()
