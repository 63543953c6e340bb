#!/usr/bin/env python3
"""Shows that check_coawait_temporaries.py flags what GCC 12 destroys twice and
passes what it does not: each case is one source text and the findings
expected in it."""
import os
import re
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_coawait_temporaries import SOURCE_SUFFIXES, findings  # noqa: E402

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_coawait_temporaries.py")

CASES = [
    ("a capturing lambda as an argument",
     "auto r = co_await run_blocking(pool, [path = repo->path] { return read(path); });",
     ["a lambda capturing [path = repo->path]"]),
    ("over several lines, with parameters, mutable and a return type",
     "auto r = co_await run_blocking(\n  pool,\n  [state, slug](int n) mutable -> int {\n"
     "    return n;\n  });",
     ["a lambda capturing [state, slug]"]),
    ("inside an if condition", "if (co_await wait_for(ex, [w = weak](auto) { return true; })) {}",
     ["a co_await inside the condition of if", "a lambda capturing [w = weak]"]),
    ("a braced struct", "co_await send(Message{.text = text});",
     ["a braced temporary Message{...}"]),
    ("a braced standard type", "co_await send(std::vector<std::string>{a, b});",
     ["a braced temporary std::vector<std::string>{...}"]),
    ("a braced argument", "co_await send(ws, {text, 3});", ["a braced argument {...}"]),
    ("a lambda named first", "auto job = [path] { return path; };\n"
     "auto r = co_await run_blocking(pool, std::move(job));", []),
    ("references and this only", "co_await each([&, this](int) { use(x); });\n"
     "co_await each([&x](int) { use(x); });", []),
    ("a subscript is no lambda", "co_await items[i]->close();", []),
    ("an empty braced argument", "co_await f(x, {});", []),
    ("capturing lambdas inside a lambda's body are that body's affair",
     "co_await callback([&](Done done) { post([done] { done(); }); });", []),
    ("comments and strings", "// co_await f([s] {});\nco_await log(\"[s] {x}\");", []),
    ("the operator's declaration", "auto operator co_await() && { return Awaiter{state_}; }", []),
    # The forms around the co_await, each shown by a small coroutine built
    # with g++ 12.2: a value made once and destroyed twice, or an awaiter
    # written to after the frame moved on.
    ("an aggregate braced around the co_await", "Pair p = Pair{Counted{1}, co_await f()};",
     ["an aggregate braced around the co_await Pair{...}", "a braced temporary Counted{...}"]),
    ("an aggregate declared with braces around the co_await", "Pair p{Counted{1}, co_await f()};",
     ["an aggregate braced around the co_await p{...}", "a braced temporary Counted{...}"]),
    ("an aggregate braced around the co_await as an argument",
     "use(Pair{Counted{1}, co_await f()});",
     ["an aggregate braced around the co_await Pair{...}", "a braced temporary Counted{...}"]),
    ("an aggregate parenthesised around the co_await", "Agg a = Agg(Counted(1), co_await f());",
     ["an aggregate parenthesised around the co_await Agg(...)",
      "a parenthesised temporary Counted(...)"]),
    ("a parenthesised aggregate inside the co_await", "co_await take(Agg(Counted(1), 2));",
     ["a parenthesised temporary Agg(...)", "a parenthesised temporary Counted(...)"]),
    ("a parenthesised temporary of a qualified type", "co_await send(ws::Frame(text));",
     ["a parenthesised temporary ws::Frame(...)"]),
    ("co_await in an if condition", "if (!co_await sleep(20ms)) co_return;",
     ["a co_await inside the condition of if"]),
    ("co_await in a switch condition", "switch (co_await next()) { default: break; }",
     ["a co_await inside the condition of switch"]),
    ("a conditional expression holding the co_await", "Str s = c ? co_await read() : make();",
     ["a conditional expression (?:) in the statement of a co_await"]),
    ("a conditional expression in the awaited call", "co_await take(c ? make() : make());",
     ["a conditional expression (?:) in the statement of a co_await"]),
    # What stays clean: the same work named first, calls around the co_await,
    # a block body, loop conditions (g++ 12.2 keeps their awaiter in the frame).
    ("the value named first, then tested", "const bool slept = co_await sleep(20ms);\n"
     "if (!slept) co_return;\nStr s = c ? got : Str{};", []),
    ("a function call around the co_await", "use(make(1), co_await f());\n"
     "auto timer = asio::steady_timer(co_await asio::this_coro::executor);", []),
    ("a co_await in the body of an if", "if (ready) { co_await f(); }\nif (x) co_await g();", []),
    ("a co_await in a lambda coroutine's body",
     "auto job = [&]() -> Task<void> { co_await f(); };\n"
     "co_spawn(ex, [&]() -> asio::awaitable<void> { co_await f(); }, detached);", []),
    ("a conditional expression in a lambda body beside the co_await",
     "co_await run([&] { return a ? b : c; });", []),
    ("a conditional expression in the statement before",
     "if (a ? b : c) { run(); }\nco_await f();\nauto n = Pair{1, 2}.first ? 1 : 2;\n", []),
    ("a braced temporary earlier in the statement", "auto v = Wrap{1}.value + co_await f();",
     ["a braced temporary Wrap{...}"]),
    ("a capturing lambda earlier in the statement", "int v = [c] { return c.v; }() + co_await f();",
     ["a lambda capturing [c]"]),
    ("an attribute", "[[maybe_unused]] const bool slept = co_await sleep(20ms);", []),
    ("a loop condition", "while (co_await next()) {}\nwhile (!set.done()) co_await after(1ms);", []),
]


def usage_cases():
    """The check refuses to pass when it was given nothing to read."""
    failed = 0
    with tempfile.TemporaryDirectory() as root:
        for name, args in [("no folder named", []),
                           ("a folder that does not exist", [os.path.join(root, "missing")])]:
            run = subprocess.run([sys.executable, CHECK, *args], capture_output=True, text=True)
            if run.returncode != 2 or not run.stderr:
                print(f"FAIL {name}: exit {run.returncode}, stderr: {run.stderr!r}")
                failed += 1
        with open(os.path.join(root, "planted.cpp"), "w") as f:
            f.write("Task<void> t() { if (co_await f()) {} }\n")
        run = subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True)
        if run.returncode != 1 or "planted.cpp:1:" not in run.stdout:
            print(f"FAIL a planted file: exit {run.returncode}, stdout: {run.stdout!r}")
            failed += 1
    return failed


def coverage_case():
    """The build runs the check over every top-level folder that holds C++
    sources (build trees aside)."""
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    cmake = open(os.path.join(root, "server", "CMakeLists.txt"), encoding="utf-8").read()
    m = re.search(r"check_coawait_temporaries\.py((?:\s+\$\{PROJECT_SOURCE_DIR\}/\w+)+)", cmake)
    named = set(re.findall(r"/(\w+)", m.group(1))) if m else set()
    holding = set()
    for entry in sorted(os.listdir(root)):
        top = os.path.join(root, entry)
        if entry.startswith(".") or not os.path.isdir(top) or \
                os.path.exists(os.path.join(top, "CMakeCache.txt")):
            continue
        if any(name.endswith(SOURCE_SUFFIXES) for _, _, files in os.walk(top) for name in files):
            holding.add(entry)
    if not holding or holding - named:
        print(f"FAIL the build's check skips {sorted(holding - named)} (it names {sorted(named)})")
        return 1
    return 0


def main():
    failed = usage_cases() + coverage_case()
    for name, text, expected in CASES:
        got = [what for _, what in findings(text)]
        if got != expected:
            print(f"FAIL {name}: expected {expected}, got {got}")
            failed += 1
    print(f"{failed} failures over {len(CASES)} snippets and the usage cases")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
