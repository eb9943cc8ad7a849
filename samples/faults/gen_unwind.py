#!/usr/bin/env python3
"""Writes the fault title's unwind header from its linked AArch64 modules.

For each module: the unwind rows of every FDE in .eh_frame (the call-frame program run to a
table of rows, one per location where the rule changes), laid out as the guest ABI's
LiftedUnwindEntry/Row/Save records; and, for the modules named with --names, a guest address
macro for every symbol and a host name macro "f_<guest hex>" for every function.

usage: gen_unwind.py OUT NAME=ELF=BASE... [--names NAME...]
"""
import struct
import sys

SP = 31


class Elf:
    def __init__(self, path):
        with open(path, "rb") as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b"\x7fELF" or d[4] != 2 or d[5] != 1:
            raise SystemExit(f"{path}: not a little-endian ELF64 file")
        shoff, = struct.unpack_from("<Q", d, 0x28)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", d, 0x3A)
        self.sections = []
        for i in range(shnum):
            name, typ, flags, addr, off, size, link, info, align, entsize = struct.unpack_from(
                "<IIQQQQIIQQ", d, shoff + i * shentsize)
            self.sections.append(dict(name=name, type=typ, addr=addr, off=off, size=size, link=link, entsize=entsize))
        strtab = self.sections[shstrndx]
        for s in self.sections:
            s["name"] = self.cstr(strtab["off"] + s["name"])

    def cstr(self, at):
        return self.data[at:self.data.index(b"\0", at)].decode()

    def section(self, name):
        return next((s for s in self.sections if s["name"] == name), None)

    def symbols(self):
        """(name, value, is_function) of the defined symbols of .symtab (else .dynsym)."""
        tab = self.section(".symtab") or self.section(".dynsym")
        if not tab:
            return []
        names = self.sections[tab["link"]]
        out = []
        for at in range(tab["off"], tab["off"] + tab["size"], 24):
            name, info, other, shndx, value, size = struct.unpack_from("<IBBHQQ", self.data, at)
            if shndx == 0 or shndx >= 0xFF00 or name == 0:
                continue
            typ = info & 0xF
            if typ not in (0, 2):  # NOTYPE labels and functions
                continue
            if self.sections[shndx]["name"] != ".text":
                continue
            sym = self.cstr(names["off"] + name)
            if not sym.isidentifier():  # mapping symbols such as "$x.0"
                continue
            out.append((sym, value, typ == 2))
        return out


def uleb(d, at):
    value = shift = 0
    while True:
        b = d[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, at


def sleb(d, at):
    value = shift = 0
    while True:
        b = d[at]
        at += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            if b & 0x40:
                value -= 1 << shift
            return value, at


def read_pointer(d, at, encoding, section_addr, section_off):
    """A DW_EH_PE-encoded pointer at file offset `at` -> (value, next offset)."""
    fmt = encoding & 0x0F
    if fmt == 0x0B:
        value, = struct.unpack_from("<i", d, at)
        size = 4
    elif fmt == 0x03:
        value, = struct.unpack_from("<I", d, at)
        size = 4
    elif fmt in (0x00, 0x04, 0x0C):
        value, = struct.unpack_from("<q" if fmt == 0x0C else "<Q", d, at)
        size = 8
    else:
        raise SystemExit(f"pointer encoding 0x{encoding:x} not handled")
    if encoding & 0x70 == 0x10:  # pc-relative
        value += section_addr + (at - section_off)
    elif encoding & 0x70:
        raise SystemExit(f"pointer application 0x{encoding:x} not handled")
    return value & 0xFFFFFFFFFFFFFFFF, at + size


def run_program(d, at, end, state, code_align, data_align, start, rows, initial):
    """Runs call-frame instructions; appends (address, cfa_reg, cfa_off, {reg: off}) rows."""
    loc = start
    stack = []

    def emit():
        row = (loc, state["reg"], state["off"], dict(state["saves"]))
        if rows and rows[-1][0] == loc:
            rows[-1] = row
        else:
            rows.append(row)

    while at < end:
        op = d[at]
        at += 1
        high, low = op & 0xC0, op & 0x3F
        if high == 0x40:  # advance_loc
            loc += low * code_align
            emit()
        elif high == 0x80:  # offset
            n, at = uleb(d, at)
            state["saves"][low] = n * data_align
            emit()
        elif high == 0xC0:  # restore
            if low in initial["saves"]:
                state["saves"][low] = initial["saves"][low]
            else:
                state["saves"].pop(low, None)
            emit()
        elif op == 0x00:  # nop
            pass
        elif op in (0x02, 0x03, 0x04):  # advance_loc1/2/4
            size = {0x02: 1, 0x03: 2, 0x04: 4}[op]
            delta = int.from_bytes(d[at:at + size], "little")
            at += size
            loc += delta * code_align
            emit()
        elif op == 0x0C:  # def_cfa
            state["reg"], at = uleb(d, at)
            state["off"], at = uleb(d, at)
            emit()
        elif op == 0x0D:  # def_cfa_register
            state["reg"], at = uleb(d, at)
            emit()
        elif op == 0x0E:  # def_cfa_offset
            state["off"], at = uleb(d, at)
            emit()
        elif op == 0x05:  # offset_extended
            r, at = uleb(d, at)
            n, at = uleb(d, at)
            state["saves"][r] = n * data_align
            emit()
        elif op == 0x11:  # offset_extended_sf
            r, at = uleb(d, at)
            n, at = sleb(d, at)
            state["saves"][r] = n * data_align
            emit()
        elif op == 0x06:  # restore_extended
            r, at = uleb(d, at)
            state["saves"].pop(r, None)
            emit()
        elif op == 0x07:  # undefined
            r, at = uleb(d, at)
            state["saves"].pop(r, None)
            emit()
        elif op == 0x0A:  # remember_state
            stack.append((state["reg"], state["off"], dict(state["saves"])))
        elif op == 0x0B:  # restore_state
            state["reg"], state["off"], state["saves"] = stack.pop()
            emit()
        else:
            raise SystemExit(f"call-frame instruction 0x{op:02x} not handled")


def unwind_rows(elf):
    """[(start, end, rows)] sorted by start, rows as run_program makes them."""
    sec = elf.section(".eh_frame")
    if not sec:
        return []
    d, base, addr = elf.data, sec["off"], sec["addr"]
    cies = {}
    fdes = []
    at = base
    while at < base + sec["size"]:
        length, = struct.unpack_from("<I", d, at)
        if length == 0:
            break
        if length == 0xFFFFFFFF:
            raise SystemExit("64-bit call-frame entries not handled")
        body, end = at + 4, at + 4 + length
        cie_id, = struct.unpack_from("<I", d, body)
        if cie_id == 0:
            p = body + 5
            aug = d[p:d.index(b"\0", p)].decode()
            p += len(aug) + 1
            code_align, p = uleb(d, p)
            data_align, p = sleb(d, p)
            p += 1  # return address register (version 1: one byte)
            enc = 0
            if aug.startswith("z"):
                aug_len, p = uleb(d, p)
                q = p
                for c in aug[1:]:
                    if c == "R":
                        enc = d[q]
                        q += 1
                    elif c == "P":
                        penc = d[q]
                        _, q = read_pointer(d, q + 1, penc, addr, base)
                    elif c == "L":
                        q += 1
                p += aug_len
            cies[at] = dict(code=code_align, data=data_align, enc=enc, program=(p, end))
        else:
            cie = cies[body - cie_id]
            p = body + 4
            start, p = read_pointer(d, p, cie["enc"], addr, base)
            span, p = read_pointer(d, p, cie["enc"] & 0x0F, addr, base)
            aug_len, p = uleb(d, p)
            p += aug_len
            state = dict(reg=SP, off=0, saves={})
            initial_rows = []
            run_program(d, *cie["program"], state, cie["code"], cie["data"], start, initial_rows, {"saves": {}})
            initial = dict(saves=dict(state["saves"]))
            rows = [(start, state["reg"], state["off"], dict(state["saves"]))]
            run_program(d, p, end, state, cie["code"], cie["data"], start, rows, initial)
            fdes.append((start, start + span, rows))
        at = end
    return sorted(fdes)


def main(argv):
    out, names_for = argv[1], set()
    modules = []
    args = argv[2:]
    if "--names" in args:
        i = args.index("--names")
        names_for = set(args[i + 1:])
        args = args[:i]
    for spec in args:
        name, path, base = spec.split("=")
        modules.append((name, Elf(path), int(base, 16)))
    text = ["// Generated from the fault title's AArch64 modules: do not edit.", "#pragma once",
            "#include <velorecomp/ctx>", "", "namespace faults_unwind {", ""]
    macros = []
    for name, elf, base in modules:
        fdes = unwind_rows(elf)
        saves, rows, entries = [], [], []
        for start, end, fde_rows in fdes:
            first_row = len(rows)
            for loc, reg, off, regs in fde_rows:
                first_save = len(saves)
                for r in sorted(regs):
                    saves.append(f"    {{{r}, {{}}, {regs[r]}}},")
                rows.append(f"    {{0x{base + loc:x}ull, {reg}, {len(regs)}, {{}}, {off}, {first_save}, 0}},")
            entries.append(f"    {{0x{base + start:x}ull, 0x{base + end:x}ull, {first_row}, {len(fde_rows)}, k_{name}_rows, k_{name}_saves}},")
        if not saves:
            saves.append("    {0, {}, 0}, // none: no empty arrays in C++")
        if not rows:
            rows.append("    {0, 0, 0, {}, 0, 0, 0}, // none")
        text += [f"inline constexpr LiftedUnwindSave k_{name}_saves[] = {{", *saves, "};",
                 f"inline constexpr LiftedUnwindRow k_{name}_rows[] = {{", *rows, "};"]
        if entries:
            text += [f"inline constexpr LiftedUnwindEntry k_{name}_entries[] = {{", *entries, "};",
                     f"inline constexpr LiftedUnwind k_{name}_unwind = {{k_{name}_entries, {len(entries)}, 0}};", ""]
        else:
            text += [f"inline constexpr LiftedUnwind k_{name}_unwind = {{nullptr, 0, 0}};", ""]
        if name in names_for:
            for sym, value, is_function in sorted(elf.symbols(), key=lambda s: s[1]):
                macros.append(f"#define FAULTS_GUEST_{sym} 0x{base + value:x}ull")
                if is_function:
                    macros.append(f"#define FAULTS_HOST_{sym} f_{base + value:x}")
    text += ["} // namespace faults_unwind", "", *macros, ""]
    with open(out + ".tmp", "w") as f:
        f.write("\n".join(text))
    import os
    os.replace(out + ".tmp", out)


if __name__ == "__main__":
    main(sys.argv)
