// NSO module files: the header's three segments (LZ4-compressed or not), the MOD0 header that
// points at the dynamic section, and the in-memory ELF64 image handed to the ELF loader.
#include "core/log.h"
#include "guest/lz4_block.h"
#include "guest/module_loader_internal.h"

#include <vector>

namespace zelk {
namespace {

using loader::get_le;

// load_nso_image fills this by position, so the field order must match its initializer. size is
// the decoded length in memory; compressed_size is the length in the file and counts only when
// compressed is set.
struct NsoSegment {
    uint32_t file_offset, mem_offset, size, compressed_size;
    bool compressed;
};

// Goes through memcpy, so off needs no alignment. off + sizeof v must lie inside buf.
template <typename T> void put(std::vector<uint8_t>& buf, size_t off, T v) {
    std::memcpy(buf.data() + off, &v, sizeof v);
}

// Writes one 56-byte ELF64 program header. The file offset is vaddr + 0x1000 because the image
// sits one page into the buffer, which keeps offset and address equal modulo the 0x1000 alignment.
void put_phdr(std::vector<uint8_t>& buf, size_t off, uint32_t flags, uint64_t vaddr, uint64_t filesz,
              uint64_t memsz, uint64_t align) {
    put<uint32_t>(buf, off, flags == 0 ? 2u : 1u); // flags 0 marks PT_DYNAMIC below
    put<uint32_t>(buf, off + 4, flags == 0 ? 6u : flags);
    put<uint64_t>(buf, off + 8, vaddr + 0x1000);
    put<uint64_t>(buf, off + 16, vaddr);
    put<uint64_t>(buf, off + 24, vaddr);
    put<uint64_t>(buf, off + 32, filesz);
    put<uint64_t>(buf, off + 40, memsz);
    put<uint64_t>(buf, off + 48, align);
}

} // namespace

GuestImage* load_nso_image(const uint8_t* file, size_t size, const LoadSpec& spec, std::string* error) {
    const char* name = spec.name.c_str();
    // The 0x100 minimum covers every fixed header field read below, so those reads need no checks
    // of their own.
    if (size < 0x100 || std::memcmp(file, "NSO0", 4) != 0)
        return loader_error(error, "not an NSO image (no NSO0 magic)");
    uint32_t flags = get_le<uint32_t>(file + 0x0C);
    NsoSegment seg[3];
    for (int i = 0; i < 3; ++i) {
        const uint8_t* h = file + 0x10 + 0x10 * i;
        seg[i] = {get_le<uint32_t>(h), get_le<uint32_t>(h + 4), get_le<uint32_t>(h + 8),
                  get_le<uint32_t>(file + 0x60 + 4 * i), ((flags >> i) & 1) != 0};
        uint64_t need = seg[i].compressed ? seg[i].compressed_size : seg[i].size;
        // Testing the offset first keeps size - file_offset from wrapping. A compressed segment
        // needs only its packed length in the file.
        if (seg[i].file_offset > size || size - seg[i].file_offset < need)
            return loader_error(error, "NSO segment %d is outside the file", i);
        // Besides overlap this enforces ascending order, so the end of segment 2 is the end of all
        // file-backed data. The sum is 64-bit so that it cannot wrap.
        if (i >= 1 && uint64_t{seg[i].mem_offset} < uint64_t{seg[i - 1].mem_offset} + seg[i - 1].size)
            return loader_error(error, "NSO segments overlap in memory");
    }
    uint32_t bss = get_le<uint32_t>(file + 0x3C);
    uint64_t data_end = uint64_t{seg[2].mem_offset} + seg[2].size;
    uint64_t span = data_end + bss;
    if (span > spec.max_span)
        return loader_error(error, "NSO image span 0x%llx exceeds the limit", (unsigned long long)span);

    // One zero page for the ELF headers, then the segments at their memory offsets. Gaps between
    // segments stay zero, and bss is left out because it is described only by the data header's
    // memory size.
    std::vector<uint8_t> buf;
    try {
        buf.assign(0x1000 + data_end, 0);
    } catch (const std::bad_alloc&) {
        return loader_error(error, "NSO image span 0x%llx exceeds the limit", (unsigned long long)span);
    }
    uint8_t* image = buf.data() + 0x1000;
    for (int i = 0; i < 3; ++i) {
        const NsoSegment& s = seg[i];
        if (s.compressed) {
            if (!lz4_decode_block(file + s.file_offset, s.compressed_size, image + s.mem_offset, s.size))
                return loader_error(
                    error, "NSO segment %d: LZ4 stream is corrupt (compressed 0x%x, expected 0x%x bytes)", i,
                    s.compressed_size, s.size);
        } else {
            std::memcpy(image + s.mem_offset, file + s.file_offset, s.size);
        }
    }

    // MOD0 at the offset the image's second word gives; it points at the dynamic section.
    uint64_t dyn = 0, dyn_len = 0;
    if (seg[0].size >= 8) {
        uint64_t m = get_le<uint32_t>(image + 4);
        // MOD0's dynamic offset is signed and relative to MOD0 itself: with m = 0x2000 and rel =
        // -0x100 the section starts at 0x1F00.
        if (m + 8 <= data_end && std::memcmp(image + m, "MOD0", 4) == 0) {
            int64_t rel = get_le<int32_t>(image + m + 4);
            int64_t d = static_cast<int64_t>(m) + rel;
            if (d > 0 && static_cast<uint64_t>(d) + 16 <= data_end) {
                dyn = static_cast<uint64_t>(d);
                // Counts 16-byte entries up to and including the one with a zero tag, or to the
                // end of the data: three entries and the terminator give 64.
                for (uint64_t at = dyn; data_end - at >= 16; at += 16) {
                    dyn_len += 16;
                    if (get_le<uint64_t>(image + at) == 0) break;
                }
            }
        }
    }
    if (!dyn)
        log_message(LOG_WARN, "loader",
                    "NSO %s has no MOD0 / dynamic section: loaded without relocations or symbols", name);

    // Headers follow the 64-byte ELF header. At most four are written, ending at 64 + 4 * 56 =
    // 288, well inside the first page.
    size_t ph = 64, phnum = 0;
    if (seg[0].size) put_phdr(buf, ph + 56 * phnum++, 5, seg[0].mem_offset, seg[0].size, seg[0].size, 0x1000);
    if (seg[1].size) put_phdr(buf, ph + 56 * phnum++, 4, seg[1].mem_offset, seg[1].size, seg[1].size, 0x1000);
    if (seg[2].size || bss)
        put_phdr(buf, ph + 56 * phnum++, 6, seg[2].mem_offset, seg[2].size, uint32_t(seg[2].size + bss),
                 0x1000);
    if (dyn) put_phdr(buf, ph + 56 * phnum++, 0, dyn, dyn_len, dyn_len, 8);
    static const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', 2, 1, 1};
    std::memcpy(buf.data(), ident, sizeof ident);
    // The ELF fields: shared object, AArch64, version 1, program headers at 64, then header size,
    // entry size and count.
    put<uint16_t>(buf, 16, 3);
    put<uint16_t>(buf, 18, 0xB7);
    put<uint32_t>(buf, 20, 1);
    put<uint64_t>(buf, 32, 64);
    put<uint16_t>(buf, 52, 64);
    put<uint16_t>(buf, 54, 56);
    put<uint16_t>(buf, 56, static_cast<uint16_t>(phnum));
    log_message(LOG_INFO, "loader",
                "NSO %s: text 0x%x ro 0x%x data 0x%x bss 0x%x, flags 0x%x, dynamic at 0x%llx", name,
                seg[0].size, seg[1].size, seg[2].size, bss, flags, (unsigned long long)dyn);
    // The parsing above touches only local data, so the lock is taken just for the ELF loader. buf
    // is destroyed on return.
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    return load_elf_image(buf.data(), buf.size(), spec, error);
}

} // namespace zelk
