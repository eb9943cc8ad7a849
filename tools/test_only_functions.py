#!/usr/bin/env python3
"""Lists functions declared in runtime/src headers that nothing but tests calls.

A function whose only references outside its own declarations and definitions are under
runtime/tests or bench is a hook the runtime never runs: the tests that call it prove a path no
real run takes. Names are matched as words, so an overloaded or common name counts as used when
any of its namesakes is; the list errs towards leaving names out, never towards false alarms
about names the runtime does call.

Usage: tools/test_only_functions.py [repository root]
"""
import collections
import os
import re
import subprocess
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), ".."))
SOURCE_EXT = (".c", ".cc", ".cpp", ".h", ".hpp", ".inc", ".mm")
PRODUCT_DIRS = ["runtime/src", "launcher", "python", "recomp", "samples", "tools"]
TEST_DIRS = ["runtime/tests", "bench"]
WORD = re.compile(r"[A-Za-z_]\w*")


def sources(dirs):
    for d in dirs:
        for base, _, files in os.walk(os.path.join(ROOT, d)):
            if "/tests" in base.replace(ROOT, "") and d != "runtime/tests":
                continue  # launcher/tests, python/dwix/tests: tests too
            for f in files:
                if f.endswith(SOURCE_EXT):
                    yield os.path.join(base, f)


def test_sources():
    yield from sources(TEST_DIRS)
    for d in ("launcher", "python"):
        for base, _, files in os.walk(os.path.join(ROOT, d)):
            if "/tests" in base.replace(ROOT, ""):
                for f in files:
                    if f.endswith(SOURCE_EXT):
                        yield os.path.join(base, f)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def word_counts(paths):
    counts = collections.Counter()
    for p in paths:
        with open(p, errors="replace") as f:
            counts.update(WORD.findall(strip_comments(f.read())))
    return counts


def ctags(paths, kinds):
    out = subprocess.run(
        ["ctags", "-x", "--language-force=C++", "--c++-kinds=" + kinds, "--_xformat=%N\t%K\t%F\t%n"]
        + list(paths),
        capture_output=True, text=True, check=True).stdout
    for line in out.splitlines():
        name, kind, path, lineno = line.split("\t")
        yield name, kind, path, int(lineno)


def main():
    src = [p for p in sources(["runtime/src"])]
    headers = [p for p in src if p.endswith((".h", ".hpp", ".inc"))]
    declared = collections.defaultdict(list)
    for name, kind, path, lineno in ctags(headers, "pf"):
        if name.startswith("operator") or name.startswith("~"):
            continue
        declared[name].append((path, lineno))
    # Every declaration and definition of a name anywhere in the product is not a use of it.
    own = collections.Counter(name for name, *_ in ctags(src, "pf"))
    product = word_counts(p for p in sources(PRODUCT_DIRS) if "/tests/" not in p)
    tests = word_counts(test_sources())
    found = []
    for name, places in declared.items():
        uses = product[name] - own[name]
        if uses <= 0 and tests[name] > 0:
            path, lineno = places[0]
            found.append((os.path.relpath(path, ROOT), lineno, name, tests[name]))
    for path, lineno, name, n in sorted(found):
        print(f"{path}:{lineno}: {name} (test references: {n})")


if __name__ == "__main__":
    main()
