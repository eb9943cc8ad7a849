/*
 * Loads the mods' native libraries and runs them in step with the game. load_code_mods scans the
 * mods, opens their libraries and calls the optional nxmod_early; start_code_mods then hooks the
 * game's frame update, and the first pass through that hook calls nxmod_init before the frame
 * callbacks run. One ModState holds the records under its mutex, which is released around these
 * calls into mods because host API entries such as add_frame_callback lock it themselves. While an
 * entry function runs, `current` names its mod, so that what it adds is booked to it.
 */
#include "services/mods/code_mods.h"

#include <algorithm>
#include <system_error>

#include "core/log.h"
#include "guest/hook_registry.h"
#include "guest/site_list.h"
#include "platform/code_library.h"
#include "services/mods/list_interface.h"
#include "services/mods/mod_api.h"
#include "services/mods/mod_panels.h"

namespace zelk::services::mods {
namespace sfs = std::filesystem;

namespace {

std::atomic<ModBootStepObserver> g_boot_step{nullptr};

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The suffix must already be lower case, since only the name's tail is folded. The strict
// comparison refuses a bare suffix: with ".dll", "Mod.DLL" passes and ".dll" does not.
bool ends_with_suffix(const std::string& name, const std::string& suffix) {
    return name.size() > suffix.size() && lower_ascii(name.substr(name.size() - suffix.size())) == suffix;
}

// Closes a library that never handed the runtime anything of its own; one that did stays loaded.
void release_library_locked(CodeMod& mod) {
    // Tests registrations and not the hook list: that list may be empty again while a removed hook
    // is still running on another thread, and closing the library would take its code away.
    if (mod.registrations == 0 && mod.handle) {
        platform::close_library(mod.handle);
        mod.handle = nullptr;
    }
}

// A declined mod: its hooks are removed, its frame callbacks and panels dropped.
void decline_locked(ModState& s, CodeMod& mod) {
    // The caller holds s.mutex. The library goes last, once the hooks, callbacks and panels that
    // point into its code are out of the lists, and the panel flag is refreshed after the panels
    // have been dropped.
    mod.declined = true;
    remove_mod_hooks_locked(mod);
    std::erase_if(s.frame_callbacks, [&](const FrameCallback& f) { return f.owner == &mod; });
    std::erase_if(s.panels, [&](const ModPanelEntry& p) { return p.owner == &mod; });
    refresh_panel_flag_locked();
    release_library_locked(mod);
}

void start_loaded_mods() {
    ModState& s = ensure_mod_state();
    // Works on a copy of the list, so the lock need not be held across the loop.
    std::vector<CodeMod*> mods = loaded_code_mods();
    for (CodeMod* mod : mods) {
        {
            std::lock_guard<std::mutex> lock(s.mutex);
            if (mod->started || mod->declined) continue;
        }
        // nxmod_init must run without the lock: std::mutex is not recursive, so an
        // add_frame_callback made from inside it would deadlock. `current` is cleared straight
        // afterwards so that later additions are not booked to this mod.
        s.current.store(mod, std::memory_order_release);
        int32_t result = mod->init(&mod->api, mod->folder_text.c_str());
        s.current.store(nullptr, std::memory_order_release);
        std::lock_guard<std::mutex> lock(s.mutex);
        if (result != 0) {
            decline_locked(s, *mod);
            log_message(LOG_WARN, "mods",
                        "%s: declined to start (nxmod_init returned %d); its hooks are removed",
                        mod->name.c_str(), result);
            continue;
        }
        mod->started = true;
        // Hooks start out disabled, so those added in nxmod_early or nxmod_init begin to run
        // together here, after the mod has accepted.
        enable_mod_hooks_locked(*mod);
        refresh_panel_flag_locked();
        log_message(LOG_INFO, "mods", "%s: code mod started (%zu hooks)", mod->name.c_str(),
                    mod->hooks.size());
    }
}

} // namespace

ModState& ensure_mod_state() {
    // A function-local static is initialised once even when threads race for it. The object is not
    // freed, so code still running at process exit can use it, and the zstd pair is in place
    // before anyone sees the state.
    static ModState* state = [] {
        auto* s = new ModState();
        ModZstdPair own = runtime_zstd_pair();
        s->zstd_decompress.store(own.decompress);
        s->zstd_compress.store(own.compress);
        return s;
    }();
    return *state;
}

std::vector<sfs::path> code_libraries_of(const fs::ModInfo& mod) {
    std::vector<sfs::path> out;
    const std::string suffix = platform::code_library_suffix();
    std::error_code ec;
    sfs::directory_iterator it(mod.path / "exefs", ec), end;
    // A missing "exefs" folder sets ec and gives an empty list. Each entry has its own ec2, so a
    // file that cannot be examined is skipped without ending the walk.
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code ec2;
        if (it->is_regular_file(ec2) && !ec2 && ends_with_suffix(it->path().filename().string(), suffix))
            out.push_back(it->path());
    }
    // Directory order is unspecified, so sorting keeps the load order the same from run to run.
    // Names compare byte by byte: "B.dll" comes before "a.dll".
    std::sort(out.begin(), out.end(), [](const sfs::path& a, const sfs::path& b) {
        return a.filename().string() < b.filename().string();
    });
    return out;
}

CodeMod* load_code_mod(const fs::ModInfo& mod, const sfs::path& library) {
    ModState& s = ensure_mod_state();
    std::error_code ec;
    sfs::path absolute = sfs::absolute(library, ec);
    const std::string file = library.filename().string();
    std::string error;
    // A path that cannot be made absolute counts as a failed load, and the warning then takes its
    // reason from ec instead of error.
    platform::LibHandle handle = ec ? nullptr : platform::open_code_library(absolute.string(), &error);
    if (!handle) {
        log_message(LOG_WARN, "mods", "%s: cannot load %s (%s): its code is left out", mod.name.c_str(),
                    file.c_str(), ec ? ec.message().c_str() : error.c_str());
        return nullptr;
    }
    auto init = reinterpret_cast<QornModEntryFn>(platform::library_symbol(handle, "nxmod_init"));
    if (!init) {
        platform::close_library(handle);
        log_message(LOG_WARN, "mods", "%s: %s has no nxmod_init: it is not a code mod and is left out",
                    mod.name.c_str(), file.c_str());
        return nullptr;
    }
    // The record must be complete before nxmod_early, which receives pointers into it. It stays in
    // code_mods even if the mod declines, because hooks and callbacks refer to their owner by raw
    // pointer.
    auto* cm = new CodeMod();
    cm->name = mod.name;
    cm->folder = mod.path;
    cm->folder_text = sfs::absolute(mod.path, ec).string();
    cm->library = file;
    cm->handle = handle;
    cm->init = init;
    cm->api = make_mod_api();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.code_mods.push_back(cm);
    }
    // This entry point is optional; a library without it goes straight on to the loaded list.
    if (auto early = reinterpret_cast<QornModEntryFn>(platform::library_symbol(handle, "nxmod_early"))) {
        s.current.store(cm, std::memory_order_release);
        int32_t result = early(&cm->api, cm->folder_text.c_str());
        s.current.store(nullptr, std::memory_order_release);
        if (result != 0) {
            std::lock_guard<std::mutex> lock(s.mutex);
            decline_locked(s, *cm);
            log_message(LOG_WARN, "mods",
                        "%s: declined to load (nxmod_early returned %d); its hooks are removed",
                        cm->name.c_str(), result);
            return nullptr;
        }
    }
    // Joins the list only now, so start_loaded_mods does not see a mod that declined in
    // nxmod_early.
    add_loaded_mod(cm);
    log_message(LOG_INFO, "mods", "%s: code mod loaded (%s)", cm->name.c_str(), file.c_str());
    return cm;
}

void add_loaded_mod(CodeMod* mod) {
    ModState& s = ensure_mod_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.loaded.push_back(mod);
}

std::vector<CodeMod*> loaded_code_mods() {
    ModState& s = ensure_mod_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.loaded;
}

size_t load_code_mods() {
    ModState& s = ensure_mod_state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // The flag is raised before the work begins, so a later call scans nothing and returns the
        // count the first one stored.
        if (s.code_mods_loaded) return s.loaded_count;
        s.code_mods_loaded = true;
    }
    // Comes before any library is opened, so the interface is registered by the time an
    // nxmod_early runs.
    register_list_interface();
    fs::ModSettings settings = fs::read_mod_settings();
    std::vector<fs::ModInfo> mods = fs::scan_mods(settings);
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.mods = mods;
    }
    for (const fs::ModInfo& mod : mods)
        if (mod.exefs_used())
            fs::report_missing_hook_sites(mod, fs::missing_hook_sites(mod, fs::build_hook_sites()));
    // Placed after the hook-site report, so missing sites are warned about even with code mods
    // off. loaded_count stays 0, and later calls return that.
    if (!settings.dll_mods) {
        log_message(LOG_INFO, "mods", "code mods (exefs/*%s) are off ([fs] dll_mods = false)",
                    platform::code_library_suffix());
        return 0;
    }
    size_t loaded = 0;
    for (const fs::ModInfo& mod : mods) {
        if (!mod.exefs_used()) continue;
        // Counts libraries, not mods: a mod with two libraries gets two records and adds 2 when
        // both load.
        for (const sfs::path& library : code_libraries_of(mod))
            if (load_code_mod(mod, library)) ++loaded;
    }
    std::lock_guard<std::mutex> lock(s.mutex);
    s.loaded_count = loaded;
    return loaded;
}

size_t start_code_mods(uint64_t game_base, uint64_t frame_update_offset) {
    ModState& s = ensure_mod_state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // A repeated call returns 0, not the earlier count, and places no second hook.
        if (s.code_mods_started) return 0;
        s.code_mods_started = true;
    }
    size_t loaded = load_code_mods();
    if (loaded == 0) return 0;
    // nxmod_init runs from the frame hook, so without an offset there is nowhere to start the mods
    // from. Otherwise the site is the sum: base 0x80000000 and offset 0x1200 give 0x80001200.
    if (frame_update_offset == 0)
        log_message(LOG_WARN, "mods",
                    "the game names no frame boundary: code mods are loaded but never started");
    else
        add_entry_hook(game_base + frame_update_offset, mod_frame_boundary_hook, nullptr);
    return loaded;
}

void add_frame_callback(QornFrameFn callback, void* user) {
    if (!callback) return;
    ModState& s = ensure_mod_state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The owner is null when the call comes from outside a mod's load or start, for example from a
    // running frame callback; declining a mod then leaves that entry in place. With an owner, the
    // raised count keeps its library loaded.
    CodeMod* owner = s.current.load(std::memory_order_acquire);
    if (owner) ++owner->registrations;
    s.frame_callbacks.push_back({callback, user, owner});
}

void mod_frame_boundary(GuestContext* ctx) {
    ModState& s = ensure_mod_state();
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Tested and set under the lock, so one call alone sees `first` as true, even if two
        // threads reach the boundary together.
        if (!s.first_frame) first = s.first_frame = true;
    }
    if (first) {
        if (ModBootStepObserver observer = g_boot_step.load(std::memory_order_acquire))
            observer("game's first frame update");
        start_loaded_mods();
    }
    std::vector<FrameCallback> callbacks;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        // Taken after the mods have started, so a callback added in nxmod_init already runs in
        // this first frame.
        callbacks = s.frame_callbacks;
    }
    for (const FrameCallback& f : callbacks)
        f.callback(ctx, f.user);
}

void set_mod_boot_step_observer(ModBootStepObserver observer) {
    g_boot_step.store(observer, std::memory_order_release);
}

int32_t mod_frame_boundary_hook(GuestContext* ctx, uint64_t, void*) {
    mod_frame_boundary(ctx);
    return 0; // the game's own frame update runs on
}

} // namespace zelk::services::mods
