// ELF64 images: header and program-header checks, placement, the dynamic section and the
// symbol tables. Every size, offset and count comes from the file and is checked before use.
#include "core/log.h"
#include "guest/module_loader_internal.h"

namespace zelk {
namespace {

using loader::get_le;
using loader::inside;
using loader::mapped;
using loader::read_le;

constexpr uint32_t PT_LOAD = 1, PT_DYNAMIC = 2, PT_TLS = 7, PT_GNU_RELRO = 0x6474E552;
constexpr uint64_t kMaxVaddr = 0x10000000000ull;

// The physical address at +24 of a file entry is left out, which is why read_phdr jumps from +16
// to +32.
struct Phdr {
    uint32_t type, flags;
    uint64_t offset, vaddr, filesz, memsz, align;
};

Phdr read_phdr(const uint8_t* p) {
    return {get_le<uint32_t>(p),      get_le<uint32_t>(p + 4),  get_le<uint64_t>(p + 8),
            get_le<uint64_t>(p + 16), get_le<uint64_t>(p + 32), get_le<uint64_t>(p + 40),
            get_le<uint64_t>(p + 48)};
}

struct Shdr {
    uint32_t type, link;
    uint64_t offset, size, entsize;
};

// The file's section header table when it is usable: e_shoff and e_shnum set, 64-byte entries,
// the whole table inside the file.
bool section_table(const uint8_t* file, size_t size, uint64_t* shoff, uint16_t* shnum) {
    uint64_t off = get_le<uint64_t>(file + 40);
    uint16_t entsize = get_le<uint16_t>(file + 58), n = get_le<uint16_t>(file + 60);
    // The test off > size must come before size - off, which would otherwise wrap. With size 1000
    // and off 900, 100 / 64 leaves room for 1 header, so n = 2 is refused.
    if (!off || !n || entsize != 64 || off > size || (size - off) / 64 < n) return false;
    *shoff = off;
    *shnum = n;
    return true;
}

Shdr read_shdr(const uint8_t* p) {
    return {get_le<uint32_t>(p + 4), get_le<uint32_t>(p + 40), get_le<uint64_t>(p + 24),
            get_le<uint64_t>(p + 32), get_le<uint64_t>(p + 56)};
}

// Subtracting after the first test keeps a huge off or len from wrapping a sum; len 0 at off ==
// size passes.
bool in_file(size_t size, uint64_t off, uint64_t len) {
    return off <= size && size - off >= len;
}

// Fallback for an image without PT_DYNAMIC. It reports no error: a file with no usable symbol
// table just leaves the list empty.
void read_file_symbols(GuestImage* img, const uint8_t* file, size_t size) {
    uint64_t shoff;
    uint16_t shnum;
    if (!section_table(file, size, &shoff, &shnum)) return;
    for (uint16_t i = 0; i < shnum; ++i) {
        Shdr sh = read_shdr(file + shoff + 64ull * i);
        if (sh.type != 2 || sh.entsize != 24 || !in_file(size, sh.offset, sh.size) || sh.link >= shnum)
            continue;
        Shdr str = read_shdr(file + shoff + 64ull * sh.link);
        if (!in_file(size, str.offset, str.size)) continue;
        for (uint64_t k = 0; k < sh.size / 24; ++k) {
            const uint8_t* s = file + sh.offset + 24 * k;
            uint32_t st_name = get_le<uint32_t>(s);
            uint8_t info = s[4];
            uint16_t shndx = get_le<uint16_t>(s + 6);
            uint8_t type = info & 0xF;
            // Drops undefined symbols (section 0), section and file symbols (types 3 and 4) and
            // types above 6 (TLS). A name offset past the string table must go too, or the strnlen
            // bound below would wrap.
            if (shndx == 0 || type > 6 || type == 3 || type == 4 || st_name >= str.size) continue;
            const char* name = reinterpret_cast<const char*>(file + str.offset + st_name);
            size_t len = strnlen(name, str.size - st_name);
            img->symbols.push_back({std::string(name, len), get_le<uint64_t>(s + 8), get_le<uint64_t>(s + 16),
                                    type, static_cast<uint8_t>(info >> 4), shndx});
        }
        return; // only the first usable symbol table is read
    }
}

// The symbol count of a dynamic symbol table, by the first rule that gives one.
uint64_t dynamic_symbol_count(const GuestImage* img, const uint8_t* file, size_t size, uint64_t hash,
                              uint64_t gnu_hash, uint64_t strtab, uint64_t symtab) {
    uint64_t shoff;
    uint16_t shnum;
    if (section_table(file, size, &shoff, &shnum)) {
        uint64_t count = 0;
        for (uint16_t i = 0; i < shnum; ++i) {
            Shdr sh = read_shdr(file + shoff + 64ull * i);
            // Type 11 is SHT_DYNSYM. If several match, the last one counts; a size under 24 gives
            // 0 and leaves the choice to the hash tables.
            if (sh.type == 11 && sh.entsize == 24) count = sh.size / 24;
        }
        if (count) return count;
    }
    if (hash && inside(img, hash, 8)) {
        uint32_t nchain = get_le<uint32_t>(mapped(img, hash) + 4);
        if (nchain) return nchain;
    }
    if (gnu_hash && inside(img, gnu_hash, 16)) {
        const uint8_t* h = mapped(img, gnu_hash);
        uint32_t nbuckets = get_le<uint32_t>(h), symoffset = get_le<uint32_t>(h + 4);
        uint32_t bloom = get_le<uint32_t>(h + 8);
        // The GNU hash table stores no symbol count, so it is worked out from the layout: 16
        // header bytes, 8-byte bloom words, 4-byte buckets, then a 4-byte chain word per symbol
        // from symoffset on.
        uint64_t buckets = gnu_hash + 16 + 8ull * bloom;
        if (nbuckets && inside(img, buckets, 4ull * nbuckets)) {
            uint32_t top = 0;
            // A bucket holds the first symbol index of its chain, and chains lie in index order,
            // so the highest bucket value leads to the last symbol.
            for (uint32_t b = 0; b < nbuckets; ++b)
                top = std::max(top, get_le<uint32_t>(mapped(img, buckets) + 4ull * b));
            uint64_t count = 0;
            if (top < symoffset) {
                count = symoffset;
            } else {
                uint64_t chains = buckets + 4ull * nbuckets;
                // A set low bit ends a chain. With symoffset 1 and top 5, the walk reads chain
                // words 4 and 5; if only the second has the bit, the last index is 6 and the count
                // 7. Leaving the image first keeps count at 0, so the last rule decides.
                for (uint64_t i = top;; ++i) {
                    uint64_t at = chains + 4 * (i - symoffset);
                    if (!inside(img, at, 4)) break;
                    if (get_le<uint32_t>(mapped(img, at)) & 1) {
                        count = i + 1;
                        break;
                    }
                }
            }
            if (count) return count;
        }
    }
    // Last resort, which takes the string table to follow the symbols directly: a gap of 0x300
    // bytes gives 768 / 24 = 32 entries.
    if (strtab > symtab) return (strtab - symtab) / 24;
    return 0;
}

} // namespace

namespace loader {

// Runs after the segments are copied in, because it reads the dynamic entries, hash tables and
// symbols through mapped() at link-time addresses. On false, img->dynamic may already be filled,
// and load_elf_image discards the image.
bool parse_dynamic_section(GuestImage* img, const uint8_t* file, size_t size, std::string* error) {
    uint16_t phnum = get_le<uint16_t>(file + 56);
    uint64_t phoff = get_le<uint64_t>(file + 32);
    bool found = false;
    uint64_t dyn = 0, dynsz = 0;
    for (uint16_t i = 0; i < phnum; ++i) {
        Phdr ph = read_phdr(file + phoff + 56ull * i);
        if (ph.type == PT_DYNAMIC) {
            found = true;
            dyn = ph.vaddr;
            dynsz = ph.memsz;
        }
    }
    if (!found) {
        read_file_symbols(img, file, size);
        return true;
    }
    if (dyn < img->lo || dyn > img->hi || img->hi - dyn < dynsz) {
        loader_error(error, "PT_DYNAMIC is outside the image");
        return false;
    }
    if (dynsz < 16) return true;
    uint64_t hash = 0, strtab = 0, symtab = 0, strsz = 0, syment = 24, gnu_hash = 0;
    DynamicValues& d = img->dynamic;
    // The subtraction cannot wrap, since off grows by 16 only while 16 bytes remain: a size of 40
    // gives entries at 0 and 16 and ignores the last 8 bytes. A repeated tag keeps its last value.
    for (uint64_t off = 0; dynsz - off >= 16; off += 16) {
        const uint8_t* e = mapped(img, dyn + off);
        uint64_t tag = get_le<uint64_t>(e), val = get_le<uint64_t>(e + 8);
        if (tag == 0) break;
        switch (tag) {
        case 2:
            d.pltrelsz = val;
            break;
        case 4:
            hash = val;
            break;
        case 5:
            strtab = val;
            break;
        case 6:
            symtab = val;
            break;
        case 7:
            d.rela = val;
            break;
        case 8:
            d.relasz = val;
            break;
        case 10:
            strsz = val;
            break;
        case 11:
            syment = val;
            break;
        case 23:
            d.jmprel = val;
            break;
        case 25:
            d.init_array = val;
            break;
        case 26:
            d.fini_array = val;
            break;
        case 27:
            d.init_arraysz = val;
            break;
        case 28:
            d.fini_arraysz = val;
            break;
        case 35:
            d.relrsz = val;
            break;
        case 36:
            d.relr = val;
            break;
        case 0x6FFFFEF5:
            gnu_hash = val;
            break;
        default:
            break;
        }
    }
    if (syment != 24) {
        loader_error(error, "DT_SYMENT %llu is not %zu", (unsigned long long)syment, size_t{24});
        return false;
    }
    if (!symtab) return true;
    uint64_t count = dynamic_symbol_count(img, file, size, hash, gnu_hash, strtab, symtab);
    // The cap of 16,777,216 entries is tested first so that count * 24 cannot overflow.
    if (count > 0x1000000 || !inside(img, symtab, count * 24)) {
        loader_error(error, "dynamic symbol table (%llu entries at 0x%llx) is outside the image",
                     (unsigned long long)count, (unsigned long long)symtab);
        return false;
    }
    // Without DT_STRSZ the string table is taken to run to the image's end, which then also bounds
    // each name.
    if (strtab && strsz == 0 && strtab <= img->hi) strsz = img->hi - strtab;
    if (!strtab || !inside(img, strtab, strsz)) {
        loader_error(error, "dynamic string table is outside the image");
        return false;
    }
    const char* strings = reinterpret_cast<const char*>(mapped(img, strtab));
    img->symbols.reserve(count);
    for (uint64_t k = 0; k < count; ++k) {
        const uint8_t* s = mapped(img, symtab + 24 * k);
        uint32_t st_name = get_le<uint32_t>(s);
        uint8_t info = s[4];
        std::string name;
        // An offset past the table gives an empty name instead of dropping the symbol, so position
        // k in img->symbols stays symbol index k. read_file_symbols skips entries and keeps no
        // such match.
        if (st_name < strsz) name.assign(strings + st_name, strnlen(strings + st_name, strsz - st_name));
        img->symbols.push_back({std::move(name), get_le<uint64_t>(s + 8), get_le<uint64_t>(s + 16),
                                static_cast<uint8_t>(info & 0xF), static_cast<uint8_t>(info >> 4),
                                get_le<uint16_t>(s + 6)});
    }
    return true;
}

} // namespace loader

// Validates the headers, picks a base, places the image, copies the segments and reads the dynamic
// section before adding it to the loader state, so a refused image is never listed. Returns null
// on failure; on success the loader state owns the image.
GuestImage* load_elf_image(const uint8_t* data, size_t size, const LoadSpec& spec, std::string* error) {
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    loader::LoaderState& st = loader::state();
    if (size < 64) return loader_error(error, "not an ELF image (%zu bytes)", size);
    // The magic is split in two literals because \x7F directly followed by E would read as one
    // longer hex escape. Byte 4 = 2 means 64-bit, byte 5 = 1 little-endian.
    if (std::memcmp(data,
                    "\x7F"
                    "ELF",
                    4) != 0 ||
        data[4] != 2 || data[5] != 1)
        return loader_error(error, "not a little-endian ELF64 image");
    uint16_t type = get_le<uint16_t>(data + 16), machine = get_le<uint16_t>(data + 18);
    if (machine != 183) return loader_error(error, "ELF machine %u is not AArch64", machine);
    if (type != 2 && type != 3) return loader_error(error, "ELF type %u is neither ET_DYN nor ET_EXEC", type);
    uint16_t phentsize = get_le<uint16_t>(data + 54), phnum = get_le<uint16_t>(data + 56);
    if (phentsize != 56 || phnum < 1 || phnum > 256)
        return loader_error(error, "bad program header table (entsize %u, count %u)", phentsize, phnum);
    uint64_t phoff = get_le<uint64_t>(data + 32);
    if (phoff > size || (size - phoff) / 56 < phnum)
        return loader_error(error, "program header table is outside the file");

    auto img = std::make_unique<GuestImage>();
    img->name = spec.name;
    uint64_t e_entry = get_le<uint64_t>(data + 24);
    uint64_t lo = ~0ull, hi = 0;
    for (uint16_t i = 0; i < phnum; ++i) {
        Phdr ph = read_phdr(data + phoff + 56ull * i);
        if (ph.type == PT_LOAD) {
            if (ph.memsz < ph.filesz) return loader_error(error, "PT_LOAD with memsz < filesz");
            if (ph.offset > size || ph.filesz > size - ph.offset)
                return loader_error(error, "PT_LOAD data (offset 0x%llx, size 0x%llx) is outside the file",
                                    (unsigned long long)ph.offset, (unsigned long long)ph.filesz);
            // Limits the link address to 1 TiB and keeps vaddr + memsz + 0xFFF, used for hi below,
            // from wrapping to a small end.
            if (ph.vaddr > kMaxVaddr || ph.memsz > ~0ull - 0xFFF - ph.vaddr)
                return loader_error(error, "PT_LOAD address range is absurd");
            img->segments.push_back({ph.vaddr, ph.memsz, ph.filesz, ph.offset, ph.flags});
            // lo and hi widen to whole 4 KiB pages: vaddr 0x1234 with memsz 0x2000 gives lo 0x1000
            // and hi 0x4000.
            lo = std::min<uint64_t>(lo, ph.vaddr & ~0xFFFull);
            hi = std::max<uint64_t>(hi, (ph.vaddr + ph.memsz + 0xFFF) & ~0xFFFull);
        } else if (ph.type == PT_TLS) {
            img->tls.address = ph.vaddr;
            img->tls.file_size = ph.filesz;
            img->tls.mem_size = ph.memsz;
            img->tls.align = ph.align ? ph.align : 1;
            // The TLS data starts 16 bytes past the thread pointer, rounded up to the alignment:
            // align 8 gives 23 & ~7 = 16, align 64 gives 79 & ~63 = 64. Align 0 became 1 above, as
            // it would make the mask and the offset 0.
            img->tls.tp_offset = (img->tls.align + 15) & (0 - img->tls.align);
        } else if (ph.type == PT_GNU_RELRO) {
            img->relro_address = ph.vaddr;
            img->relro_size = ph.memsz;
        }
    }
    if (img->segments.empty()) return loader_error(error, "no PT_LOAD segments");
    if (hi - lo > spec.max_span)
        return loader_error(error, "image span 0x%llx exceeds the limit 0x%llx",
                            (unsigned long long)(hi - lo), (unsigned long long)spec.max_span);
    uint64_t base;
    // An ET_EXEC image can only sit where it was linked, so an explicit address must equal lo and
    // the slide becomes 0.
    if (type == 2) {
        if (spec.load_address && spec.load_address != lo)
            return loader_error(error, "ET_EXEC image is linked at 0x%llx, cannot load at 0x%llx",
                                (unsigned long long)lo, (unsigned long long)spec.load_address);
        base = lo;
    } else {
        // An explicit address wins, then 0x7100000000 for the first image, then next_free but not
        // below 0x7500000000. The result is rounded up to 64 KiB, so a requested 0x7100001000
        // becomes 0x7100010000.
        if (spec.load_address)
            base = spec.load_address;
        else if (st.images.empty())
            base = 0x7100000000ull;
        else
            base = std::max<uint64_t>(st.next_free, 0x7500000000ull);
        if (base > ~0ull - 0xFFFF) return loader_error(error, "PT_LOAD address range is absurd");
        base = (base + 0xFFFF) & ~0xFFFFull;
    }
    img->base = base;
    img->slide = static_cast<int64_t>(base - lo);
    img->lo = lo;
    img->hi = hi;
    img->span = hi - lo;
    if (img->name.empty()) img->name = "module" + std::to_string(st.images.size());
    // Zero means no entry point and must stay 0 rather than turn into the slide.
    img->entry = e_entry ? e_entry + static_cast<uint64_t>(img->slide) : 0;
    // Moved only now because the slide was unknown in the header loop; relro_address and the
    // segments keep link-time addresses.
    if (img->tls.mem_size) img->tls.address += static_cast<uint64_t>(img->slide);
    // Half-open ranges: an image may start exactly where another ends. A clash is refused before
    // any memory is placed.
    for (const auto& other : st.images)
        if (other->base < base + img->span && base < other->base + other->span)
            return loader_error(error, "module %s at 0x%llx overlaps %s", img->name.c_str(),
                                (unsigned long long)base, other->name.c_str());
    if (!loader::place_image(img.get(), error)) return nullptr;
    // Must precede parse_dynamic_section, which reads the mapped image. Only filesz bytes are
    // written; the tail up to memsz is not touched here.
    for (const ImageSegment& s : img->segments)
        std::memcpy(loader::mapped(img.get(), s.vaddr), data + s.offset, s.filesz);
    // The image has its memory but is not in st.images yet, so a failure has to give it back here.
    if (!loader::parse_dynamic_section(img.get(), data, size, error)) {
        loader::release_image(img.get());
        return nullptr;
    }
    // Rounded up to 64 KiB: base 0x7500000000 with span 0x12000 gives 0x7500020000.
    st.next_free = (base + img->span + 0xFFFF) & ~0xFFFFull;
    log_message(LOG_INFO, "loader",
                "mapped %s at 0x%llx (+0x%llx bytes, %zu segments, %zu symbols, entry 0x%llx)",
                img->name.c_str(), (unsigned long long)base, (unsigned long long)img->span,
                img->segments.size(), img->symbols.size(), (unsigned long long)img->entry);
    st.images.push_back(std::move(img));
    return st.images.back().get();
}

} // namespace zelk
