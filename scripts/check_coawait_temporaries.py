#!/usr/bin/env python3
"""Flags the co_await forms GCC 12 miscompiles.

Temporaries it destroys twice, so a captured shared_ptr or string is freed
twice:
  - a lambda with captures, a braced temporary (`Type{...}`) or a braced
    argument written inside a co_await expression;
  - a parenthesised temporary of a class type (`Agg(Counted(1), 2)`) inside a
    co_await expression: as an aggregate it is destroyed twice, and a type's
    name cannot tell an aggregate from a class with a constructor, so any
    `Type(...)` with arguments counts;
  - the same temporaries earlier in the statement of the co_await
    (`Agg{Counted(1), 2}.b + co_await f()`);
  - an aggregate whose braces or parentheses enclose the co_await
    (`Pair{Counted{1}, co_await f()}`, `Agg(Counted(1), co_await f())`);
  - a conditional expression (`?:`) in the statement of a co_await: a class
    value chosen by it is destroyed twice.
And one it keeps in the wrong place: the awaiter of a co_await inside the
condition of an `if` or a `switch` lives outside the coroutine frame, so an
awaiter that suspends and is resumed later writes to freed stack.

Name the value before the co_await instead, on a line of its own:

    auto job = [state, slug] { ... };
    auto rows = co_await run_blocking(std::move(job));
    const bool slept = co_await sleep(pause);
    if (!slept) co_return;

A lambda that captures only by reference or `this` holds nothing to free and
passes. Usage: check_coawait_temporaries.py <folder>...; exits 1 and lists each
place when one is found, 2 when no folder is named or one is no folder."""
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
# A class type as this tree names one: its last part begins with a capital.
TYPE_BEFORE_PAREN = re.compile(
    r"(?<![\w.>])((?:[A-Za-z_][A-Za-z0-9_]*::)*[A-Z][A-Za-z0-9_]*)\s*(<[^;{}()]*>)?\s*$")
KEYWORDS_BEFORE_BRACE = {"return", "co_return", "co_await", "co_yield", "else", "do", "try",
                         "mutable", "noexcept", "const", "override"}


def closes(text, i, open_c, close_c):
    """Whether the bracket at i is closed within `text`."""
    depth = 0
    for c in text[i:]:
        if c == open_c:
            depth += 1
        elif c == close_c:
            depth -= 1
            if depth == 0:
                return True
    return False


def findings_in_expression(expr):
    """What in one co_await expression, or in the part of its statement before
    it, is a twice-destroyed temporary. A bracket left open there encloses the
    co_await: enclosing_findings judges it."""
    found = []
    i = 0
    while i < len(expr):
        c = expr[i]
        if expr.startswith("[[", i):  # an attribute
            i = matching(expr, i, "[", "]")
            continue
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
        if c in "({" and not closes(expr, i, c, ")" if c == "(" else "}"):
            i += 1
            continue
        if c == "(":
            m = TYPE_BEFORE_PAREN.search(expr[:i])
            end = matching(expr, i, "(", ")")
            if m and expr[i + 1:end - 1].strip():
                found.append("a parenthesised temporary " + m.group(1) + (m.group(2) or "") +
                             "(...)")
            i += 1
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


BLOCK_AFTER = re.compile(r"(\)|\b(?:else|do|try|mutable|noexcept|const|override|final)|->\s*[\w:<>,\s*&]*)\s*$")


def is_block(clean, brace):
    """Whether the `{` at `brace` opens a block (a body), not an initializer."""
    before = clean[:brace].rstrip()
    return not before or before[-1] in ";{}:]" or bool(BLOCK_AFTER.search(before))


def matching_back(text, i):
    """Index of the `{` opening the `}` at i."""
    depth = 0
    while i >= 0:
        if text[i] == "}":
            depth += 1
        elif text[i] == "{":
            depth -= 1
            if depth == 0:
                return i
        i -= 1
    return 0


def statement_around(clean, pos):
    """The start and end of the statement holding `pos`, and the brackets
    (index, character) left open before `pos` within it, innermost first."""
    open_brackets, depth, i = [], 0, pos - 1
    while i >= 0:
        c = clean[i]
        if c == "}" and depth == 0:
            # A block followed by a word ends the statement before; a lambda's
            # body is followed by its call, a comma, an operator.
            after = clean[i + 1:pos].lstrip()
            opening = matching_back(clean, i)
            if is_block(clean, opening) and (not after or re.match(r"[\w\[{]", after)):
                break
            i = opening - 1
            continue
        if c in ")]}":
            depth += 1
        elif c in "([{":
            if depth:
                depth -= 1
            elif c == "{" and is_block(clean, i):
                break
            else:
                open_brackets.append((i, c))
        elif c == ";" and depth == 0:
            break
        i -= 1
    return i + 1, expression_end(clean, pos, len(open_brackets)), open_brackets


def expression_end(clean, pos, depth=0):
    """Where the expression at `pos` ends: its statement's ";", or the bracket
    closing the `depth` ones left open before it."""
    j = pos
    while j < len(clean):
        c = clean[j]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            depth -= 1
            if depth < 0:
                break
        elif c == ";" and depth == 0:
            break
        j += 1
    return j


def without_blocks(clean, start, end):
    """The text from start to end with the bodies of lambdas blanked out."""
    out, i = [], start
    while i < end:
        if clean[i] == "{" and is_block(clean, i):
            close = min(matching(clean, i, "{", "}"), end)
            out.append(" " * (close - i))
            i = close
            continue
        out.append(clean[i])
        i += 1
    return "".join(out)


def enclosing_findings(clean, pos):
    """What around the co_await at `pos` GCC 12 gets wrong: an aggregate built
    around it, a condition of `if` or `switch` holding it, a conditional
    expression beside it."""
    found = []
    start, end, open_brackets = statement_around(clean, pos)
    for at, bracket in open_brackets:
        before = clean[:at].rstrip()
        word = re.search(r"([A-Za-z_][A-Za-z0-9_:]*)\s*(<[^;{}()]*>)?$", before)
        name = word.group(1) if word else ""
        if bracket == "(" and re.search(r"\b(if|switch)(\s+constexpr)?$", before):
            found.append(f"a co_await inside the condition of {name or 'if'}")
        elif bracket == "{" and name not in KEYWORDS_BEFORE_BRACE and (word or before[-1:] in "(,="):
            found.append("an aggregate braced around the co_await " + (name or "") + "{...}")
        elif bracket == "(" and TYPE_BEFORE_PAREN.search(before):
            found.append(f"an aggregate parenthesised around the co_await {name}(...)")
    if "?" in without_blocks(clean, start, end):
        found.append("a conditional expression (?:) in the statement of a co_await")
    return found


def findings(text):
    clean = strip_comments_and_strings(text)
    out = []
    for m in re.finditer(r"\bco_await\b", clean):
        if re.search(r"\boperator\s*$", clean[:m.start()]):
            continue
        i = expression_end(clean, m.end())
        line = clean.count("\n", 0, m.start()) + 1
        start = statement_around(clean, m.start())[0]
        before = without_blocks(clean, start, m.start())
        for what in (enclosing_findings(clean, m.start()) + findings_in_expression(before) +
                     findings_in_expression(clean[m.end():i])):
            if what not in (w for ln, w in out if ln == line):
                out.append((line, what))
    return out


def main(folders):
    if not folders:
        print("usage: check_coawait_temporaries.py <folder>...", file=sys.stderr)
        return 2
    missing = [f for f in folders if not os.path.isdir(f)]
    for folder in missing:
        print(f"{folder}: no such folder", file=sys.stderr)
    if missing:
        return 2
    bad = 0
    for folder in folders:
        for root, _, files in os.walk(folder):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(root, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for line, what in findings(f.read()):
                        print(f"{path}:{line}: {what}: GCC 12 miscompiles it; name the value "
                              "before the co_await, on a line of its own")
                        bad += 1
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
