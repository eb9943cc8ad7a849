"""Throughput of dwix against python-zstandard and against libzstd called from C, on the
same data at the same level. Results are reported as ratios of times (dwix / other), so
1.00 means as fast and the goal is at most 1.05. Times are the best of several samples of
the calling thread's CPU time. Never part of a pass/fail run.

Run: PYTHONPATH=<build>/python/dwix /usr/bin/python3 python/dwix/bench/bench_dwix.py [--file F] [--quick]
The C reference (dwix_bench_ref) is looked up beside the module, or named by DWIX_BENCH_REF.
"""
import argparse
import gc
import json
import os
import subprocess
import sys
import tempfile
import time

import dwix

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import support  # noqa: E402  (the tests' reproducible corpus)

try:
    import zstandard
except ImportError:  # Debian package python3-zstandard; its columns show dashes without it
    zstandard = None


def best_time(fn, arg, repeats, calls):
    """Best per-call time over repeats samples of calls calls each; results are dropped
    between calls so every call allocates its output afresh, as real callers do."""
    best = float("inf")
    fn(arg)
    for _ in range(repeats):
        t0 = clock()
        for _ in range(calls):
            out = fn(arg)
            del out
        best = min(best, (clock() - t0) / calls)
    return best


def clock():
    # The thread's CPU time, here and in the C reference: on a shared machine it leaves
    # out the time other processes hold our core, which wall time would charge to us.
    return time.thread_time_ns() * 1e-9


def c_reference(ref, data, level, repeats, calls):
    with tempfile.NamedTemporaryFile(prefix="dwix-bench-") as f:
        f.write(data)
        f.flush()
        out = subprocess.run([ref, f.name, str(level), str(repeats), str(calls)], capture_output=True,
                             text=True, check=True).stdout
    return json.loads(out)


def find_reference():
    ref = os.environ.get("DWIX_BENCH_REF") or os.path.join(os.path.dirname(dwix.__file__), "dwix_bench_ref")
    return ref if os.access(ref, os.X_OK) else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--file", help="benchmark this file instead of the built-in corpora")
    ap.add_argument("--quick", action="store_true", help="fewer repeats")
    args = ap.parse_args()
    q = args.quick
    rounds = 2 if q else 4

    if args.file:
        with open(args.file, "rb") as f:
            blob = f.read()
        cases = [(os.path.basename(args.file)[:14], blob, lvl, 1 if lvl >= 19 else 5, 1) for lvl in (1, 3, 19)]
    else:
        big = support.corpus(16 << 20, seed=21)
        one = support.corpus(1 << 20, seed=24)
        mid = support.corpus(256 << 10, seed=22)
        small = support.corpus(64 << 10, seed=23)
        cases = [
            # name, data, level, samples per round, calls per sample
            ("corpus 16 MiB", big, 1, 3 if q else 5, 1),
            ("corpus 16 MiB", big, 3, 3 if q else 5, 1),
            ("corpus 1 MiB", one, 3, 3 if q else 8, 2),
            ("corpus 256 KiB", mid, 19, 2 if q else 4, 1),
            ("corpus 256 KiB", mid, 3, 5 if q else 10, 5),
            ("corpus 64 KiB", small, 3, 5 if q else 10, 20),
        ]

    ref = find_reference()
    print("dwix: %s" % dwix.__file__)
    print("python-zstandard: %s" % getattr(zstandard, "__version__", "missing"))
    print("C reference: %s" % (ref or "missing (build the dwix_bench_ref target)"))
    # Columns: (label, key). "C" is the same one-shot calls dwix makes; "C kept ctx" reuses
    # contexts across calls, as python-zstandard's compressor objects do.
    columns = [("dwix", "dwix"), ("zstandard", "zstd"), ("C", "c"), ("C kept ctx", "cctx")]
    rows = []
    gc.disable()
    for name, data, level, repeats, calls in cases:
        frame = dwix.compress(data, level)
        assert dwix.decompress(frame) == data
        if zstandard is not None:
            cctx = zstandard.ZstdCompressor(level=level)
            dctx = zstandard.ZstdDecompressor()
            assert dctx.decompress(cctx.compress(data)) == data
        t = {}

        def keep(key, comp, decomp):
            old = t.get(key, (float("inf"), float("inf")))
            t[key] = (min(old[0], comp), min(old[1], decomp))

        # The contenders take turns sample by sample (dwix, python-zstandard, dwix, ...), so
        # a burst of load elsewhere on the machine lands on both alike, and who goes first
        # changes every round (whoever follows a compression finds the caches it left); each
        # keeps its best.
        contenders = [("dwix", lambda b: dwix.compress(b, level), dwix.decompress)]
        if zstandard is not None:
            contenders.append(("zstd", cctx.compress, dctx.decompress))
        for n in range(rounds * repeats):
            turn = contenders if n % 2 == 0 else contenders[::-1]
            for key, comp, _ in turn:
                keep(key, best_time(comp, data, 1, calls), float("inf"))
            for key, _, decomp in turn[::-1]:
                keep(key, float("inf"), best_time(decomp, frame, 1, calls))
        for _ in range(rounds):
            if ref:
                r = c_reference(ref, data, level, repeats, calls)
                assert r["compressed"] == len(frame), "C and dwix wrote different frames"
                keep("c", r["compress_s"], r["decompress_s"])
                keep("cctx", r["compress_ctx_s"], r["decompress_ctx_s"])
        rows.append((name, level, len(data), len(data) / len(frame), t))
        print("  measured %s at level %d" % (name, level), file=sys.stderr, flush=True)
    gc.enable()

    print()
    print("Throughput in MB/s (compress / decompress)")
    print("%-14s %5s %6s" % ("data", "level", "ratio") + "".join(" | %-15s" % c for c, _ in columns))
    for name, level, size, cratio, t in rows:
        mb = size / 1e6
        cells = "".join(" | %6.0f / %6.0f" % (mb / t[k][0], mb / t[k][1]) if k in t else " | %-15s" % "-"
                        for _, k in columns)
        print("%-14s %5d %6.2f" % (name, level, cratio) + cells)

    print()
    print("Time of dwix / time of the other (compress / decompress); goal <= 1.05")
    print("%-14s %5s" % ("data", "level") + "".join(" | %-15s" % c for c, _ in columns[1:]))
    worst = {}
    for name, level, size, cratio, t in rows:
        cells = ""
        for _, k in columns[1:]:
            if k in t:
                rc, rd = t["dwix"][0] / t[k][0], t["dwix"][1] / t[k][1]
                worst[k] = max(worst.get(k, 0.0), rc, rd)
                cells += " | %6.3f / %6.3f" % (rc, rd)
            else:
                cells += " | %-15s" % "-"
        print("%-14s %5d" % (name, level) + cells)
    print("worst: " + ", ".join("%s %.3f" % (c, worst[k]) for c, k in columns[1:] if k in worst))


if __name__ == "__main__":
    main()
