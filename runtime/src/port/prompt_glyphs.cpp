/*
 * Keeps the button cells of the game's font textures showing the glyphs chosen for the current
 * prompt style. patch_prompt_glyphs loads the fonts on its first active call, scans for sheet
 * textures on every 30th call, names each slot and lets update_cells write the cells whose name
 * changed. The steps share one State and the operations in g_ops, without which no texture is
 * found. Each font keeps the game's own compressed blocks, which restore_prompt_glyphs writes
 * back; it has to run before reset_prompt_glyphs, which forgets them.
 */
#include "port/prompt_glyphs.h"

#include "core/config.h"
#include "core/log.h"
#include "hid/prompt_icons.h"
#include "play/host_interfaces.h"
#include "port/prompt_glyph_draw.h"
#include "port/prompt_glyph_names.h"
#include "services/fs/romfs_image.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>

namespace zelk::port {
namespace {

constexpr const char* kCat = "qorn.prompts";
constexpr uint32_t kMouseGlyphs[3] = {0xE11A, 0xE11B, 0xE11C};

constexpr const char* kFontSuffixes[3] = {"_ext_003.bffnt.zst", "_ext_003_Small.bffnt.zst",
                                          "_ext_003_Large.bffnt.zst"};

// A name "__<prefix><suffix>" in the Font folder of the RomFS image, else of the host folder.
bool font_name_matches(const std::string& name, const std::string& suffix) {
    // The + 2 asks for the leading "__" and at least one character of prefix. The whole tail must
    // match, so the plain suffix does not pick up the _Small or _Large file.
    return name.size() > suffix.size() + 2 && name.compare(0, 2, "__") == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// A name that starts with "__" is already resolved, as the bare suffixes start with a single
// underscore. If nothing matches, the suffix stays as the file name.
void resolve_font_name(PromptFont& f, const std::filesystem::path& root) {
    if (f.file_name.compare(0, 2, "__") == 0) return;
    const std::string suffix = f.file_name;
    if (const auto image = services::fs::romfs_image())
        for (const auto& file : image->list_files())
            if (file.path.compare(0, 6, "/Font/") == 0 && font_name_matches(file.path.substr(6), suffix)) {
                f.file_name = file.path.substr(6);
                return;
            }
    std::error_code ec;
    // With ec, a missing Font folder gives an empty loop instead of an exception.
    for (const auto& e : std::filesystem::directory_iterator(root / "Font", ec))
        if (font_name_matches(e.path().filename().string(), suffix)) {
            f.file_name = e.path().filename().string();
            return;
        }
}

struct State {
    bool enabled = true, fonts_read = false, any_loaded = false, no_access_logged = false;
    void* host = nullptr;
    std::string pager_dpad, dump_folder;
    PromptFont fonts[3];
    uint64_t frame_count = 0;
    std::string slot_names[kGlyphSlots];
    uint8_t logged_style = 4;
    uint32_t replacements_logged = 0;
    State() {
        // The system's extension fonts carry the platform's own prefix ("__<prefix>_ext_003..."):
        // they are found by what follows it (resolve_font_name).
        for (int i = 0; i < 3; ++i)
            fonts[i].file_name = kFontSuffixes[i];
    }
};
State& st() {
    static State s;
    return s;
}
GlyphTextureOps g_ops;

const char* size_class(const PromptFont& f) {
    if (f.file_name.find("_Small") != std::string::npos) return "small";
    if (f.file_name.find("_Large") != std::string::npos) return "large";
    return "normal";
}
std::string dump_stem(const PromptFont& f) {
    return f.file_name.substr(2, 22);
}

void scan_textures(State& s) {
    if (!g_ops.find_sheets) {
        if (!s.no_access_logged) {
            s.no_access_logged = true;
            log_message(LOG_INFO, kCat,
                        "glyph sheet textures: the texture registry is not reachable in this build, no "
                        "texture found");
        }
        return;
    }
    for (PromptFont& f : s.fonts) {
        if (!f.loaded || f.sheet_bytes.empty() || f.bytes_per_sheet == 0) continue;
        for (uint32_t id : g_ops.find_sheets(f.sheet_width, f.sheet_height, f.sheet_count,
                                             f.sheet_bytes.data(), f.bytes_per_sheet, f.known_ids)) {
            // The id is noted before the cells are read, so a texture whose read fails is not
            // tried again at each scan.
            f.known_ids.push_back(id);
            // The cells are read from the first usable texture only; later textures of the same
            // font share them, since their sheet matched the same bytes.
            if (f.cells_read || read_glyph_cells(f, id)) {
                GlyphSheetTexture t;
                t.id = id;
                f.textures.push_back(t);
                log_message(LOG_INFO, kCat, "%s: the game's glyph sheet is texture #%u", f.file_name.c_str(),
                            id);
                if (!s.dump_folder.empty())
                    for (int i = 0; i < kGlyphSlots; ++i)
                        write_glyph_dump(s.dump_folder, dump_stem(f) + "_orig_" + std::to_string(i),
                                         f.cells[i].image);
            } else {
                log_message(LOG_WARN, kCat, "%s: texture #%u found, but its glyph cells could not be read",
                            f.file_name.c_str(), id);
            }
        }
    }
}

void update_cells(State& s, uint8_t style) {
    for (PromptFont& f : s.fonts) {
        for (size_t t = 0; t < f.textures.size();) {
            GlyphSheetTexture& tex = f.textures[t];
            bool gone = false;
            for (int i = 0; i < kGlyphSlots && !gone; ++i) {
                // Slots 10 and 13 mark a single position, right and left. With pager_dpad at
                // "small" and a pad style, only the small font swaps them for D-pad glyphs; the
                // other two keep the slot's usual name.
                std::string wanted = s.slot_names[i];
                if ((style == 1 || style == 2) && (i == 10 || i == 13) &&
                    pager_dpad_covers(s.pager_dpad, size_class(f)))
                    wanted = i == 10 ? "dpad/right" : "dpad/left";
                if (wanted == tex.shown[i]) continue;
                // A failed write is taken to mean that the texture no longer exists. Its id leaves
                // known_ids too, so a new texture given the same number can be found again.
                if (!build_prompt_glyphs(f, tex.id, i, wanted)) {
                    log_message(LOG_INFO, kCat, "%s: texture #%u is gone", f.file_name.c_str(), tex.id);
                    f.known_ids.erase(std::remove(f.known_ids.begin(), f.known_ids.end(), tex.id),
                                      f.known_ids.end());
                    // This erase makes the reference tex invalid, so its id is used before it and
                    // the slot loop ends right after.
                    f.textures.erase(f.textures.begin() + ptrdiff_t(t));
                    gone = true;
                    break;
                }
                if (s.replacements_logged++ < 60)
                    log_message(LOG_INFO, kCat, "%s #%u: U+%04X -> %s", f.file_name.c_str(), tex.id,
                                glyph_slot(i).code_point, wanted.empty() ? "game" : wanted.c_str());
                GlyphImage drawn;
                if (!s.dump_folder.empty() && !wanted.empty() && draw_prompt_glyph(f, i, wanted, &drawn)) {
                    std::string stem = dump_stem(f) + "_" + wanted;
                    std::replace(stem.begin(), stem.end(), '/', '_');
                    write_glyph_dump(s.dump_folder, stem, drawn);
                }
                // Recorded even when the name could not be drawn and the game's blocks were
                // written, which stops a new attempt on each call.
                tex.shown[i] = wanted;
            }
            // After an erase the next texture has moved to index t, so t stays where it is.
            if (!gone) ++t;
        }
    }
}

} // namespace

void set_glyph_texture_ops(const GlyphTextureOps& ops) {
    g_ops = ops;
}

void read_prompt_settings(void* game_host) {
    State& s = st();
    s.host = game_host;
    s.enabled = get_bool("qorn", "prompt_glyphs", true);
    s.dump_folder = get_string("qorn", "prompt_dump", "");
    s.pager_dpad = get_string("qorn", "pager_dpad", "small");
    for (char& c : s.pager_dpad)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (s.pager_dpad != "off")
        log_message(LOG_INFO, kCat,
                    "the left / right position glyphs of these font sizes show a D-pad with a pad: %s "
                    "([qorn] pager_dpad)",
                    s.pager_dpad.c_str());
    if (!s.enabled)
        log_message(LOG_INFO, kCat, "off ([qorn] prompt_glyphs = 0): the game's console glyphs stay");
}

void patch_prompt_glyphs() {
    State& s = st();
    if (!s.enabled || !s.host) return;
    if (!s.fonts_read) {
        s.fonts_read = true;
        const std::string root = services::fs::romfs_folder();
        bool any = false;
        for (PromptFont& f : s.fonts) {
            resolve_font_name(f, root);
            // The load stands left of the || so that each font is loaded even after one has
            // succeeded.
            any = load_prompt_font(f, root) || any;
        }
        if (!any) {
            s.enabled = false;
            log_message(LOG_WARN, kCat, "no extension font read: the game's glyphs stay");
            return;
        }
    }
    // Scans on calls 0, 30, 60 and so on, so a new texture can keep the game's glyphs for up to 29
    // calls.
    if (s.frame_count++ % 30 == 0) scan_textures(s);
    const uint8_t style = hid::current_prompt_style();
    if (style != s.logged_style) {
        log_message(LOG_INFO, kCat, "button glyphs: %s", prompt_style_name(style));
        s.logged_style = style;
    }
    const hid::PlaySettings& settings = static_cast<play::GameHost*>(s.host)->settings();
    for (int i = 0; i < kGlyphSlots; ++i)
        s.slot_names[i] = slot_glyph_name(settings, style, i);
    update_cells(s, style);
}

// Only changed cells are written, and a failed write is ignored because nothing is left to restore
// in a texture that is gone. Clearing host makes patch_prompt_glyphs return early until
// read_prompt_settings supplies one again.
void restore_prompt_glyphs() {
    State& s = st();
    for (PromptFont& f : s.fonts)
        for (GlyphSheetTexture& t : f.textures)
            for (int i = 0; i < kGlyphSlots; ++i)
                if (!t.shown[i].empty()) build_prompt_glyphs(f, t.id, i, "");
    s.host = nullptr;
}

void reset_prompt_glyphs() {
    st() = State{};
    g_ops = GlyphTextureOps{};
}

// All the slot cells must be readable, while a mouse glyph that cannot be read is skipped.
// cells_read is set only at the end, so a read that stops half way is repeated in full with the
// next texture.
bool read_glyph_cells(PromptFont& font, uint32_t texture) {
    if (!g_ops.read_blocks) return false;
    for (int slot = 0; slot < kGlyphSlots; ++slot) {
        GlyphCell& cell = font.cells[slot];
        uint32_t x = 0, y = 0;
        if (!glyph_cell_position(font, glyph_slot(slot).code_point, &cell.layer, &x, &y)) return false;
        glyph_cell_region(font, x, y, &cell);
        // BC4 packs 4x4 pixel blocks, so a region is read rather than single pixels. The blocks
        // are kept unchanged as the source for later redraws and for the restore.
        if (!g_ops.read_blocks(texture, cell.layer, cell.region_x, cell.region_y, cell.region_width,
                               cell.region_height, &cell.blocks))
            return false;
        cell.image = extract_glyph_cell(
            font, decode_bc4(cell.blocks.data(), cell.region_width, cell.region_height), cell);
    }
    for (uint32_t code : kMouseGlyphs) {
        GlyphCell cell;
        uint32_t x = 0, y = 0;
        if (!glyph_cell_position(font, code, &cell.layer, &x, &y)) continue;
        glyph_cell_region(font, x, y, &cell);
        if (!g_ops.read_blocks(texture, cell.layer, cell.region_x, cell.region_y, cell.region_width,
                               cell.region_height, &cell.blocks))
            continue;
        font.extra[code] = extract_glyph_cell(
            font, decode_bc4(cell.blocks.data(), cell.region_width, cell.region_height), cell);
    }
    font.cells_read = true;
    return true;
}

// Each redraw starts from the game's saved blocks and not from what the texture shows now, so
// repeated style changes leave no remains of the last glyph and add up no compression loss.
bool build_prompt_glyphs(PromptFont& font, uint32_t texture, int slot, const std::string& name) {
    if (!g_ops.write_blocks || slot < 0 || slot >= kGlyphSlots) return false;
    const GlyphCell& cell = font.cells[slot];
    auto write = [&](const std::vector<uint8_t>& blocks) {
        return g_ops.write_blocks(texture, cell.layer, cell.region_x, cell.region_y, cell.region_width,
                                  cell.region_height, blocks.data(), blocks.size());
    };
    GlyphImage drawn;
    // The saved blocks go back byte for byte. A name that cannot be drawn is no failure; false is
    // kept for a missing operation, a bad slot or a failed write.
    if (name.empty() || !draw_prompt_glyph(font, slot, name, &drawn)) return write(cell.blocks);
    std::vector<uint8_t> region = decode_bc4(cell.blocks.data(), cell.region_width, cell.region_height);
    paste_glyph_cell(font, region, cell, drawn);
    return write(encode_bc4(region.data(), cell.region_width, cell.region_height));
}

bool write_glyph_dump(const std::string& folder, const std::string& stem, const GlyphImage& image) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::ofstream out(std::filesystem::path(folder) / (stem + ".pgm"), std::ios::binary);
    if (!out) return false;
    // The P5 header gives width, height and the maximum value 255; the raw pixel bytes follow
    // directly.
    out << "P5\n" << image.width << " " << image.height << "\n255\n";
    out.write(reinterpret_cast<const char*>(image.pixels.data()), std::streamsize(image.pixels.size()));
    return bool(out);
}

} // namespace zelk::port
