#!/usr/bin/env python3
"""Converts TZif files (RFC 8536, e.g. /usr/share/zoneinfo/Europe/Berlin) into the console's
0x4000-byte time-zone rule record, the way the IANA tz library loads a zone: the file's 64-bit
transitions, then the footer's POSIX TZ rule unrolled over 401 years so that the rule repeats
every 400 years, with the go-back / go-ahead flags that say so.

Explicit transitions at the end of the file that the footer rule reproduces (the "fat" form of
tzdata) are dropped first, as the "slim" form does, so the unrolled years fit the 1000 slots.

usage: tzif_to_rule.py ZONEINFO_DIR OUT_DIR ZONE...   (writes OUT_DIR/<zone with / as _>.rule)
"""
import re
import struct
import sys
from pathlib import Path

MAX_TIMES, MAX_TYPES, MAX_CHARS = 1000, 128, 512
RECORD_SIZE = 0x4000
REPEAT = 12622780800  # seconds in 400 Gregorian years
DAY = 86400


class Type:
    def __init__(self, utoff, isdst, abbr, isstd=0, isut=0):
        self.utoff, self.isdst, self.abbr, self.isstd, self.isut = utoff, isdst, abbr, isstd, isut

    def key(self):
        return (self.utoff, self.isdst, self.abbr, self.isstd, self.isut)


def read_tzif(data):
    if data[:4] != b"TZif":
        raise ValueError("not a TZif file")
    version = data[4]

    def header(at):
        return struct.unpack(">6l", data[at + 20:at + 44])

    isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt = header(0)
    pos = 44
    tsize = 4
    if version >= ord("2"):  # skip the 32-bit block, read the 64-bit one
        pos += timecnt * 4 + timecnt + typecnt * 6 + charcnt + leapcnt * 8 + isstdcnt + isutcnt
        isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt = header(pos)
        pos += 44
        tsize = 8
    if leapcnt:
        raise ValueError("leap-second zones are not supported")
    fmt = ">%d%s" % (timecnt, "q" if tsize == 8 else "l")
    ats = list(struct.unpack(fmt, data[pos:pos + timecnt * tsize]))
    pos += timecnt * tsize
    idx = list(data[pos:pos + timecnt])
    pos += timecnt
    raw_types = [struct.unpack(">lBB", data[pos + 6 * i:pos + 6 * i + 6]) for i in range(typecnt)]
    pos += typecnt * 6
    chars = data[pos:pos + charcnt]
    pos += charcnt
    isstd = list(data[pos:pos + isstdcnt]) + [0] * (typecnt - isstdcnt)
    pos += isstdcnt
    isut = list(data[pos:pos + isutcnt]) + [0] * (typecnt - isutcnt)
    pos += isutcnt
    footer = ""
    if tsize == 8 and data[pos:pos + 1] == b"\n":
        footer = data[pos + 1:data.index(b"\n", pos + 1)].decode()

    def abbr(at):
        return chars[at:chars.index(b"\0", at)].decode()

    types = [Type(u, d, abbr(a), isstd[i], isut[i]) for i, (u, d, a) in enumerate(raw_types)]
    return ats, [types[i] for i in idx], types, footer


# --- POSIX TZ strings -------------------------------------------------------------------------

def parse_offset(text):
    m = re.fullmatch(r"([+-]?)(\d+)(?::(\d+))?(?::(\d+))?", text)
    if not m:
        raise ValueError("bad offset " + text)
    seconds = int(m[2]) * 3600 + int(m[3] or 0) * 60 + int(m[4] or 0)
    return -seconds if m[1] == "-" else seconds


def parse_tz(tz):
    """(std name, std utoff, dst name, dst utoff, start rule, end rule) or None for no DST."""
    name = r"(<[^>]*>|[A-Za-z]+)"
    off = r"([+-]?\d+(?::\d+){0,2})"
    m = re.fullmatch(name + off + r"(?:" + name + off + r"?(?:,([^,]+),([^,]+))?)?", tz)
    if not m:
        raise ValueError("unsupported TZ string " + tz)
    std, stdoff = m[1].strip("<>"), -parse_offset(m[2])
    if not m[3]:
        return std, stdoff, None, None, None, None
    dst = m[3].strip("<>")
    dstoff = -parse_offset(m[4]) if m[4] else stdoff + 3600
    start, end = m[5] or "M3.2.0", m[6] or "M11.1.0"
    return std, stdoff, dst, dstoff, start, end


def is_leap(y):
    return y % 4 == 0 and (y % 100 != 0 or y % 400 == 0)


def days_from_civil(y, m, d):
    y -= m <= 2
    era = y // 400
    yoe = y - era * 400
    doy = (153 * (m + (-3 if m > 2 else 9)) + 2) // 5 + d - 1
    return era * 146097 + yoe * 365 + yoe // 4 - yoe // 100 + doy - 719468


def rule_local_seconds(rule, year):
    """Seconds from 1970-01-01 00:00 (local wall clock) of a rule date in a year."""
    date, _, time = rule.partition("/")
    secs = parse_offset(time) if time else 7200
    jan1 = days_from_civil(year, 1, 1)
    if date.startswith("J"):
        n = int(date[1:])
        day = jan1 + n - 1 + (1 if is_leap(year) and n >= 60 else 0)
    elif date.startswith("M"):
        mon, week, wday = (int(v) for v in date[1:].split("."))
        first = days_from_civil(year, mon, 1)
        day = first + (wday - (first + 4) % 7) % 7 + 7 * (week - 1)
        month_days = [31, 29 if is_leap(year) else 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31][mon - 1]
        while day >= first + month_days:
            day -= 7
    else:
        day = jan1 + int(date)
    return day * DAY + secs


def year_of(t):
    days = t // DAY
    z = days + 719468
    era = z // 146097
    doe = z - era * 146097
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)
    mp = (5 * doy + 2) // 153
    return yoe + era * 400 + (1 if mp >= 10 else 0)


def footer_transitions(parsed, year):
    std, stdoff, dst, dstoff, start, end = parsed
    s = rule_local_seconds(start, year) - stdoff  # the start is given in standard time
    e = rule_local_seconds(end, year) - dstoff    # the end in daylight time
    pairs = [(s, Type(dstoff, 1, dst)), (e, Type(stdoff, 0, std))]
    return sorted(pairs, key=lambda p: p[0])


# --- the rule record ---------------------------------------------------------------------------

def build_rule(ats, trans_types, file_types, footer):
    parsed = parse_tz(footer) if footer else None
    dst_rule = parsed is not None and parsed[2] is not None
    trans = list(zip(ats, trans_types))
    if dst_rule:
        # Drop the explicit tail that the footer reproduces.
        while trans:
            t, ty = trans[-1]
            generated = dict((at, gt.key()[:3]) for at, gt in footer_transitions(parsed, year_of(t)))
            if generated.get(t) != ty.key()[:3] or len(trans) == 1:
                break
            trans.pop()
        last = trans[-1][0] if trans else None
        first_year = year_of(last) if trans else 1970
        for year in range(first_year, first_year + 402):
            pairs = [p for p in footer_transitions(parsed, year) if last is None or p[0] > last]
            if len(trans) + len(pairs) > MAX_TIMES:
                break
            trans.extend(pairs)
    # Types in first-use order after the file's own ones, merged when equal.
    types = list(file_types)
    keys = {t.key(): i for i, t in reversed(list(enumerate(types)))}
    indexes = []
    for _, ty in trans:
        if ty.key() not in keys:
            keys[ty.key()] = len(types)
            types.append(ty)
        indexes.append(keys[ty.key()])
    if len(types) > MAX_TYPES:
        raise ValueError("too many types")
    chars = b""
    abbr_at = {}
    for ty in types:
        if ty.abbr not in abbr_at:
            abbr_at[ty.abbr] = len(chars)
            chars += ty.abbr.encode() + b"\0"
    if len(chars) > MAX_CHARS:
        raise ValueError("too many abbreviation characters")

    def equivalent(a, b):
        return types[a].key() == types[b].key()

    times = [t for t, _ in trans]
    go_back = go_ahead = False
    if len(times) > 1:
        go_back = any(times[i] == times[0] + REPEAT and equivalent(indexes[i], indexes[0])
                      for i in range(1, len(times)))
        go_ahead = any(times[i] == times[-1] - REPEAT and equivalent(indexes[i], indexes[-1])
                       for i in range(len(times) - 1))
    default = next((i for i, t in enumerate(types) if not t.isdst), 0)

    record = bytearray(RECORD_SIZE)
    struct.pack_into("<3iBB", record, 0, len(times), len(types), len(chars), go_back, go_ahead)
    struct.pack_into("<%dq" % len(times), record, 16, *times)
    record[8016:8016 + len(indexes)] = bytes(indexes)
    for i, ty in enumerate(types):
        struct.pack_into("<iB3xiBB", record, 9016 + 16 * i, ty.utoff, ty.isdst, abbr_at[ty.abbr],
                         ty.isstd, ty.isut)
    record[11064:11064 + len(chars)] = chars
    struct.pack_into("<i", record, 11576, default)
    return bytes(record), go_ahead


def main(argv):
    if len(argv) < 4:
        sys.stderr.write(__doc__)
        return 2
    src, out = Path(argv[1]), Path(argv[2])
    out.mkdir(parents=True, exist_ok=True)
    for zone in argv[3:]:
        record, _ = build_rule(*read_tzif((src / zone).read_bytes()))
        (out / (zone.replace("/", "_") + ".rule")).write_bytes(record)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
