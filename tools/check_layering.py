#!/usr/bin/env python3
"""Fails when a runtime room includes a header of a room on a higher floor.

The runtime's rooms (runtime/src/<room>/) stand on floors: a room may include headers of its
own floor and the floors below it, never above. core/ is the ground every room uses and
includes nothing but the platform layer; app/ is the top (the entry and the start-up order).
A lower room that needs something from above exposes a hook the upper room fills.

KNOWN holds the upward includes that are still to be turned into hooks or moves; the list may
only shrink: a new upward include fails, and so does an entry that no longer exists.

Usage: check_layering.py [<runtime/src>]
"""
import pathlib
import re
import sys

# Floor of each room. Rooms of one floor may include each other.
FLOORS = {
    "platform": 0,
    "core": 1,
    "guest": 2,
    # The kernel and IPC are one subsystem: the SVC table calls into IPC, sessions are kernel objects.
    "kernel": 3, "ipc": 3,
    # Diagnostics are called from every room above the kernel (crash, hitch and load records);
    # what they read of those rooms reaches them through hooks.
    "diag": 4,
    "services": 5, "hid": 5, "audio": 5, "media": 5, "gfx": 5, "extras": 5,
    "tt": 6,
    "play": 7,
    "ui": 8, "port": 8,
    "app": 9,
}

# Rooms that must reach no room above them, with no exceptions.
STRICT = {"platform", "core"}

# (including file under runtime/src, included header) pairs not yet mended.
KNOWN = {
    ("guest/guest_interface.cpp", "kernel/svc_table.h"),
    ("guest/guest_interface.cpp", "kernel/wait_reports.h"),
    ("guest/shared_memory_svc.cpp", "kernel/handle_table.h"),
    ("guest/shared_memory_svc.h", "kernel/kobject.h"),
    ("kernel/process_svc.cpp", "diag/run_summary.h"),
    ("ipc/service.cpp", "services/fs/guest_path.h"),
    # The play-settings load fills the play mode's state record, a stand-in until the play layer
    # owns that state and takes the loaded settings through a hook.
    ("hid/play_settings_file.cpp", "play/play_state.h"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([a-z0-9_]+)/([^"]+)"', re.MULTILINE)


def main() -> int:
    src = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parents[1] / "runtime/src")
    faults = []
    seen = set()
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp", ".inc") or not path.is_file():
            continue
        rel = path.relative_to(src).as_posix()
        room = rel.split("/", 1)[0]
        if room not in FLOORS:
            faults.append(f"{rel}: room '{room}' has no floor in tools/check_layering.py")
            continue
        for target_room, rest in INCLUDE.findall(path.read_text(errors="replace")):
            if target_room not in FLOORS or FLOORS[target_room] <= FLOORS[room]:
                continue
            header = f"{target_room}/{rest}"
            if room not in STRICT and (rel, header) in KNOWN:
                seen.add((rel, header))
                continue
            faults.append(f"{rel}: includes {header} (floor {FLOORS[target_room]}) from floor {FLOORS[room]}")
    for rel, header in sorted(KNOWN - seen):
        faults.append(f"{rel}: no longer includes {header}: remove it from KNOWN in tools/check_layering.py")
    for line in faults:
        print(line)
    if faults:
        print(f"layering: {len(faults)} fault(s); a lower room exposes a hook that the upper room fills")
        return 1
    print("layering: every include points to the same floor or below")
    return 0


if __name__ == "__main__":
    sys.exit(main())
