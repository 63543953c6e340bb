#!/usr/bin/env python3
"""Writes ThirdPartyNotices.txt for the programs as they were linked.

What is linked comes from the build itself, never from a list kept by hand:
  - the linker's map of each program names every archive member and every
    shared library it loaded;
  - the debug line tables of each program name the folders of every header it
    compiled in, which is how header-only libraries (Boost, nlohmann-json) show.
A file of the pinned dependencies (scripts/deps.sh) takes its licence from the
verified npm tarball it was built from; any other file or folder takes the
copyright file of the Debian package that owns it. Files of this tree and of the
build folder are our own and left out.

  third_party_notices.py --map A.map --binary A [--map B.map --binary B ...]
      --deps-prefix DIR --own DIR [--own DIR ...] --output FILE
"""
import argparse
import hashlib
import os
import re
import subprocess
import sys
import tarfile

RULE = "=" * 78
THIN = "-" * 78
HEADER = """Third-party software in Quillmere

The programs quillmere and quillmere-server include or link the software
below. Each entry names the files of it that are used and carries its
licence and copyright notices as its authors or the Debian packagers give
them.
"""

# Pinned archives and the npm packages their members come from (scripts/deps.sh).
PINNED_ARCHIVES = {
    "libsqlite3_pinned.a": lambda member: "better-sqlite3",
    "libtree-sitter.a": lambda member: "tree-sitter",
    "libtree-sitter-grammars.a": lambda member: grammar_package(member),
}
GRAMMAR_PACKAGES = {"tsx": "typescript"}


def grammar_package(member):
    m = re.match(r"grammar-([a-z_]+)-(parser|scanner)\.o$", member)
    if not m:
        return None
    lang = GRAMMAR_PACKAGES.get(m.group(1), m.group(1))
    return "tree-sitter-" + lang


def run(args, check=True):
    return subprocess.run(args, check=check, capture_output=True, text=True,
                          timeout=300).stdout


def under(path, roots):
    return any(path == r or path.startswith(r.rstrip("/") + "/") for r in roots)


def linked_files(map_file):
    """(archive path, member) pairs and shared objects the linker used."""
    members, shared = set(), set()
    with open(map_file, encoding="utf-8", errors="replace") as f:
        for line in f:
            for m in re.finditer(r"(?:^|[\s(])(/[^\s()]+\.a)\(([^)]+)\)", line):
                members.add((os.path.normpath(m.group(1)), m.group(2)))
            m = re.match(r"LOAD\s+(/\S+\.so(?:\.[0-9.]+)?)\s*$", line)
            if m:
                shared.add(os.path.realpath(m.group(1)))
    return members, shared


def header_folders(binary):
    """Folders under /usr whose headers the program's code was compiled from."""
    out = run(["readelf", "-p", ".debug_line_str", "-p", ".debug_str", binary], check=False)
    folders = set()
    for line in out.splitlines():
        m = re.match(r"\s*\[\s*[0-9a-f]+\]\s+(/usr/\S+)$", line)
        if not m:
            continue
        path = os.path.normpath(m.group(1))
        if not path.startswith(("/usr/include/", "/usr/lib/")):
            continue
        if not os.path.isdir(path):
            continue
        # Two levels below the include root name a library's own folder
        # (boost/asio, x86_64-linux-gnu/bits); deeper ones add nothing.
        parts = path.split("/")
        if path.startswith("/usr/lib/"):
            # Headers under the library folders (a compiler's own, a library's
            # generated configuration) are few: each folder as it is.
            folders.add(path)
            continue
        root = 3
        if parts[3].endswith("-linux-gnu"):
            root += 1
        if len(parts) <= root:
            continue
        folders.add("/".join(parts[:root + 2]))
    return folders


def merged_alias(path):
    """The name dpkg may know a file by on a merged /usr (/lib for /usr/lib)."""
    for merged in ("/usr/lib/", "/usr/lib64/", "/usr/bin/", "/usr/sbin/"):
        if path.startswith(merged):
            return path[len("/usr"):]
    return None


def owners(paths):
    """Debian package names owning each path, in one dpkg call."""
    result = {p: [] for p in paths}
    if not paths:
        return result
    asked = {}
    for p in paths:
        asked[p] = p
        alias = merged_alias(p)
        if alias:
            asked[alias] = p
    proc = subprocess.run(["dpkg-query", "-S", *sorted(asked)], capture_output=True,
                          text=True, timeout=300)
    for line in proc.stdout.splitlines():
        if line.startswith("diversion "):
            continue
        pkgs, _, path = line.rpartition(": ")
        if path in asked:
            found = [p.strip().split(":")[0] for p in pkgs.split(",")]
            result[asked[path]] = sorted(set(result[asked[path]]) | set(found))
    return result


def needed_libraries(binary):
    """Real paths of the shared libraries the program names as needed."""
    out = run(["readelf", "-d", binary])
    cache = run(["ldconfig", "-p"])
    found = set()
    for soname in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out):
        for line in cache.splitlines():
            m = re.match(r"\s*(\S+) \(([^)]*)\) => (\S+)$", line)
            if m and m.group(1) == soname and "x86-64" in m.group(2):
                found.add(os.path.realpath(m.group(3)))
                break
    return found


def versions(packages):
    out = run(["dpkg-query", "-W", "-f=${Package} ${Version}\\n", *sorted(packages)],
              check=False)
    found = {}
    for line in out.splitlines():
        name, _, version = line.partition(" ")
        found[name] = version
    return found


def read_copyright(package):
    path = f"/usr/share/doc/{package}/copyright"
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return None


def pinned_texts(prefix):
    """npm package name -> (version, licence text) from the verified tarballs."""
    pins = {}
    with open(os.path.join(prefix, "PINS"), encoding="utf-8") as f:
        for line in f:
            spec = line.split()[0] if line.strip() else ""
            if "@" in spec:
                name, _, version = spec.rpartition("@")
                pins[name] = version
    tarballs = os.path.join(os.path.dirname(prefix.rstrip("/")), "tarballs")
    texts = {}
    for name, version in pins.items():
        with tarfile.open(os.path.join(tarballs, f"{name}-{version}.tgz")) as tar:
            if name == "better-sqlite3":
                # Only SQLite's amalgamation is linked; its notice heads its header.
                header = tar.extractfile("package/deps/sqlite3/sqlite3.h").read().decode()
                notice = header.split("*/", 1)[0].split("*****", 1)[0]
                notice = "\n".join(l.lstrip("/*").rstrip() for l in notice.splitlines())
                m = re.search(r'#define SQLITE_VERSION\s+"([^"]+)"', header)
                texts[name] = ("SQLite " + (m.group(1) if m else "") +
                               f" (amalgamation from better-sqlite3 {version})",
                               notice.strip() + "\n")
                continue
            licence = next((m for m in tar.getmembers()
                            if re.match(r"package/(licen[cs]e|copying)[^/]*$", m.name, re.I)),
                           None)
            text = tar.extractfile(licence).read().decode() if licence else None
            texts[name] = (f"{name} {version}", text)
    return texts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--map", action="append", required=True)
    ap.add_argument("--binary", action="append", required=True)
    ap.add_argument("--deps-prefix", required=True)
    ap.add_argument("--own", action="append", default=[])
    ap.add_argument("--output", required=True)
    a = ap.parse_args()
    own = [os.path.realpath(p) for p in a.own]
    prefix = os.path.realpath(a.deps_prefix)

    pinned_use = {}    # npm package -> set of used files
    system_use = {}    # path -> used-as text
    for map_file in a.map:
        members, shared = linked_files(map_file)
        for archive, member in members:
            real = os.path.realpath(archive)
            if under(real, own):
                continue
            name = os.path.basename(real)
            if under(real, [prefix]):
                to_package = PINNED_ARCHIVES.get(name)
                package = to_package(member) if to_package else None
                if not package:
                    sys.exit(f"no pinned package known for {name}({member})")
                pinned_use.setdefault(package, set()).add(name)
            else:
                system_use[real] = name
        for lib in shared:
            if not under(lib, own):
                system_use[lib] = os.path.basename(lib)
    headers = set()
    for binary in a.binary:
        for lib in needed_libraries(binary):
            if not under(lib, own):
                system_use[lib] = os.path.basename(lib)
        for folder in header_folders(binary):
            if folder not in system_use:
                system_use[folder] = folder + "/ (headers)"
                headers.add(folder)

    entries = []
    texts = pinned_texts(prefix)
    for package in sorted(pinned_use):
        title, text = texts.get(package, (package, None))
        if not text:
            sys.exit(f"no licence text in the pinned package {package}")
        entries.append((title, sorted(pinned_use[package]), text))

    owned = owners(list(system_use))
    by_package = {}
    for path, used_as in system_use.items():
        packages = owned.get(path) or []
        if not packages and path in headers:
            # A folder of headers no package owns (made by hand, or shared by
            # several) gives no licence to copy; a linked file without one fails.
            print(f"third_party_notices: no Debian package owns {path}", file=sys.stderr)
            continue
        if not packages:
            sys.exit(f"no Debian package owns {path}; its licence cannot be found")
        for package in packages:
            by_package.setdefault(package, set()).add(used_as)
    known = versions(by_package)
    # Packages of one source share one copyright file: one entry for them all.
    by_text = {}
    for package, used in by_package.items():
        text = read_copyright(package)
        if text is None:
            sys.exit(f"/usr/share/doc/{package}/copyright is missing")
        key = hashlib.sha256(text.encode()).hexdigest()
        slot = by_text.setdefault(key, {"packages": [], "used": set(), "text": text})
        slot["packages"].append(package)
        slot["used"] |= used
    for slot in sorted(by_text.values(), key=lambda s: sorted(s["packages"])[0]):
        names = ", ".join(f"{p} {known.get(p, '')}".strip() for p in sorted(slot["packages"]))
        entries.append(("Debian package " + names, sorted(slot["used"]), slot["text"]))

    out = [HEADER]
    for title, used, text in entries:
        out += ["", RULE, title, "Used as: " + ", ".join(used), THIN, text.rstrip("\n")]
    out.append("")
    data = "\n".join(out)
    os.makedirs(os.path.dirname(os.path.abspath(a.output)), exist_ok=True)
    temp = a.output + ".tmp"
    with open(temp, "w", encoding="utf-8") as f:
        f.write(data)
    os.replace(temp, a.output)


if __name__ == "__main__":
    main()
