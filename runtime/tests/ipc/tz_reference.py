#!/usr/bin/env python3
"""Reference calendar times from Python's zoneinfo for the time-zone rule test.

usage: tz_reference.py OUT.tsv COUNT ZONE...
Writes COUNT lines "zone time year month day hour minute second wday yday isdst offset abbr",
spread over the zones: times next to each transition, across 1900-2038, far in the past, and
far in the future where the rule record repeats itself by 400-year shifts."""
import random
import sys
from datetime import datetime, timedelta, timezone
from zoneinfo import ZoneInfo

FIRST = int(datetime(2, 1, 1, tzinfo=timezone.utc).timestamp())
LAST = int(datetime(9998, 12, 31, tzinfo=timezone.utc).timestamp())
Y1900, Y2038, Y2300 = -2208988800, 2**31, 10413792000


def transitions(zone):
    # Sample the zone's own offset changes by walking days across 1900-2040.
    tz = ZoneInfo(zone)
    out, t, prev = [], Y1900, None
    while t < Y2038 + 86400 * 366 * 2:
        off = datetime.fromtimestamp(t, tz).utcoffset()
        if prev is not None and off != prev:
            lo, hi = t - 86400 * 7, t
            while hi - lo > 1:
                mid = (lo + hi) // 2
                if datetime.fromtimestamp(mid, tz).utcoffset() == off:
                    hi = mid
                else:
                    lo = mid
            out.append(hi)
        prev = off
        t += 86400 * 7
    return out


def main(argv):
    path, count, zones = argv[1], int(argv[2]), argv[3:]
    rng = random.Random(20261221)
    lines = []
    per_zone = [count // len(zones) + (1 if i < count % len(zones) else 0) for i in range(len(zones))]
    for zone, n in zip(zones, per_zone):
        tz = ZoneInfo(zone)
        edges = transitions(zone)
        times = []
        for t in rng.sample(edges, min(len(edges), n // 8)):
            times += [t - 1, t]
        while len(times) < n:
            kind = rng.randrange(4)
            if kind == 0:
                times.append(rng.randrange(Y1900, Y2038))
            elif kind == 1:
                times.append(rng.randrange(Y2038, Y2300))
            elif kind == 2:
                times.append(rng.randrange(Y2300, LAST))  # beyond the unrolled years
            else:
                times.append(rng.randrange(FIRST, Y1900))
        for t in times[:n]:
            d = datetime.fromtimestamp(t, tz)
            lines.append("%s %d %d %d %d %d %d %d %d %d %d %d %s" % (
                zone, t, d.year, d.month, d.day, d.hour, d.minute, d.second,
                (d.weekday() + 1) % 7, d.timetuple().tm_yday - 1,
                1 if d.dst() else 0, int(d.utcoffset() / timedelta(seconds=1)), d.tzname()))
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
