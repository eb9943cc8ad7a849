#!/usr/bin/env python3
"""Every C++ source of the repository follows its .clang-format (clang-format-14 --dry-run --Werror).

Usage: check_format.py <repository> [clang-format program]
Prints each file that differs and exits 1; lists the files with git when the folder is a checkout,
otherwise walks it (skipping build folders and node_modules).
"""
import concurrent.futures
import os
import subprocess
import sys

SUFFIXES = (".cpp", ".h", ".cc", ".hpp")


def sources(top):
    try:
        out = subprocess.run(["git", "-C", top, "ls-files", "-z"], capture_output=True, check=True).stdout
        names = [n for n in out.decode().split("\0") if n]
    except (OSError, subprocess.CalledProcessError):
        names = []
        for root, dirs, files in os.walk(top):
            dirs[:] = [d for d in dirs if not d.startswith(("build", ".")) and d != "node_modules"]
            names += [os.path.relpath(os.path.join(root, f), top) for f in files]
    return sorted(n for n in names if n.endswith(SUFFIXES) and os.path.isfile(os.path.join(top, n)))


def main():
    top = sys.argv[1]
    tool = sys.argv[2] if len(sys.argv) > 2 else "clang-format-14"

    def differs(name):
        r = subprocess.run([tool, "--dry-run", "--Werror", os.path.join(top, name)], capture_output=True)
        return name if r.returncode != 0 else None

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 4) as pool:
        bad = [n for n in pool.map(differs, sources(top)) if n]
    for name in bad:
        print(f"{name}: not formatted (run {tool} -i {name})")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
