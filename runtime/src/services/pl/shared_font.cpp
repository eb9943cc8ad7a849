/*
 * Builds one font image on first use and answers font queries out of it. host_font picks the
 * bytes, build_shared_font_image repeats them once per slot and records where each copy lies, and
 * shared_fonts copies the result into kernel shared memory. The guest gets that memory by handle
 * and finds a font at the offset and size the commands report, so the slot table and the image
 * must come from the same build.
 */
#include "services/pl/shared_font.h"

#include "services/misc/guest_buffer.h"

#include "core/log.h"
#include "ipc/service_helpers.h"
#include "kernel/handle_table.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

namespace zelk::services {
namespace {

constexpr const char* kHostFonts[] = {
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
    "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
    "/usr/share/fonts/truetype/freefont/FreeSans.ttf",
    "C:/Windows/Fonts/arial.ttf",
};

// A file that is empty or has 32 MiB or more is passed over and the next path is tried.
std::vector<uint8_t> host_font() {
    for (const char* path : kHostFonts) {
        std::ifstream in(path, std::ios::binary);
        if (!in) continue;
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!bytes.empty() && bytes.size() < (32u << 20)) {
            log_message(LOG_INFO, "pl", "shared fonts: using the host font %s", path);
            return bytes;
        }
    }
    log_message(LOG_WARN, "pl", "shared fonts: no host font found; the font slots are empty");
    return {};
}

void put_be32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(v >> (24 - 8 * i));
}

// An out-of-range type falls back to slot 0, so the result can index the slots without a further
// check.
uint32_t font_type(const ipc::Request& in) {
    const uint32_t type = in.read<uint32_t>(0);
    return type < kSharedFontCount ? type : 0;
}

} // namespace

// With a 100-byte font the first header is at 0 and its data at 8 to 107; the end, 108, rounds up
// to 112, so the second slot's offset is 120. An empty font still gets its headers, with size 0 in
// each slot.
std::vector<uint8_t> build_shared_font_image(const std::vector<uint8_t>& font,
                                             SharedFontSlot slots[kSharedFontCount]) {
    std::vector<uint8_t> image;
    for (int i = 0; i < kSharedFontCount; ++i) {
        image.resize((image.size() + 7) & ~size_t(7));
        const size_t header = image.size();
        image.resize(header + 8 + font.size());
        put_be32(image.data() + header, kSharedFontMagic ^ kSharedFontKey);
        put_be32(image.data() + header + 4, uint32_t(font.size()) ^ kSharedFontKey);
        if (!font.empty()) std::memcpy(image.data() + header + 8, font.data(), font.size());
        slots[i] = {uint32_t(header + 8), uint32_t(font.size())};
    }
    return image;
}

SharedFonts& shared_fonts() {
    // The static initialiser runs once even when several threads arrive together, and the object
    // is not freed, so the returned reference stays valid.
    static SharedFonts* fonts = [] {
        auto* f = new SharedFonts();
        const std::vector<uint8_t> image = build_shared_font_image(host_font(), f->slots);
        // Rounds up to a multiple of 4 KiB, for example 0x1001 to 0x2000.
        const uint64_t size = (image.size() + 0xFFF) & ~uint64_t(0xFFF);
        f->memory = kernel::create_shared_memory(size, "pl");
        if (f->memory) std::memcpy(reinterpret_cast<void*>(f->memory->address), image.data(), image.size());
        return f;
    }();
    return *fonts;
}

void setup_pl(ipc::Service& s) {
    s.add(0, "RequestLoad", ipc::accept("pl", "RequestLoad"));
    s.add(1, "GetLoadState", [](ipc::Request&, ipc::Response& out) {
        out.push_u32(1); // loaded
        return 0u;
    });
    s.add(2, "GetSize", [](ipc::Request& in, ipc::Response& out) {
        out.push_u32(shared_fonts().slots[font_type(in)].size);
        return 0u;
    });
    s.add(3, "GetSharedMemoryAddressOffset", [](ipc::Request& in, ipc::Response& out) {
        out.push_u32(shared_fonts().slots[font_type(in)].offset);
        return 0u;
    });
    s.add(4, "GetSharedMemoryNativeHandle", [](ipc::Request&, ipc::Response& out) {
        const uint32_t handle = ipc::make_handle(shared_fonts().memory);
        if (!handle) return 0xD001u;
        out.copy_handles.push_back(handle);
        return 0u;
    });
    s.add(5, "GetSharedFontInOrderOfPriority", [](ipc::Request& in, ipc::Response& out) {
        const SharedFonts& fonts = shared_fonts();
        const ipc::IpcBuffer types = in.out_buffer(0), offsets = in.out_buffer(1), sizes = in.out_buffer(2);
        // The smallest of the three buffers sets the count: with 24, 24 and 8 bytes, two fonts are
        // listed.
        uint32_t count = kSharedFontCount;
        for (const ipc::IpcBuffer& b : {types, offsets, sizes})
            count = std::min<uint32_t>(count, uint32_t(b.size / 4));
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t values[3] = {i, fonts.slots[i].offset, fonts.slots[i].size};
            const ipc::IpcBuffer* bs[3] = {&types, &offsets, &sizes};
            for (int k = 0; k < 3; ++k)
                write_guest_buffer(*bs[k], &values[k], 4, 4 * i);
        }
        out.push_u8(1); // loaded
        // Pads the one-byte flag so that the count lands four bytes after it.
        out.push_zeros(3);
        out.push_u32(count);
        return 0u;
    });
}

} // namespace zelk::services
