#!/usr/bin/env python3
"""Prints the include sheet between the graphics room's folders and the includes that reach up.

A folder is a directory of runtime/src/gfx/ (nvn/<name> for the NVN back end's); its
sub-folders count with it (replay/trace with replay, output/picture with output). The floors,
one a folder, come from tools/check_layering.py, so the sheet shows what that check enforces.

Usage: gfx_includes.py [--sheet] [<runtime/src>]
  without --sheet: only the upward includes, one a line (nothing when there are none); those
  whose folder pair is still listed in check_layering.py's GFX_CYCLE_EDGES say so
  --sheet: the matrix of include counts (row includes column) and the upward ones below it
"""
import collections
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
import check_layering  # noqa: E402


def main() -> int:
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    sheet = "--sheet" in sys.argv[1:]
    src = pathlib.Path(args[0]) if args else pathlib.Path(__file__).resolve().parents[1] / "runtime/src"
    counts = collections.Counter()
    upward = []
    for rel, header in check_layering.includes(src):
        if not rel.startswith("gfx/") or not header.startswith("gfx/"):
            continue
        a, b = check_layering.gfx_room(rel), check_layering.gfx_room(header)
        if a is None or b is None or a == b:
            continue
        counts[(a, b)] += 1
        if check_layering.GFX_FLOORS[b] > check_layering.GFX_FLOORS[a]:
            known = " [in GFX_CYCLE_EDGES]" if (a, b) in check_layering.GFX_CYCLE_EDGES else ""
            upward.append(f"{rel} -> {header} ({a} floor {check_layering.GFX_FLOORS[a]} -> "
                          f"{b} floor {check_layering.GFX_FLOORS[b]}){known}")
    if sheet:
        rooms = sorted(check_layering.GFX_FLOORS, key=lambda r: (check_layering.GFX_FLOORS[r], r))
        width = max(len(r) for r in rooms)
        print(" " * (width + 4) + " ".join(f"{i:>3}" for i in range(len(rooms))))
        for i, a in enumerate(rooms):
            cells = []
            for b in rooms:
                n = counts[(a, b)]
                mark = "!" if n and check_layering.GFX_FLOORS[b] > check_layering.GFX_FLOORS[a] else " "
                cells.append(f"{n:>2}{mark}" if n else "  .")
            print(f"{i:>2} {a:<{width}} " + " ".join(cells) + f"   floor {check_layering.GFX_FLOORS[a]}")
        print(f"rows include columns; '!' marks a count that reaches a higher floor; {len(upward)} upward include(s)")
    for line in upward:
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
