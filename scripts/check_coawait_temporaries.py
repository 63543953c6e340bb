#!/usr/bin/env python3
"""Flags temporaries that GCC 12 destroys twice: a lambda with captures, or a
braced temporary (`Type{...}`), written inside a co_await expression. The
compiler runs such a temporary's destructor twice, so a captured shared_ptr or
string is freed twice. Name the value before the co_await instead:

    auto job = [state, slug] { ... };
    auto rows = co_await run_blocking(std::move(job));

A lambda that captures only by reference or `this` holds nothing to free and
passes. Usage: check_coawait_temporaries.py <folder>...; exits 1 and lists each
place when one is found."""
import os
import re
import sys

SOURCE_SUFFIXES = (".cpp", ".h")


def strip_comments_and_strings(text):
    """The text with comments, string and character literals blanked out
    (newlines kept, so positions map to the same lines)."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            j = text.find("\n", i)
            j = n if j < 0 else j
            out.append(" " * (j - i))
            i = j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r"[^\n]", " ", text[i:j]))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not text[i - 1].isalnum()):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            j = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""' + re.sub(r"[^\n]", " ", text[i + 2:j]))
            i = j
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():
                out.append(c)  # a digit separator
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + c)
            i = min(j + 1, n)
        else:
            out.append(c)
            i += 1
    return "".join(out)


def matching(text, i, open_c, close_c):
    """Index just past the bracket closing the one at i."""
    depth = 0
    while i < len(text):
        if text[i] == open_c:
            depth += 1
        elif text[i] == close_c:
            depth -= 1
            if depth == 0:
                return i + 1
        i += 1
    return len(text)


def harmless_capture(capture):
    parts = [p.strip() for p in capture.split(",") if p.strip()]
    return all(p == "this" or p.startswith("&") for p in parts)


IDENT_BEFORE_BRACE = re.compile(r"([A-Za-z_][A-Za-z0-9_:]*)\s*(<[^;{}()]*>)?\s*$")
KEYWORDS_BEFORE_BRACE = {"return", "co_return", "co_await", "co_yield", "else", "do", "try",
                         "mutable", "noexcept", "const", "override"}


def findings_in_expression(expr):
    """What in one co_await expression is a twice-destroyed temporary."""
    found = []
    i = 0
    while i < len(expr):
        c = expr[i]
        if c == "[":
            before = expr[:i].rstrip()
            is_lambda = not before or before[-1] in "(,={?:" or before.endswith("return")
            close = matching(expr, i, "[", "]")
            if is_lambda:
                capture = expr[i + 1:close - 1]
                rest = close
                if rest < len(expr) and expr[rest:].lstrip().startswith("("):
                    rest = matching(expr, expr.index("(", rest), "(", ")")
                brace = expr.find("{", rest)
                if capture.strip() and not harmless_capture(capture):
                    found.append("a lambda capturing [" + " ".join(capture.split()) + "]")
                if brace >= 0:
                    i = matching(expr, brace, "{", "}")
                    continue
            i = close
            continue
        if c == "{":
            end = matching(expr, i, "{", "}")
            m = IDENT_BEFORE_BRACE.search(expr[:i])
            before = expr[:i].rstrip()
            if m and m.group(1) not in KEYWORDS_BEFORE_BRACE:
                found.append("a braced temporary " + m.group(1) + (m.group(2) or "") + "{...}")
            elif (not before or before[-1] in "(,=") and expr[i + 1:end - 1].strip():
                found.append("a braced argument {...}")
            i = end
            continue
        i += 1
    return found


def findings(text):
    clean = strip_comments_and_strings(text)
    out = []
    for m in re.finditer(r"\bco_await\b", clean):
        if re.search(r"\boperator\s*$", clean[:m.start()]):
            continue
        i, depth = m.end(), 0
        while i < len(clean):
            c = clean[i]
            if c in "([{":
                depth += 1
            elif c in ")]}":
                depth -= 1
                if depth < 0:
                    break
            elif c == ";" and depth == 0:
                break
            i += 1
        line = clean.count("\n", 0, m.start()) + 1
        for what in findings_in_expression(clean[m.end():i]):
            out.append((line, what))
    return out


def main(folders):
    bad = 0
    for folder in folders:
        for root, _, files in os.walk(folder):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line, what in findings(f.read()):
                        print(f"{path}:{line}: {what} inside a co_await expression; "
                              "name it before the co_await (GCC 12 destroys it twice)")
                        bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
