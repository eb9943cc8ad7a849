/*
 * Writes the untiled blocks of a texture's first level to a raw binary file when the settings name
 * a folder. dump_astc_level0 turns away what does not qualify, takes the name from astc_dump_path,
 * writes under a temporary name and renames. The settings are fixed at first use, and a file
 * already on disk is what stops a second dump of the same texture.
 */
#include "gfx/nvn/textures/astc_dump.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"
#include "gfx/nvn/textures/texture_layout.h"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace zelk::nvn {
namespace {

// An empty folder turns the dump off. Width 0 accepts textures of any width, and negative settings
// are clamped to it.
struct DumpSettings {
    std::string folder;
    uint32_t width = 0;
};

// Read once per process, as the content path reads its other diagnostics.
const DumpSettings& dump_settings() {
    static const DumpSettings s{get_string("nvn", "dump_astc", ""),
                                uint32_t(std::max<int64_t>(0, get_int("nvn", "dump_astc_w", 0)))};
    return s;
}

// Gives each write its own temporary name, so two threads dumping the same texture do not write
// into one file.
std::atomic<uint64_t> g_part_counter{0};

} // namespace

std::string astc_dump_path(const std::string& folder, uint32_t id, uint64_t key,
                           const TextureLayout& layout) {
    const bool srgb = layout.format_row && layout.format_row->srgb;
    char name[128];
    // Texture 7 with key 0x1f, 256x128 texels, 8x8 blocks and sRGB gives
    // /astc_t7_000000000000001f_256x128_8x8_1.bin.
    std::snprintf(name, sizeof name, "/astc_t%u_%016llx_%ux%u_%ux%u_%d.bin", id, (unsigned long long)key,
                  layout.width, layout.height, layout.block_width, layout.block_height, srgb ? 1 : 0);
    return folder + name;
}

bool astc_dump_enabled() {
    return !dump_settings().folder.empty();
}

bool dump_astc_level0(const Texture& t, const TextureLayout& layout, const uint8_t* untiled, size_t size,
                      uint64_t key) {
    const DumpSettings& s = dump_settings();
    if (s.folder.empty() || !untiled || !layout.format_row || !layout.format_row->astc ||
        !layout.block_linear || layout.levels.empty())
        return false;
    if (s.width && s.width != layout.levels[0].width) return false;
    const LevelLayout& level = layout.levels[0];
    // A buffer shorter than the layout claims is refused here, before the write would read past
    // its end.
    if (level.linear_offset + level.linear_size > size) return false;
    namespace fs = std::filesystem;
    const std::string path = astc_dump_path(s.folder, t.id, key, layout);
    std::error_code ec;
    if (fs::exists(path, ec)) return false;
    fs::create_directories(s.folder, ec);
    // Written under another name and renamed: a reader never sees half a file.
    const std::string part = path + ".part" + std::to_string(g_part_counter.fetch_add(1));
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(untiled + level.linear_offset),
                  std::streamsize(level.linear_size));
        // Buffered bytes reach the file only now, so a full disk shows here, as does a file that
        // could not be opened.
        if (!out.flush()) {
            out.close();
            fs::remove(part, ec);
            log_message(LOG_WARN, "nvn.texdata", "texture %u: could not write %s", t.id, path.c_str());
            return false;
        }
    }
    fs::rename(part, path, ec);
    if (ec) {
        fs::remove(part, ec);
        return false;
    }
    log_message(LOG_INFO, "nvn.texdata", "texture %u: ASTC level 0 written to %s", t.id, path.c_str());
    return true;
}

} // namespace zelk::nvn
