#pragma once
// Code mods: the players' libraries in the "exefs" folders of enabled mods. Each is loaded with
// its own host API table (its nxmod_early runs then), and started at the game's first frame
// (its nxmod_init runs then; 0 accepts and enables its hooks, anything else removes them).
#include <qorn/mod_api.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/dynlib.h"
#include "services/fs/mod_folders.h"

struct GuestContext;

namespace zelk::services::mods {

struct CodeMod;

// A hook added through the host API. The registry calls a trampoline that runs the mod's
// callback only while `enabled` is set; records are never freed (a removed hook's trampoline
// may still be running on another thread).
struct ModHook {
    std::atomic<bool> enabled{false};
    uint8_t kind = 0;
    QornInlineHookFn inline_callback = nullptr;
    QornHookFn callback = nullptr;
    void* user = nullptr;
    uint32_t id = 0;
    CodeMod* owner = nullptr; // null: added outside a mod's load or start
};

struct CodeMod {
    std::string name;
    std::filesystem::path folder; // the mod folder
    std::string folder_text;      // as handed to nxmod_early and nxmod_init
    std::string library;          // the library's file name
    platform::LibHandle handle = nullptr;
    QornModEntryFn init = nullptr;
    std::vector<ModHook*> hooks; // live hooks, enabled or removed as a whole
    // Hooks, callbacks, panels and file edits ever added: a library that added any stays
    // loaded for good, since its code may still be running or referenced.
    size_t registrations = 0;
    bool started = false;
    bool declined = false;
    QornModApi api{}; // this mod's host API table
};

struct FrameCallback {
    QornFrameFn callback = nullptr;
    void* user = nullptr;
    CodeMod* owner = nullptr; // the mod being started when it was added, else null
};

struct ModPanelEntry {
    std::string title, description;
    QornPanelDrawFn draw = nullptr;
    void* user = nullptr;
    CodeMod* owner = nullptr;
};

struct ModState {
    std::mutex mutex; // guards everything below that is not atomic
    std::vector<fs::ModInfo> mods;
    std::vector<CodeMod*> code_mods; // every record made, never freed
    std::vector<CodeMod*> loaded;    // load order
    std::vector<FrameCallback> frame_callbacks;
    std::vector<ModPanelEntry> panels;
    std::unordered_map<uint32_t, ModHook*> hooks_by_id;
    std::atomic<bool> panel_flag{false};
    std::atomic<CodeMod*> current{nullptr}; // the mod being loaded or started
    std::atomic<QornZstdDecompressFn> zstd_decompress{nullptr};
    std::atomic<QornZstdCompressFn> zstd_compress{nullptr};
    bool first_frame = false;
    bool code_mods_loaded = false; // load_code_mods ran
    size_t loaded_count = 0;
    bool code_mods_started = false; // start_code_mods ran
};

// The process-wide mod state, made once and never destroyed.
ModState& ensure_mod_state();

// Runs once: warns about mods whose hook sites are missing from this build and loads the
// enabled mods' code libraries ([fs] dll_mods), calling their nxmod_early. The start-up calls it
// before the RomFS image is laid out, so that mods' file edits are in place for the first
// lookup; start_code_mods calls it when that has not happened. Returns the number loaded.
size_t load_code_mods();
// Runs once: load_code_mods, then, when any code mod is loaded, places the first-frame hook at
// game base + offset. Returns the number of code mods loaded.
size_t start_code_mods(uint64_t game_base, uint64_t frame_update_offset);

// Loads one library of a mod; null (with a warning) when it does not load, has no nxmod_init
// or its nxmod_early declines.
CodeMod* load_code_mod(const fs::ModInfo& mod, const std::filesystem::path& library);
void add_loaded_mod(CodeMod* mod);
// The code libraries of a mod's "exefs" folder, by name.
std::vector<std::filesystem::path> code_libraries_of(const fs::ModInfo& mod);

// Host API entry: a null callback is ignored.
void add_frame_callback(QornFrameFn callback, void* user);

// The first-frame hook's body: starts the loaded mods on the first call, then runs the frame
// callbacks (outside the lock, so callbacks may add callbacks for the next frame).
void mod_frame_boundary(GuestContext* ctx);
int32_t mod_frame_boundary_hook(GuestContext* ctx, uint64_t site, void* user);
// Told "game's first frame update" on the first frame (the start-up milestones keep it).
using ModBootStepObserver = void (*)(const char* step);
void set_mod_boot_step_observer(ModBootStepObserver observer);

// Copies of the loaded-mod list and of one mod's fields, for the overlay and tests.
std::vector<CodeMod*> loaded_code_mods();

} // namespace zelk::services::mods
