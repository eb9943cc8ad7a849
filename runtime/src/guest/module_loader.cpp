// Loaded images: the loader state, symbol and address questions, and the host link that
// applies relocations (RELA, JMPREL, RELR, TLS) and binds imports.
#include "guest/module_loader.h"

#include "core/log.h"
#include "core/metrics.h"
#include "guest/hle_thunks.h"
#include "guest/module_loader_internal.h"

#include <cstdarg>
#include <cstdio>

namespace zelk {

// Allocated once and never destroyed, so code running during static initialization or process exit
// can still lock it. It is recursive because link_image holds it while calling resolve_symbol,
// which locks it again.
std::recursive_mutex& loader_mutex() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

namespace loader {

LoaderState& state() {
    static LoaderState* s = new LoaderState;
    return *s;
}

// Each image is released while its GuestImage still exists; clearing the vector then destroys the
// objects, so pointers from find_image, image_at or snapshot_images dangle afterwards. Preferred
// host names and host data symbols stay registered.
void forget_images_for_testing() {
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    LoaderState& s = state();
    for (auto& img : s.images)
        release_image(img.get());
    s.images.clear();
    s.next_free = 0;
    s.tls = {};
    s.tls_published = false;
}

} // namespace loader

namespace {

using loader::get_le;
using loader::inside;
using loader::mapped;

constexpr uint32_t R_AARCH64_ABS64 = 257, R_AARCH64_GLOB_DAT = 1025, R_AARCH64_JUMP_SLOT = 1026,
                   R_AARCH64_RELATIVE = 1027, R_AARCH64_TLS_DTPMOD64 = 1028, R_AARCH64_TLS_DTPREL64 = 1029,
                   R_AARCH64_TLS_TPREL64 = 1030;

// The single static instance registers the gauges during static initialization. Each callback
// takes the loader mutex when it is read, so a reading waits for a link in progress.
struct Gauges {
    Gauges() {
        register_gauge("loader.modules", [] {
            std::lock_guard<std::recursive_mutex> lock(loader_mutex());
            return static_cast<int64_t>(loader::state().images.size());
        });
        register_gauge("loader.data_symbols", [] {
            std::lock_guard<std::recursive_mutex> lock(loader_mutex());
            return static_cast<int64_t>(loader::state().host_data_symbols.size());
        });
        register_gauge("loader.overrides", [] {
            std::lock_guard<std::recursive_mutex> lock(loader_mutex());
            return static_cast<int64_t>(loader::state().preferred_host_names.size());
        });
    }
};
const Gauges g_gauges;

// Indexes only defined, non-local, named symbols. emplace keeps the first entry, so the earliest
// symbol in table order wins for a duplicate name. The index is built once and holds positions, so
// the symbol vector must be complete before the first lookup and not be reordered later.
void build_name_index(GuestImage* img) {
    std::call_once(img->name_index_once, [img] {
        for (size_t i = 0; i < img->symbols.size(); ++i) {
            const ImageSymbol& s = img->symbols[i];
            if (s.section != 0 && s.binding != 0 && !s.name.empty()) img->name_index.emplace(s.name, i);
        }
    });
}

// A slot's file address and the eight bytes it held before one relocation, kept so link_image can
// undo the write.
struct Remembered {
    uint64_t offset;
    uint64_t value;
};

// Does no bounds check: callers test slot_outside first. memcpy lets the slot be unaligned.
void write_slot(GuestImage* img, uint64_t file_addr, uint64_t value) {
    std::memcpy(mapped(img, file_addr), &value, 8);
}
uint64_t read_slot(GuestImage* img, uint64_t file_addr) {
    return get_le<uint64_t>(mapped(img, file_addr));
}

// True unless all eight bytes lie within [lo, hi). Testing off > hi first keeps hi - off from
// wrapping. With lo 0 and hi 0x1000, 0xFF8 is accepted and 0xFF9 is refused.
bool slot_outside(const GuestImage* img, uint64_t off) {
    return off < img->lo || off > img->hi || img->hi - off < 8;
}

// The value of a symbol defined in this image, for the TLS relocations.
uint64_t own_tls_value(const GuestImage* img, uint32_t index) {
    // Index 0 or an undefined symbol contributes 0, which leaves the addend alone to carry the
    // offset.
    if (index == 0 || index >= img->symbols.size() || img->symbols[index].section == 0) return 0;
    return img->symbols[index].value;
}

// Applies one table of 24-byte RELA entries. An absent table succeeds, and only a table outside
// the image fails; bad slots and unknown types are counted and passed over.
bool apply_rela_table(GuestImage* img, uint64_t table, uint64_t table_size, bool keep,
                      std::vector<Remembered>& remembered, uint64_t& unhandled_logged) {
    if (!table || !table_size) return true;
    if (!inside(img, table, table_size)) {
        log_message(LOG_ERROR, "loader", "%s: relocation table is outside the image", img->name.c_str());
        return false;
    }
    RelocCounters& c = img->relocs;
    // at never exceeds table_size, so the subtraction cannot wrap, and a trailing partial entry is
    // ignored: 50 bytes yield entries at 0 and 24, then 2 bytes remain and the loop ends.
    for (uint64_t at = 0; table_size - at >= 24; at += 24) {
        const uint8_t* e = mapped(img, table + at);
        uint64_t off = get_le<uint64_t>(e), info = get_le<uint64_t>(e + 8);
        int64_t addend = get_le<int64_t>(e + 16);
        // The low half of info is the type and the high half the symbol index: 0x0000000500000401
        // is type 1025 (GLOB_DAT) for symbol 5.
        uint32_t type = static_cast<uint32_t>(info), sym = static_cast<uint32_t>(info >> 32);
        ++c.total;
        if (slot_outside(img, off)) {
            // Counted and skipped: writing it would land outside the image.
            ++c.outside;
            log_message(LOG_WARN, "loader", "%s: relocation at 0x%llx is outside the image",
                        img->name.c_str(), (unsigned long long)off);
            continue;
        }
        // Must follow the bounds check, since it reads the slot, and precede the write, which
        // overwrites the value.
        if (keep) remembered.push_back({off, read_slot(img, off)});
        uint64_t a = static_cast<uint64_t>(addend);
        switch (type) {
        case R_AARCH64_RELATIVE:
            ++c.relative;
            // The addend is a file address, so adding the slide gives the guest address; what the
            // slot held is ignored. Unsigned arithmetic makes a negative slide work by wrapping.
            write_slot(img, off, static_cast<uint64_t>(img->slide) + a);
            break;
        case R_AARCH64_TLS_DTPMOD64:
            ++c.tls;
            write_slot(img, off, 1);
            break;
        case R_AARCH64_TLS_DTPREL64:
            ++c.tls;
            write_slot(img, off, own_tls_value(img, sym) + a);
            break;
        case R_AARCH64_TLS_TPREL64:
            ++c.tls;
            // Offset from the thread pointer: symbol value 0x20, addend 8 and tp_offset 0x10 store
            // 0x38. The slide plays no part.
            write_slot(img, off, own_tls_value(img, sym) + a + img->tls.tp_offset);
            break;
        case R_AARCH64_ABS64:
        case R_AARCH64_GLOB_DAT:
        case R_AARCH64_JUMP_SLOT: {
            (type == R_AARCH64_ABS64 ? c.abs64 : type == R_AARCH64_GLOB_DAT ? c.glob_dat : c.jump_slot)++;
            bool weak_null = false;
            uint64_t target = resolve_symbol(img, sym, &weak_null);
            // An absent weak symbol stores plain 0 without the addend, because guest code tests
            // such a slot against null.
            write_slot(img, off, weak_null ? 0 : target + a);
            break;
        }
        default:
            ++c.unhandled;
            // The slot is left as it was. The log counter is shared by both RELA tables of one
            // link, so at most eight lines appear while the unhandled counter goes on counting.
            if (unhandled_logged++ < 8)
                log_message(LOG_WARN, "loader", "%s: relocation type %u (sym %u) at 0x%llx is not handled",
                            img->name.c_str(), type, sym, (unsigned long long)off);
            break;
        }
    }
    return true;
}

// RELR entries carry no addend: the slot already holds a file address, and the slide is added in
// place. Applying the table twice would therefore add the slide twice.
bool apply_relr(GuestImage* img, bool keep, std::vector<Remembered>& remembered) {
    const DynamicValues& d = img->dynamic;
    if (!d.relr || !d.relrsz) return true;
    if (!inside(img, d.relr, d.relrsz)) {
        log_message(LOG_ERROR, "loader", "%s: DT_RELR table is outside the image", img->name.c_str());
        return false;
    }
    RelocCounters& c = img->relocs;
    auto relocate = [&](uint64_t addr) {
        ++c.total;
        if (slot_outside(img, addr)) {
            ++c.outside;
            return;
        }
        ++c.relative;
        uint64_t old = read_slot(img, addr);
        if (keep) remembered.push_back({addr, old});
        write_slot(img, addr, old + static_cast<uint64_t>(img->slide));
    };
    uint64_t where = 0;
    for (uint64_t at = 0; d.relrsz - at >= 8; at += 8) {
        uint64_t entry = get_le<uint64_t>(mapped(img, d.relr + at));
        // An even entry is a slot address; an odd one is a bitmap over the 63 words from where.
        // After entry 0x1000, where is 0x1008; bitmap 0b101 has bit 2 set and relocates 0x1010,
        // then where moves on 504 bytes to 0x1200.
        if ((entry & 1) == 0) {
            relocate(entry);
            where = entry + 8;
        } else {
            for (unsigned bit = 1; bit < 64; ++bit)
                if ((entry >> bit) & 1) relocate(where + 8ull * (bit - 1));
            where += 63 * 8;
        }
    }
    return true;
}

} // namespace

GuestImage* loader_error(std::string* error, const char* format, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, format);
    // A message longer than 511 characters is cut to fit the buffer.
    std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (error) *error = buf;
    log_message(LOG_ERROR, "loader", "%s", buf);
    return nullptr;
}

// Tries sources in a fixed order: preferred host name, own definition, table boundary names, other
// images, host data, host function, weak null, logging stub. *weak_null tells an absent weak
// symbol from other zero results.
uint64_t resolve_symbol(GuestImage* img, uint32_t index, bool* weak_null) {
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    loader::LoaderState& st = loader::state();
    if (weak_null) *weak_null = false;
    RelocCounters& c = img->relocs;
    if (index == 0) return 0;
    if (index >= img->symbols.size()) {
        log_message(LOG_WARN, "loader", "%s: relocation names symbol %u beyond the table (%zu)",
                    img->name.c_str(), index, img->symbols.size());
        return 0;
    }
    const ImageSymbol& s = img->symbols[index];
    // Tested before the image's own definition, so a preferred host function replaces even a
    // symbol the image defines itself.
    if (!s.name.empty() && st.preferred_host_names.count(s.name)) {
        ++c.hle;
        return hle_address(s.name.c_str());
    }
    if (s.section != 0) {
        ++c.own;
        // TLS symbols (type 6) hold an offset in the TLS block and absolute ones (section 0xFFF1)
        // a fixed value, so neither gets the slide.
        return (s.type == 6 || s.section == 0xFFF1) ? s.value : s.value + static_cast<uint64_t>(img->slide);
    }
    const DynamicValues& d = img->dynamic;
    // Imports naming the bounds of this image's own relocation tables. With slide 0x8000000, rela
    // 0x500 and relasz 0x30, the start is 0x8000500 and the end 0x8000530. Other names with this
    // prefix fall through to the searches below.
    if (s.name.size() > 6 && s.name.compare(0, 6, "__rel_") == 0) {
        uint64_t slide = static_cast<uint64_t>(img->slide);
        if (s.name == "__rel_dyn_start") return ++c.own, slide + d.rela;
        if (s.name == "__rel_dyn_end") return ++c.own, slide + d.rela + d.relasz;
        if (s.name == "__rel_plt_start") return ++c.own, slide + d.jmprel;
        if (s.name == "__rel_plt_end") return ++c.own, slide + d.jmprel + d.pltrelsz;
    }
    // The first definer in load order wins. The other image need not be linked yet, since its
    // symbol addresses depend only on value and slide.
    for (const auto& other : st.images) {
        if (other.get() == img) continue;
        if (uint64_t a = image_find_symbol(other.get(), s.name.c_str())) {
            ++c.other_module;
            return a;
        }
    }
    auto data = st.host_data_symbols.find(s.name);
    if (data != st.host_data_symbols.end()) {
        ++c.host_data;
        return data->second;
    }
    if (!s.name.empty() && find_host_symbol(s.name.c_str())) {
        ++c.hle;
        return hle_address(s.name.c_str());
    }
    // Weak binding (2) matters only after all other sources fail, so a weak import still binds
    // wherever a definition exists.
    if (s.binding == 2) {
        ++c.weak_null;
        if (weak_null) *weak_null = true;
        return 0;
    }
    ++c.stub;
    log_message(LOG_WARN, "loader", "%s: import %s has no host implementation: bound to a logging stub",
                img->name.c_str(), s.name.c_str());
    return hle_address(s.name.c_str());
}

// Relocates one image, binds its imports and protects its pages. With keep set, the relocated
// slots are put back afterwards, so only the counters, log, TLS template and protections remain.
bool link_image(GuestImage* img, bool keep) {
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    // A second pass would add the slide to the RELR slots again.
    if (img->linked) return true;
    bool ok = true;
    std::vector<Remembered> remembered;
    uint64_t unhandled_logged = 0;
    // The &= does not short-circuit, so later tables are still applied after one fails.
    ok &= apply_rela_table(img, img->dynamic.rela, img->dynamic.relasz, keep, remembered, unhandled_logged);
    ok &=
        apply_rela_table(img, img->dynamic.jmprel, img->dynamic.pltrelsz, keep, remembered, unhandled_logged);
    ok &= apply_relr(img, keep, remembered);
    const DynamicValues& d = img->dynamic;
    if ((d.init_array && d.init_arraysz && !inside(img, d.init_array, d.init_arraysz)) ||
        (d.fini_array && d.fini_arraysz && !inside(img, d.fini_array, d.fini_arraysz))) {
        log_message(LOG_ERROR, "loader", "%s: init/fini array is outside the image", img->name.c_str());
        ok = false;
    }
    if (keep) {
        // Undone newest first, so a slot relocated twice ends with its oldest value: if it went
        // from 0x10 to A to B, the walk writes A, then 0x10.
        for (size_t i = remembered.size(); i-- > 0;)
            write_slot(img, remembered[i].offset, remembered[i].value);
        if (!remembered.empty())
            log_message(
                LOG_INFO, "loader",
                "%s: %zu relocated slots restored to the image's values for the guest's dynamic linker",
                img->name.c_str(), remembered.size());
    }
    loader::LoaderState& st = loader::state();
    // The first linked image with a TLS segment supplies the process template; later ones do not
    // replace it.
    if (img->tls.mem_size && !st.tls_published) {
        st.tls = {img->tls.address, img->tls.file_size, img->tls.mem_size, img->tls.align,
                  img->tls.tp_offset};
        st.tls_published = true;
    }
    // Comes after the relocations and the restore, because both write to pages that may lose write
    // access here.
    loader::protect_image(img);
    img->linked = true;
    const RelocCounters& c = img->relocs;
    log_message(LOG_INFO, "loader",
                "linked %s: %zu relocations (relative %zu, abs64 %zu, glob_dat %zu, jump_slot %zu, tls %zu, "
                "unhandled %zu); "
                "targets: own %zu, other module %zu, host data %zu, hle %zu, weak null %zu, stub %zu",
                img->name.c_str(), size_t(c.total), size_t(c.relative), size_t(c.abs64), size_t(c.glob_dat),
                size_t(c.jump_slot), size_t(c.tls), size_t(c.unhandled), size_t(c.own),
                size_t(c.other_module), size_t(c.host_data), size_t(c.hle), size_t(c.weak_null),
                size_t(c.stub));
    return ok;
}

bool link_images() {
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    loader::LoaderState& st = loader::state();
    bool keep = false;
    // Decided before any image is linked, since keep applies to all of them and rtld may stand
    // anywhere in the load order.
    for (const auto& img : st.images)
        if (img->name == "rtld" && img->dynamic.relr && img->dynamic.relrsz) keep = true;
    bool ok = true;
    for (const auto& img : st.images)
        ok &= link_image(img.get(), keep);
    return ok;
}

void protect_unlinked_images() {
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    for (const auto& img : loader::state().images)
        if (!img->linked) loader::protect_image(img.get());
}

// Returns 0 when the name is not defined here, which callers treat as not found and go on
// searching.
uint64_t image_find_symbol(GuestImage* img, const char* name) {
    if (!img || !name) return 0;
    build_name_index(img);
    auto it = img->name_index.find(name);
    if (it == img->name_index.end()) return 0;
    const ImageSymbol& s = img->symbols[it->second];
    return s.section == 0xFFF1 ? s.value : s.value + static_cast<uint64_t>(img->slide);
}

uint64_t find_guest_symbol(const char* name) {
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    for (const auto& img : loader::state().images)
        if (uint64_t a = image_find_symbol(img.get(), name)) return a;
    return 0;
}

GuestImage* image_at(uint64_t a) {
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    // One unsigned comparison covers both ends: an address below base wraps to a huge value and
    // fails the span test.
    for (const auto& img : loader::state().images)
        if (a - img->base < img->span) return img.get();
    return nullptr;
}

GuestImage* find_image(const char* name) {
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    for (const auto& img : loader::state().images)
        if (img->name == name) return img.get();
    return nullptr;
}

// The vector is a copy, but the images still belong to the loader state.
std::vector<GuestImage*> snapshot_images() {
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    std::vector<GuestImage*> out;
    for (const auto& img : loader::state().images)
        out.push_back(img.get());
    return out;
}

// Picks the nearest symbol at or below the address, without regard to its size: with symbols at
// 0x100 and 0x180, address 0x190 gives the second one +0x10. Takes no lock itself;
// describe_address calls it under the loader mutex.
std::string image_symbol_at(const GuestImage* img, uint64_t a) {
    const ImageSymbol* best = nullptr;
    uint64_t best_at = 0;
    uint64_t slide = static_cast<uint64_t>(img->slide);
    for (const ImageSymbol& s : img->symbols) {
        // Types above 2 (sections, files, TLS) and absolute symbols do not mark a place in the
        // image.
        if (s.name.empty() || s.section == 0 || s.section == 0xFFF1 || s.type > 2) continue;
        uint64_t at = s.value + slide;
        if (at > a) continue;
        if (!best || at > best_at) {
            best = &s;
            best_at = at;
        }
    }
    if (!best) return {};
    char buf[256];
    std::snprintf(buf, sizeof buf, "%s+0x%llx", best->name.c_str(), (unsigned long long)(a - best_at));
    return buf;
}

std::string describe_address(uint64_t a) {
    char buf[384];
    if (HleRecord* r = hle_record_at(a)) {
        std::snprintf(buf, sizeof buf, "hle:%s", r->name.c_str());
        return buf;
    }
    // Held across both lookups, so the image cannot be released between finding it and reading its
    // symbols.
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    if (GuestImage* img = image_at(a)) {
        std::string sym = image_symbol_at(img, a);
        if (sym.empty())
            std::snprintf(buf, sizeof buf, "%s+0x%llx", img->name.c_str(),
                          (unsigned long long)(a - img->base));
        else
            std::snprintf(buf, sizeof buf, "%s+0x%llx (%s)", img->name.c_str(),
                          (unsigned long long)(a - img->base), sym.c_str());
        return buf;
    }
    std::snprintf(buf, sizeof buf, "0x%llx", (unsigned long long)a);
    return buf;
}

// All zero until link_image has published a template.
TlsTemplate process_tls_template() {
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    return loader::state().tls;
}

// Affects only symbols resolved afterwards, so names must be marked before linking; slots already
// bound keep their targets.
void prefer_host_symbol(const char* name) {
    if (!name) return;
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    loader::state().preferred_host_names.insert(name);
}

bool is_preferred_host_symbol(const char* name) {
    if (!name) return false;
    std::lock_guard<std::recursive_mutex> lock(loader_mutex());
    return loader::state().preferred_host_names.count(name) != 0;
}

} // namespace zelk
