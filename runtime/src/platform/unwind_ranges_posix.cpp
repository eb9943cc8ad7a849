// Function ranges from the executable's .eh_frame_hdr search table: every entry names an FDE,
// whose CIE gives the pointer encoding of the FDE's start and length.
#include "platform/unwind_ranges.h"
#include "platform/unwind_ranges_os.h"

#include <algorithm>
#include <cstring>

#include <elf.h>
#include <link.h>

namespace zelk::platform {
namespace {

// The low four bits choose how a value is stored and bits 4 to 6 what it is relative to, so one of
// each combines by OR: 0x10 | 0x0B = 0x1B is a signed 4-byte offset from its own position. kPeOmit
// is a whole-byte value and must be tested before the byte is split.
enum : uint8_t {
    kPeAbs = 0x00,
    kPeUleb = 0x01,
    kPeU2 = 0x02,
    kPeU4 = 0x03,
    kPeU8 = 0x04,
    kPeSleb = 0x09,
    kPeS2 = 0x0A,
    kPeS4 = 0x0B,
    kPeS8 = 0x0C,
    kPePcrel = 0x10,
    kPeDatarel = 0x30,
    kPeOmit = 0xFF,
};

// Seven bits per byte, lowest group first, until a byte with its top bit clear: 0x80 0x02 gives 0
// + (2 << 7) = 256. p is left just past the number.
uint64_t read_uleb(const uint8_t*& p) {
    uint64_t v = 0;
    int shift = 0;
    uint8_t b;
    do {
        b = *p++;
        // Groups beyond bit 63 are consumed but dropped, since a shift of 64 or more is undefined.
        if (shift < 64) v |= static_cast<uint64_t>(b & 0x7F) << shift;
        shift += 7;
    } while (b & 0x80);
    return v;
}

int64_t read_sleb(const uint8_t*& p) {
    int64_t v = 0;
    int shift = 0;
    uint8_t b;
    do {
        b = *p++;
        if (shift < 64) v |= static_cast<int64_t>(b & 0x7F) << shift;
        shift += 7;
    } while (b & 0x80);
    // Bit 6 of the last byte is the sign: a lone 0x7F gives 127 with shift 7, and OR with -128
    // makes it -1.
    if (shift < 64 && (b & 0x40)) v |= -(static_cast<int64_t>(1) << shift);
    return v;
}

// Copied bytewise because the fields need not be aligned for T.
template <typename T> T load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Reads one encoded pointer; `absolute` skips the pc/data-relative application (FDE lengths).
bool read_encoded(const uint8_t*& p, uint8_t enc, uint64_t data_base, bool absolute, uint64_t* out) {
    if (enc == kPeOmit) return false;
    // A pc-relative value counts from the field's own first byte, and p moves on while reading.
    const uint8_t* start = p;
    uint64_t v = 0;
    switch (enc & 0x0F) {
    case kPeAbs:
        v = load<uint64_t>(p);
        p += 8;
        break;
    case kPeUleb:
        v = read_uleb(p);
        break;
    case kPeU2:
        v = load<uint16_t>(p);
        p += 2;
        break;
    case kPeU4:
        v = load<uint32_t>(p);
        p += 4;
        break;
    case kPeU8:
        v = load<uint64_t>(p);
        p += 8;
        break;
    case kPeSleb:
        v = static_cast<uint64_t>(read_sleb(p));
        break;
    case kPeS2:
        v = static_cast<uint64_t>(static_cast<int64_t>(load<int16_t>(p)));
        p += 2;
        break;
    case kPeS4:
        // Widened with its sign, so that adding a negative offset to a base wraps to the lower
        // address.
        v = static_cast<uint64_t>(static_cast<int64_t>(load<int32_t>(p)));
        p += 4;
        break;
    case kPeS8:
        v = load<uint64_t>(p);
        p += 8;
        break;
    default:
        return false;
    }
    if (!absolute) {
        switch (enc & 0x70) {
        case 0:
            break;
        case kPePcrel:
            v += reinterpret_cast<uint64_t>(start);
            break;
        case kPeDatarel:
            v += data_base;
            break;
        default:
            return false;
        }
    }
    *out = v;
    return true;
}

// The FDE pointer encoding from a CIE's augmentation ("zR", "zPLR", ...).
uint8_t cie_pointer_encoding(const uint8_t* cie) {
    const uint8_t* p = cie;
    uint64_t length = load<uint32_t>(p);
    p += 4;
    if (length == 0xFFFFFFFFu) return kPeOmit; // 64-bit DWARF: not produced for x86-64 code
    p += 4;                                    // CIE id
    uint8_t version = *p++;
    const char* aug = reinterpret_cast<const char*>(p);
    p += std::strlen(aug) + 1;
    if (aug[0] != 'z') return kPeAbs;
    read_uleb(p); // code alignment
    read_sleb(p); // data alignment
    // Version 1 stores the return register in one byte, later versions as a ULEB.
    if (version == 1)
        p++; // return register
    else
        read_uleb(p);
    read_uleb(p); // augmentation length
    // The letters describe the augmentation data in order, so p must step over what precedes R: in
    // "zPLR", the personality's encoding and pointer, then one byte for L. S and B carry no data.
    for (const char* a = aug + 1; *a; ++a) {
        if (*a == 'R') return *p;
        if (*a == 'L') {
            ++p;
        } else if (*a == 'P') {
            uint8_t penc = *p++;
            uint64_t ignored;
            if (!read_encoded(p, penc & 0x7F, 0, true, &ignored)) return kPeOmit;
        } else if (*a != 'S' && *a != 'B') {
            // An unknown letter may own data of unknown size, so R's byte could no longer be
            // found.
            return kPeOmit;
        }
    }
    return kPeAbs;
}

// Each path returns 1, which ends the walk after this first object. An early return leaves the
// ranges empty, though the code bounds may already be set.
int visit_executable(dl_phdr_info* info, size_t, void* data) {
    auto* out = static_cast<unwind_ranges_os::ExecutableCode*>(data);
    // The first object is the executable itself.
    const uint8_t* hdr = nullptr;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        uint64_t at = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_GNU_EH_FRAME) hdr = reinterpret_cast<const uint8_t*>(at);
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_X)) {
            if (!out->text_begin || at < out->text_begin) out->text_begin = at;
            out->text_end = std::max<uint64_t>(out->text_end, at + ph.p_memsz);
        }
    }
    if (!hdr || hdr[0] != 1) return 1;
    uint8_t frame_enc = hdr[1], count_enc = hdr[2], table_enc = hdr[3];
    uint64_t base = reinterpret_cast<uint64_t>(hdr);
    const uint8_t* p = hdr + 4;
    uint64_t frame_ptr = 0, count = 0;
    // frame_ptr is read only to bring p to the count.
    if (!read_encoded(p, frame_enc, base, false, &frame_ptr) ||
        !read_encoded(p, count_enc, base, false, &count))
        return 1;
    if (table_enc != (kPeDatarel | kPeS4)) return 1; // the form linkers write
    // Entries are pairs of offsets from the header: function start, then FDE.
    const auto* table = reinterpret_cast<const int32_t*>(p);
    out->ranges.reserve(count);
    for (uint64_t i = 0; i < count; ++i) {
        uint64_t start = base + static_cast<int64_t>(table[2 * i]);
        const uint8_t* fde = reinterpret_cast<const uint8_t*>(base + static_cast<int64_t>(table[2 * i + 1]));
        uint32_t cie_offset = load<uint32_t>(fde + 4);
        // The CIE offset counts back from its own field, 4 bytes into the FDE.
        const uint8_t* cie = fde + 4 - cie_offset;
        uint8_t enc = cie_pointer_encoding(cie);
        if (enc == kPeOmit) continue;
        const uint8_t* q = fde + 8;
        uint64_t begin = 0, length = 0;
        // The length is a size, not an address, so it keeps only the storage format: 0x1B becomes
        // 0x0B.
        if (!read_encoded(q, enc, 0, false, &begin) || !read_encoded(q, enc & 0x0F, 0, true, &length))
            continue;
        if (begin != start) continue; // the table and the FDE disagree: skip the entry
        out->ranges.push_back(CodeRange{begin, begin + length});
    }
    return 1;
}

} // namespace

void unwind_ranges_os::read_executable_code(ExecutableCode* out) {
    dl_iterate_phdr(visit_executable, out);
}

} // namespace zelk::platform
