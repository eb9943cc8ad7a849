// nso_pack: packs an AArch64 ELF shared object into an NSO module file.
//
//   nso_pack [--uncompressed] input.elf output.nso
//
// The ELF must be linked with --no-rosegment so its first PT_LOAD (read, execute) starts at
// address 0 and holds the ELF header; that segment becomes text, the writable PT_LOADs become
// data (the gap between them zero-filled) and bss. The ELF header's unused identification
// padding carries the MOD0 header: the word at offset 4 points at offset 8, where "MOD0" and
// the dynamic section's offset stand. Segments are LZ4-compressed unless --uncompressed.
#include <lz4.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// A read that would run past the end yields zero instead of failing. memcpy lets the offset be
// unaligned, and values are taken in the host's byte order.
template <typename T> T get(const std::vector<uint8_t>& b, size_t off) {
    T v{};
    if (off + sizeof v <= b.size()) std::memcpy(&v, b.data() + off, sizeof v);
    return v;
}
// Neither checks bounds nor grows the vector, unlike get: the offset and the value's size must
// already fit inside it.
template <typename T> void put(std::vector<uint8_t>& b, size_t off, T v) {
    std::memcpy(b.data() + off, &v, sizeof v);
}

int fail(const char* what) {
    std::fprintf(stderr, "nso_pack: %s\n", what);
    return 1;
}

// The fields kept from a PT_LOAD header. The file supplies filesz bytes; the rest up to memsz is
// zero at run time. Bit 2 of flags means writable.
struct Load {
    uint32_t flags;
    uint64_t offset, vaddr, filesz, memsz;
};

} // namespace

int main(int argc, char** argv) {
    bool compress = true;
    int arg = 1;
    if (arg < argc && std::strcmp(argv[arg], "--uncompressed") == 0) {
        compress = false;
        ++arg;
    }
    if (argc - arg != 2) return fail("usage: nso_pack [--uncompressed] input.elf output.nso");
    std::ifstream in(argv[arg], std::ios::binary);
    // An input that cannot be opened gives an empty vector, which the size check below rejects.
    std::vector<uint8_t> elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // 64 bytes is the ELF64 header's size, and class byte 2 means 64-bit. The literal is split
    // because the E would otherwise be read as another hex digit of the escape.
    if (elf.size() < 64 ||
        std::memcmp(elf.data(),
                    "\x7F"
                    "ELF",
                    4) != 0 ||
        elf[4] != 2)
        return fail("input is not an ELF64 file");
    uint64_t phoff = get<uint64_t>(elf, 32);
    uint16_t phnum = get<uint16_t>(elf, 56);
    // Each ELF64 program header takes 56 bytes; with the whole table inside the file, the loop
    // below reads real fields, not get's zero fallback.
    if (phoff + 56ull * phnum > elf.size()) return fail("program headers outside the file");
    std::vector<Load> loads;
    uint64_t dynamic = 0;
    for (uint16_t i = 0; i < phnum; ++i) {
        size_t p = phoff + 56ull * i;
        uint32_t type = get<uint32_t>(elf, p);
        if (type == 1)
            loads.push_back({get<uint32_t>(elf, p + 4), get<uint64_t>(elf, p + 8), get<uint64_t>(elf, p + 16),
                             get<uint64_t>(elf, p + 32), get<uint64_t>(elf, p + 40)});
        else if (type == 2)
            dynamic = get<uint64_t>(elf, p + 16);
    }
    if (loads.empty() || loads[0].vaddr != 0 || loads[0].offset != 0 || (loads[0].flags & 2))
        return fail("the first PT_LOAD must be read-execute at address 0 (link with --no-rosegment)");
    for (size_t i = 1; i < loads.size(); ++i)
        if (!(loads[i].flags & 2)) return fail("only one non-writable PT_LOAD is supported");
    if (!dynamic) return fail("no PT_DYNAMIC");

    // Memory image of each part.
    auto image_of = [&](uint64_t from, uint64_t to, size_t first, size_t last) {
        // Starting from zeros leaves the gaps between segments zero-filled.
        std::vector<uint8_t> out(to - from, 0);
        for (size_t i = first; i < last; ++i) {
            const Load& l = loads[i];
            if (l.offset + l.filesz > elf.size()) return std::vector<uint8_t>();
            std::memcpy(out.data() + (l.vaddr - from), elf.data() + l.offset, l.filesz);
        }
        return out;
    };
    std::vector<uint8_t> text = image_of(0, loads[0].filesz, 0, 1);
    // Pads text to whole pages: 0x1234 bytes become 0x2000.
    text.resize((text.size() + 0xFFF) & ~size_t(0xFFF), 0);
    // Rounds down to a page, so a segment at 0x5F10 starts data at 0x5000 with 0xF10 zero bytes
    // before it. This relies on the loads being in ascending address order. With no writable
    // segment, data is empty and sits right after text.
    uint64_t data_start = loads.size() > 1 ? loads[1].vaddr & ~0xFFFull : text.size();
    if (data_start < text.size()) return fail("writable segment overlaps text");
    uint64_t data_file_end = data_start, data_mem_end = data_start;
    for (size_t i = 1; i < loads.size(); ++i) {
        data_file_end = std::max(data_file_end, loads[i].vaddr + loads[i].filesz);
        data_mem_end = std::max(data_mem_end, loads[i].vaddr + loads[i].memsz);
    }
    std::vector<uint8_t> data = image_of(data_start, data_file_end, 1, loads.size());
    // Bss runs from the last file-backed byte to the page-rounded memory end: 0x6120 and 0x6800
    // give 0x7000 - 0x6120 = 0xEE0.
    uint64_t bss = ((data_mem_end + 0xFFF) & ~0xFFFull) - data_file_end;

    // MOD0 in the header's padding.
    put<uint32_t>(text, 4, 8);
    std::memcpy(text.data() + 8, "MOD0", 4);
    // Relative to MOD0 at offset 8, not to the image start: a dynamic section at 0x5F10 is stored
    // as 0x5F08.
    put<int32_t>(text, 12, static_cast<int32_t>(dynamic - 8));

    // In order: text, an empty read-only segment placed at text's padded end, and data.
    struct Seg {
        const std::vector<uint8_t>* bytes;
        uint64_t mem;
        std::vector<uint8_t> stored;
    } segs[3] = {{&text, 0, {}}, {nullptr, text.size(), {}}, {&data, data_start, {}}};
    std::vector<uint8_t> nso(0x100, 0);
    std::memcpy(nso.data(), "NSO0", 4);
    // 7 sets one compression bit for each of the three segments.
    uint32_t flags = compress ? 7 : 0;
    put<uint32_t>(nso, 0x0C, flags);
    for (int i = 0; i < 3; ++i) {
        Seg& s = segs[i];
        std::vector<uint8_t> empty;
        const std::vector<uint8_t>& raw = s.bytes ? *s.bytes : empty;
        if (compress) {
            s.stored.resize(LZ4_compressBound(static_cast<int>(raw.size())) + 16);
            int n = LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
                                         reinterpret_cast<char*>(s.stored.data()),
                                         static_cast<int>(raw.size()), static_cast<int>(s.stored.size()));
            if (n <= 0 && !raw.empty()) return fail("LZ4 compression failed");
            // LZ4 emits a byte even for empty input, so an empty segment is cut to zero stored
            // bytes.
            s.stored.resize(raw.empty() ? 0 : n);
        } else {
            s.stored = raw;
        }
        // Must precede the insert below: the current size is where this segment's bytes will land,
        // 0x100 for the first.
        put<uint32_t>(nso, 0x10 + 0x10 * i, static_cast<uint32_t>(nso.size()));
        put<uint32_t>(nso, 0x14 + 0x10 * i, static_cast<uint32_t>(s.mem));
        put<uint32_t>(nso, 0x18 + 0x10 * i, static_cast<uint32_t>(raw.size()));
        put<uint32_t>(nso, 0x60 + 4 * i, static_cast<uint32_t>(s.stored.size()));
        nso.insert(nso.end(), s.stored.begin(), s.stored.end());
    }
    put<uint32_t>(nso, 0x3C, static_cast<uint32_t>(bss));
    std::ofstream out(argv[arg + 1], std::ios::binary);
    out.write(reinterpret_cast<const char*>(nso.data()), static_cast<std::streamsize>(nso.size()));
    return out ? 0 : fail("cannot write the output");
}
