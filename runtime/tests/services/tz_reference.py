#!/usr/bin/env python3
"""Reference local times from Python's zoneinfo for the time-zone loader test.

usage: tz_reference.py OUT COUNT SEED ZONE...
Writes COUNT lines "zone time year month day hour minute second wday yday isdst offset abbr"
for times drawn uniformly from [-2**31, 2**34], spread over the zones."""
import random
import sys
from datetime import datetime, timedelta
from zoneinfo import ZoneInfo


def main(argv):
    path, count, seed, zones = argv[1], int(argv[2]), int(argv[3]), argv[4:]
    rng = random.Random(seed)
    tzs = [ZoneInfo(z) for z in zones]
    with open(path, "w") as f:
        for i in range(count):
            zone, tz = zones[i % len(zones)], tzs[i % len(zones)]
            t = rng.randint(-2**31, 2**34)
            d = datetime.fromtimestamp(t, tz)
            f.write("%s %d %d %d %d %d %d %d %d %d %d %d %s\n" % (
                zone, t, d.year, d.month, d.day, d.hour, d.minute, d.second, (d.weekday() + 1) % 7,
                d.timetuple().tm_yday - 1, 1 if d.dst() else 0, d.utcoffset() // timedelta(seconds=1),
                d.tzname()))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
