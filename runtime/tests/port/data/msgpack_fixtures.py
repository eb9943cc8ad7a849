"""MessagePack fixtures for the graphics detail edits, written and read with python3-msgpack.

write DIR: settings.set, lodpresets.lod, ext.set, str32key.set, deep40.set, deep41.set
dump FILE: the decoded file as JSON (sorted keys), floats with 4 decimals
"""
import json
import sys

import msgpack


def pack(obj, **kw):
    return msgpack.packb(obj, use_bin_type=True, **kw)



def with_forced_widths(obj, **kw):
    # python3-msgpack picks the smallest encoding; the fixtures also need uint 8 and uint 16
    # forms of small numbers, spliced in where placeholder texts stand.
    data = pack(obj, **kw)
    for text, raw in SPLICES:
        data = data.replace(pack(text), raw)
    return data


SPLICES = [
    ("@U8_16@", b"\xcc\x10"),
    ("@U8_200@", b"\xcc\xc8"),
    ("@U16_200@", b"\xcd\x00\xc8"),
]


def write(folder):
    settings = {
        "SSR": {
            "Enabled": {"value": True},
            "RaySamplingCount": [{"value": 16}, {"value": "@U8_16@"}, {"value": 8}],
        },
        "AO": {"SSAO_Enabled": {"value": True}, "Radius": {"value": 0.5}},
        "Other": {"Enabled": {"value": True}},
    }
    open(folder + "/settings.set", "wb").write(with_forced_widths(settings, use_single_float=True))
    lod = {
        "presets": {
            "CharacterMob": {"Thresholds": [100, "@U16_200@", "@U8_200@"]},
            "MapField": {"Thresholds": [10.0, 0, 50]},
            "Props": {"Thresholds": [10.0]},
        }
    }
    open(folder + "/lodpresets.lod", "wb").write(with_forced_widths(lod, use_single_float=True))
    open(folder + "/ext.set", "wb").write(pack({"SSR": {"Enabled": {"value": msgpack.ExtType(1, b"ab")}}}))
    # A map key stored as str 32.
    open(folder + "/str32key.set", "wb").write(b"\x81\xdb\x00\x00\x00\x03SSR\xc3")
    for depth in (40, 41):
        value = 1
        for _ in range(depth):
            value = [value]
        open(folder + "/deep%d.set" % depth, "wb").write(pack(value))


def rounded(v):
    if isinstance(v, float):
        return round(v, 4)
    if isinstance(v, dict):
        return {k: rounded(x) for k, x in v.items()}
    if isinstance(v, list):
        return [rounded(x) for x in v]
    return v


if __name__ == "__main__":
    if sys.argv[1] == "write":
        write(sys.argv[2])
    else:
        print(json.dumps(rounded(msgpack.unpackb(open(sys.argv[2], "rb").read(), raw=False)), sort_keys=True))
