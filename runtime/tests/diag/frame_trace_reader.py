"""Reads a frame-trace file top to bottom the way a consumer does: every zone and thread must be
named before an event uses it. Prints a JSON summary (events per zone name, threads per slot),
or the value of an expression over it (d) given as the second argument."""
import collections
import json
import sys

zones, threads = {}, {}
per_zone = collections.Counter()
durations = collections.defaultdict(list)
values = collections.defaultdict(list)
errors = []
with open(sys.argv[1], encoding="utf-8") as f:
    for number, line in enumerate(f, 1):
        line = line.rstrip("\n")
        if line.startswith("# zone "):
            _, _, zid, name = line.split(" ", 3)
            zones[int(zid)] = name
        elif line.startswith("# thread "):
            _, _, slot, tid, name = line.split(" ", 4)
            threads[int(slot)] = [int(tid), name]
        else:
            start, duration, slot, zid, value = (int(x) for x in line.split(" "))
            if zid not in zones:
                errors.append("line %d: zone %d before its name" % (number, zid))
            if slot not in threads:
                errors.append("line %d: thread %d before its name" % (number, slot))
            name = zones.get(zid, "?")
            per_zone[name] += 1
            durations[name].append(duration)
            values[name].append(value)
d = {"errors": errors, "zones": per_zone, "durations": durations, "values": values, "threads": threads}
if len(sys.argv) > 2:
    print(eval(sys.argv[2], {"d": d}))  # the test's question about the summary
else:
    json.dump(d, sys.stdout, sort_keys=True)
