"""Checks the demo's first picture: the two screenshots decoded with zlib and struct (quadrant
centres exactly red, green, blue and the grey of the frame number) and the frame CSV read with
csv (the header, one row per game present, at least the picture's frames, times rising). Prints
"ok" or the first fault. FRAMES is the picture part's count of presents; TOLERANCE (default 0)
the 8-bit steps a channel may differ by."""
import csv
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "support"))
from png_pixels import decode  # noqa: E402


def main(run_dir, frames, tolerance=0):
    for frame in (30, 60):
        w, h, px = decode(os.path.join(run_dir, "shots", "%06d.png" % frame))
        if (w, h) != (1280, 720):
            return "shot %d is %dx%d" % (frame, w, h)
        at = lambda x, y: tuple(px[(y * w + x) * 4:(y * w + x) * 4 + 4])
        want = {(320, 180): (255, 0, 0, 255), (960, 180): (0, 255, 0, 255), (320, 540): (0, 0, 255, 255),
                (960, 540): (frame, frame, frame, 255)}
        for (x, y), colour in want.items():
            if any(abs(a - b) > tolerance for a, b in zip(at(x, y), colour)):
                return "shot %d at %d,%d is %s, not %s" % (frame, x, y, at(x, y), colour)
    with open(os.path.join(run_dir, "demo_frames.csv"), newline="") as f:
        reader = csv.reader(f)
        header = next(reader)
        rows = list(reader)
    if header != ["frame", "time_ms", "width", "height"]:
        return "CSV header %s" % header
    # One row per game present: the picture's frames, then those of the parts after it.
    if len(rows) < frames or [int(r[0]) for r in rows] != list(range(1, len(rows) + 1)):
        return "CSV has %d rows, not one per present" % len(rows)
    times = [float(r[1]) for r in rows]
    if any(b < a for a, b in zip(times, times[1:])):
        return "CSV times go backwards"
    return "ok"


if __name__ == "__main__":
    print(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) if len(sys.argv) > 3 else 0))
