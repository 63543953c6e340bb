#!/usr/bin/env python3
"""Shows that check_coawait_temporaries.py flags what GCC 12 destroys twice and
passes what it does not: each case is one source text and the findings
expected in it."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from check_coawait_temporaries import findings  # noqa: E402

CASES = [
    ("a capturing lambda as an argument",
     "auto r = co_await run_blocking(pool, [path = repo->path] { return read(path); });",
     ["a lambda capturing [path = repo->path]"]),
    ("over several lines, with parameters, mutable and a return type",
     "auto r = co_await run_blocking(\n  pool,\n  [state, slug](int n) mutable -> int {\n"
     "    return n;\n  });",
     ["a lambda capturing [state, slug]"]),
    ("inside an if condition", "if (co_await wait_for(ex, [w = weak](auto) { return true; })) {}",
     ["a lambda capturing [w = weak]"]),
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
]


def main():
    failed = 0
    for name, text, expected in CASES:
        got = [what for _, what in findings(text)]
        if got != expected:
            print(f"FAIL {name}: expected {expected}, got {got}")
            failed += 1
    print(f"{len(CASES) - failed} of {len(CASES)} cases hold")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
