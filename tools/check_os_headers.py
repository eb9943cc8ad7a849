#!/usr/bin/env python3
"""Fails when a source file outside a platform folder includes an operating-system header.

Every system call of the runtime goes through runtime/src/platform/ (the launcher's through
launcher/src/platform/): one header per concern, a *_posix.cpp and a *_win32.cpp beside it. A
POSIX or Windows header anywhere else is a habit of one system spreading into code that must
build for both, so it is named here with its file and line.

Usage: check_os_headers.py <source root> [<source root> ...]
"""
import pathlib
import re
import sys

# Headers of one system (exact names), and folders of them (prefixes).
OS_HEADERS = {
    # POSIX and Linux
    "unistd.h", "pthread.h", "dlfcn.h", "signal.h", "csignal", "fcntl.h", "dirent.h", "poll.h",
    "sched.h", "link.h", "elf.h", "ucontext.h", "spawn.h", "termios.h", "syslog.h", "pwd.h",
    "grp.h", "netdb.h", "ifaddrs.h", "execinfo.h", "cpuid.h", "semaphore.h", "mqueue.h",
    "malloc.h", "alloca.h", "features.h", "libgen.h", "glob.h", "fnmatch.h", "wordexp.h",
    # Windows
    "windows.h", "winbase.h", "winnt.h", "winuser.h", "winsock2.h", "ws2tcpip.h", "psapi.h",
    "tlhelp32.h", "dbghelp.h", "powrprof.h", "bcrypt.h", "shlobj.h", "shellapi.h", "io.h",
    "direct.h", "process.h", "intrin.h", "synchapi.h", "processthreadsapi.h", "memoryapi.h",
}
OS_FOLDERS = ("sys/", "linux/", "asm/", "bits/", "netinet/", "arpa/", "net/")

INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>')
SOURCES = {".c", ".cc", ".cpp", ".h", ".hpp", ".inl"}


def is_os_header(name: str) -> bool:
    name = name.strip()
    return name.lower() in OS_HEADERS or name.startswith(OS_FOLDERS)


def check(root: pathlib.Path) -> list:
    problems = []
    for path in sorted(root.rglob("*")):
        if path.suffix not in SOURCES or not path.is_file():
            continue
        rel = path.relative_to(root)
        if rel.parts and rel.parts[0] == "platform":
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if m and is_os_header(m.group(1)):
                problems.append(f"{root.name}/{rel.as_posix()}:{number}: includes <{m.group(1)}> outside platform/")
    return problems


def main(argv: list) -> int:
    roots = [pathlib.Path(a) for a in argv[1:]]
    if not roots:
        print(__doc__)
        return 2
    problems = []
    for root in roots:
        if not root.is_dir():
            print(f"check_os_headers: {root} is not a folder")
            return 2
        problems += check(root)
    for p in problems:
        print(p)
    if problems:
        print(f"check_os_headers: {len(problems)} operating-system include(s) outside the platform folders")
        return 1
    print("check_os_headers: no operating-system header outside the platform folders")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
