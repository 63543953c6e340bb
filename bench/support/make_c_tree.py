#!/usr/bin/env python3
"""Builds a synthetic C source tree, committed once, for the code-index benches.

    make_c_tree.py DEST [FILES] [SEED]

About FILES files (default 4,800: .c and .h files, shell scripts and text
documents) of about 45 MiB together, in nested folders, like a mid-sized C
project. Each .c file defines functions and calls functions of other files; a
few names are used very widely (strbuf_addf in roughly a quarter of the files,
as in a real project of this kind), most rarely. Comments carry some non-ASCII
text. Deterministic for a given SEED. DEST must not exist.
"""
import os
import random
import subprocess
import sys

WORDS = ("object tree commit blob index cache entry path name list hash refs pack "
         "delta config remote branch merge diff patch apply log grep attr ident "
         "buffer string array table queue stream reader writer parse format").split()
VERBS = ("add get set put find read write init free clear parse load store "
         "update check walk copy move make lookup resolve emit flush").split()
POPULAR = ["strbuf_addf", "strbuf_addstr", "xmalloc", "xcalloc", "die", "error",
           "warning", "free_list", "oid_to_hex", "repo_get_object"]
NON_ASCII = ["naïve Größe", "façade ÆØÅ", "Ελληνικά σίγμα Σ", "Straße ist groß",
             "日本語のコメント", "résumé café", "KELVIN \u212a degree", "İstanbul"]
FOLDERS = ["builtin", "compat", "compat/win32", "refs", "t", "t/helper", "xdiff",
           "reftable", "negotiator", "trace2", "contrib/completion", "Documentation",
           "ewah", "oss-fuzz", "block-sha1", "sha256", "diff", "merge"]


def main():
    dest = sys.argv[1]
    files = int(sys.argv[2]) if len(sys.argv) > 2 else 4800
    rng = random.Random(int(sys.argv[3]) if len(sys.argv) > 3 else 7)
    os.makedirs(dest)
    plan = []
    for i in range(files):
        folder = rng.choice(FOLDERS)
        r = rng.random()
        ext = ".c" if r < 0.55 else ".h" if r < 0.80 else ".sh" if r < 0.92 else ".txt"
        stem = "%s-%s-%d" % (rng.choice(WORDS), rng.choice(WORDS), i)
        plan.append((folder, stem, ext))
    # Every .c file defines its own functions; the popular names live in a few.
    defined = []
    for folder, stem, ext in plan:
        if ext == ".c":
            base = stem.replace("-", "_")
            defined.append(["%s_%s_%d" % (base, rng.choice(VERBS), k) for k in range(rng.randint(8, 24))])
        else:
            defined.append([])
    popular_home = {}
    c_indexes = [i for i, (_, _, e) in enumerate(plan) if e == ".c"]
    for name in POPULAR:
        popular_home.setdefault(rng.choice(c_indexes), []).append(name)
    all_defined = [n for names in defined for n in names]
    for i, (folder, stem, ext) in enumerate(plan):
        path = os.path.join(dest, folder, stem + ext)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        target = int(rng.lognormvariate(8.8, 0.7))  # bytes; about 9.5 KiB on average
        with open(path, "w", encoding="utf-8") as out:
            out.write(body(rng, ext, defined[i] + popular_home.get(i, []), all_defined, target))
    git = ["git", "-C", dest, "-c", "user.name=bench", "-c", "user.email=bench@example.invalid"]
    env = dict(os.environ, GIT_CONFIG_GLOBAL="/dev/null", GIT_CONFIG_NOSYSTEM="1")
    subprocess.run(git + ["init", "-q", "-b", "main"], check=True, env=env)
    subprocess.run(git + ["add", "-A"], check=True, env=env)
    subprocess.run(git + ["commit", "-q", "-m", "synthetic tree"], check=True, env=env)
    # Packed, as a clone is: loose objects would make every reader of the
    # commit's files pay for thousands of small files.
    subprocess.run(git + ["repack", "-adq"], check=True, env=env)


def comment(rng):
    text = " ".join(rng.choice(WORDS) for _ in range(rng.randint(4, 12)))
    if rng.random() < 0.15:
        text += " " + rng.choice(NON_ASCII)
    return text


def body(rng, ext, own, everyone, target):
    parts = []
    size = 0
    if ext == ".txt":
        while size < target:
            line = comment(rng).capitalize() + ".\n"
            if rng.random() < 0.05:
                line = "See %s() for the details.\n" % rng.choice(everyone + POPULAR)
            parts.append(line)
            size += len(line)
        return "".join(parts)
    if ext == ".sh":
        parts.append("#!/bin/sh\n# %s\n" % comment(rng))
        while size < target:
            line = "test_expect_success '%s' '\n\tgit %s %s &&\n\ttest_cmp expect actual\n'\n\n" % (
                comment(rng), rng.choice(WORDS), rng.choice(WORDS))
            parts.append(line)
            size += len(line)
        return "".join(parts)
    uses_popular = rng.random() < 0.3
    parts.append('#include "git-compat-util.h"\n#include "strbuf.h"\n\n/* %s */\n\n' % comment(rng))
    if ext == ".h":
        while size < target:
            name = rng.choice(everyone)
            line = "/* %s */\nint %s(struct %s *%s, const char *arg);\n\n" % (
                comment(rng), name, rng.choice(WORDS), rng.choice(WORDS))
            parts.append(line)
            size += len(line)
        return "".join(parts)
    names = list(own) or ["file_local_%d" % rng.randint(0, 1 << 30)]
    k = 0
    while size < target:
        name = names[k % len(names)] if k < len(names) else "%s_part_%d" % (names[0], k)
        k += 1
        lines = ["/*\n * %s\n */\n" % comment(rng),
                 "static int %s(struct %s *%s, int flags)\n{\n" % (name, rng.choice(WORDS), rng.choice(WORDS)),
                 "\tint ret = 0;\n\tstruct strbuf sb = STRBUF_INIT;\n"]
        for _ in range(rng.randint(4, 18)):
            r = rng.random()
            if uses_popular and r < 0.2:
                callee = rng.choice(POPULAR)
                lines.append('\t%s(&sb, "%%s: %s", "%s");\n' % (callee, rng.choice(WORDS), rng.choice(WORDS)))
            elif r < 0.7:
                lines.append("\tret |= %s(%s, flags);\n" % (rng.choice(everyone), rng.choice(WORDS)))
            elif r < 0.85:
                lines.append("\tif (flags & %d)\n\t\treturn %s(ret);\n" % (1 << rng.randint(0, 12), rng.choice(names)))
            else:
                lines.append("\t/* %s */\n" % comment(rng))
        lines.append("\tstrbuf_release(&sb);\n\treturn ret;\n}\n\n")
        text = "".join(lines)
        parts.append(text)
        size += len(text)
    return "".join(parts)


if __name__ == "__main__":
    main()
