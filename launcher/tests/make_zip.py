#!/usr/bin/env python3
"""Hand-made ZIP archives for the unpacker's tests: hostile names, many
entries, sizes that lie. Usage: make_zip.py OUT CASE [ARG]"""
import struct
import sys
import zipfile

out, case = sys.argv[1], sys.argv[2]
arg = sys.argv[3] if len(sys.argv) > 3 else ""


def named(*names, data=b"x"):
    with zipfile.ZipFile(out, "w") as z:
        for n in names:
            z.writestr(zipfile.ZipInfo(n), data)


if case == "name":
    named("ok.txt", arg)
elif case == "duplicate":
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("a/dup.txt", b"first")
        z.writestr("a/dup.txt", b"second")
elif case == "case":
    named("Data/File.txt", "data/file.TXT")
elif case == "count":
    with zipfile.ZipFile(out, "w") as z:
        for i in range(int(arg)):
            z.writestr(zipfile.ZipInfo("f/%d" % i), b"")
elif case == "bomb":
    with zipfile.ZipFile(out, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr("big.bin", b"\0" * int(arg))
elif case == "lying":
    # Stored entry whose central directory declares 3 bytes but holds 2000.
    with zipfile.ZipFile(out, "w") as z:
        z.writestr("lies.bin", b"L" * 2000)
    blob = bytearray(open(out, "rb").read())
    cd = blob.rfind(b"PK\x01\x02")
    struct.pack_into("<I", blob, cd + 24, 3)
    open(out, "wb").write(blob)
elif case == "sizes":
    # Files of the given sizes, stored, named s0, s1...
    with zipfile.ZipFile(out, "w") as z:
        for i, n in enumerate(arg.split(",")):
            z.writestr("s%d" % i, b"z" * int(n))
elif case == "legacy":
    # The name in code page 437, without the UTF-8 flag, as old Windows tools wrote it.
    class Legacy(zipfile.ZipInfo):
        def _encodeFilenameFlags(self):
            return self.filename.encode("cp437"), self.flag_bits

    with zipfile.ZipFile(out, "w") as z:
        z.writestr(Legacy(arg), b"x")
elif case == "unicode_path":
    # A placeholder name, and the real one in an Info-ZIP Unicode Path field.
    import zlib

    stored = "".join(c if ord(c) < 128 else "_" for c in arg)
    info = zipfile.ZipInfo(stored)
    real = arg.encode("utf-8")
    info.extra = struct.pack("<HHBI", 0x7075, 5 + len(real), 1, zlib.crc32(stored.encode())) + real
    with zipfile.ZipFile(out, "w") as z:
        z.writestr(info, b"x")
else:
    sys.exit("unknown case " + case)
