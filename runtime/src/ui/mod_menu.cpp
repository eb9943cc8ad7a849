/*
 * Builds the rows of the mod pick list and answers its callbacks from two shared vectors, g_mods
 * and g_rows. open_mod_menu rebuilds both, packs the row count and the callbacks into a request,
 * and hands that to the pick list. Rows refer to mods by index, so the two vectors must be rebuilt
 * together. activate updates g_mods in place after writing the mod's settings, so the next
 * row_value call shows the new state without a fresh snapshot.
 */
#include "ui/mod_menu.h"

#include "core/log.h"
#include "port/options_screen.h"
#include "services/fs/mod_folders.h"

#include <cstdio>
#include <string>

namespace zelk::ui {
namespace {

constexpr const char* kCat = "qorn.modmenu";

std::vector<services::fs::ModInfo> g_mods;
std::vector<ModMenuRow> g_rows;

// A row number outside the list gives null, which mod_of passes on, so the callbacks need only one
// test.
const ModMenuRow* row_at(int32_t row) {
    return row >= 0 && size_t(row) < g_rows.size() ? &g_rows[size_t(row)] : nullptr;
}
services::fs::ModInfo* mod_of(const ModMenuRow* r) {
    // Placeholder rows hold -1 and have no mod. The pointer is valid until build_mod_menu replaces
    // g_mods.
    return r && r->mod >= 0 ? &g_mods[size_t(r->mod)] : nullptr;
}
bool part_on(const services::fs::ModInfo& m, uint8_t part) {
    return part == 0 ? m.romfs_on : m.exefs_on;
}

void put(char* buffer, size_t capacity, const char* text) {
    // snprintf cuts a long text and still terminates it; a capacity of 0 leaves the buffer
    // untouched.
    if (capacity) std::snprintf(buffer, capacity, "%s", text);
}

int32_t tab_of_row(int32_t row) {
    const ModMenuRow* r = row_at(row);
    return r ? r->part : 0;
}

void row_text(int32_t row, char* buffer, size_t capacity) {
    const ModMenuRow* r = row_at(row);
    const services::fs::ModInfo* m = mod_of(r);
    // Without a mod, an existing row is the placeholder and a missing row is out of range, which
    // gives an empty text.
    if (!m) return put(buffer, capacity, r ? "No mods found" : "");
    const size_t slash = m->name.rfind('/');
    // Only the part after the last slash is shown, so "pack/blue" reads "blue", cut at 60 bytes.
    const std::string shown = slash == std::string::npos ? m->name : m->name.substr(slash + 1);
    if (capacity) std::snprintf(buffer, capacity, "%.60s", shown.c_str());
}

void row_value(int32_t row, char* buffer, size_t capacity) {
    const ModMenuRow* r = row_at(row);
    const services::fs::ModInfo* m = mod_of(r);
    if (!m) return put(buffer, capacity, "");
    const char* state = part_on(*m, r->part) ? "On" : "Off";
    if (r->part == 1 && r->missing_sites > 0) {
        if (capacity) std::snprintf(buffer, capacity, "%s - needs Set up", state);
    } else {
        put(buffer, capacity, state);
    }
}

void row_help(int32_t row, char* buffer, size_t capacity) {
    const ModMenuRow* r = row_at(row);
    const services::fs::ModInfo* m = mod_of(r);
    const char* text = "";
    // The cases run from placeholder to RomFS row to ExeFS row. Missing hook sites come before the
    // general ExeFS help because switching the mod on would not be enough.
    if (r && !m) {
        text = r->part == 0 ? "File mods go in mods/<name>/romfs, next to the game."
                            : "Code mods go in mods/<name>/exefs: DLLs made for this port, or .ips / .ips32 "
                              "/ .pchtxt patches.";
    } else if (m && r->part == 0) {
        text = "A: on / off. The mod's files replace the game's. Applies at the next start.";
    } else if (m && r->missing_sites > 0) {
        text =
            "This build lacks the mod's hook sites: run Set up on the Play page, or its code will not work.";
    } else if (m) {
        text = m->exefs_patches
                   ? "A: on / off. Its exefs patches need Set up to change; DLLs change at the next start."
                   : "A: on / off. Applies at the next start.";
    }
    put(buffer, capacity, text);
}

uint32_t activate(void*, int32_t row) {
    const ModMenuRow* r = row_at(row);
    services::fs::ModInfo* m = mod_of(r);
    if (!m) return 0;
    // The switch is flipped in copies, so a failed write leaves g_mods agreeing with what was last
    // stored.
    bool romfs = m->romfs_on, exefs = m->exefs_on;
    (r->part == 0 ? romfs : exefs) = !(r->part == 0 ? romfs : exefs);
    std::string error;
    // Both parts are written each time; the one this row does not show keeps its value.
    if (!services::fs::write_mod_ini(m->path, romfs, exefs, &error)) {
        log_message(LOG_WARN, kCat, "%s: %s", m->name.c_str(), error.c_str());
        return 1;
    }
    m->romfs_on = romfs;
    m->exefs_on = exefs;
    log_message(LOG_INFO, kCat, "%s: %s %s (mod.ini)", m->name.c_str(), r->part == 0 ? "romfs" : "exefs",
                part_on(*m, r->part) ? "on" : "off");
    return 13;
}

} // namespace

void build_mod_menu() {
    g_mods = services::fs::mods_snapshot();
    g_rows.clear();
    for (uint8_t part = 0; part < 2; ++part) {
        // An unchanged size after the inner loop means no mod has this part. With mod 0 holding
        // both parts and mod 1 only exefs, the rows are (0, RomFS), (0, ExeFS), (1, ExeFS).
        const size_t before = g_rows.size();
        for (size_t i = 0; i < g_mods.size(); ++i) {
            const services::fs::ModInfo& m = g_mods[i];
            if (part == 0 ? !m.has_romfs : !m.has_exefs) continue;
            // Hook sites are counted for ExeFS rows only, so RomFS rows carry 0.
            g_rows.push_back(
                {int32_t(i), part,
                 part == 1 ? services::fs::missing_hook_sites(m, services::fs::build_hook_sites()) : 0});
        }
        if (g_rows.size() == before) g_rows.push_back({-1, part, 0});
    }
}

const std::vector<ModMenuRow>& mod_menu_rows() {
    return g_rows;
}

QornPickListRequest mod_menu_request() {
    QornPickListRequest r{};
    r.size = sizeof r;
    r.tab_count = 2;
    r.tab_labels[0] = "RomFS";
    r.tab_labels[1] = "ExeFS";
    // The count is fixed here while the callbacks read the live vectors, so rebuilding the rows
    // calls for a new request.
    r.row_count = int32_t(g_rows.size());
    r.tab_of_row = tab_of_row;
    r.row_text = row_text;
    r.row_value = row_value;
    r.row_help = row_help;
    r.activate = activate;
    return r;
}

void open_mod_menu(GuestContext* ctx) {
    build_mod_menu();
    const QornPickListRequest request = mod_menu_request();
    // x[0] is still the entry at this point and is overwritten with the result only afterwards.
    if (port::open_pick_list(*ctx, ctx->x[0], request)) {
        log_message(LOG_INFO, kCat, "mod menu opened: %zu mod(s)", g_mods.size());
        ctx->x[0] = 9;
        return;
    }
    log_message(LOG_WARN, kCat,
                "the mod menu could not be opened (the Options screen hook is not available)");
    ctx->x[0] = 1;
}

} // namespace zelk::ui
