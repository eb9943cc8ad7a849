// Loading and saving "controls.ini". Saves go through "<path>.tmp" and a rename; here a rename
// replaces even a read-only file and the superuser may write into a read-only folder, so a
// save first checks the file's and the folder's write permission and refuses as the desktop
// system would.
#include "hid/play_settings_file.h"

#include "audio/output_volume.h"
#include "core/config.h"
#include "core/log.h"
#include "core/settings_file.h"
#include "core/title_profile.h"
#include "guest/title_info.h"
#include "hid/bindings.h"
#include "hid/controls_profile.h"
#include "hid/play_settings_parser.h"
#include "hid/play_settings_tables.h"
#include "play/play_state.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

namespace zelk::hid {
namespace fs = std::filesystem;
namespace {

// Brings the controls file into the shared play state once and writes it back by merging with the
// text already there. load_play_settings drives the work: it has read_play_settings_file fill the
// state, writes or upgrades the file when needed, then runs the installed hooks and exchanges keys
// with the main configuration, all while holding the play state's mutex. The hooks sit behind a
// mutex of their own and must be installed before that first load to be called. The window options
// trigger the load themselves, while the language reader parses the file separately and leaves the
// state alone.
constexpr const char kBom[] = "\xEF\xBB\xBF";
constexpr uint64_t kSaveSize = 64ull << 20;

// Allocated once and never freed, so the mutex stays usable while other static objects are being
// destroyed at exit.
std::mutex& hooks_mutex() {
    static auto* m = new std::mutex();
    return *m;
}
PlaySettingsHooks& hooks() {
    static PlaySettingsHooks h;
    return h;
}

// rfind with position 0 can match only at the start, which makes this a prefix test. Without it
// the three bytes would stick to the first line when the text is parsed or merged.
void drop_bom(std::string& text) {
    if (text.rfind(kBom, 0) == 0) text.erase(0, 3);
}

std::string controls_path() {
    return get_string("play", "controls", "controls.ini");
}

// Looks at the mode bits, not at who is running: one write bit of the three is enough, so 0644
// passes and 0444 does not. A failed status query counts as writable and leaves the verdict to the
// write itself.
bool has_write_permission(const fs::path& p) {
    std::error_code ec;
    const fs::perms perms = fs::status(p, ec).permissions();
    return ec || (perms & (fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write)) !=
                     fs::perms::none;
}

// The main configuration and the play settings share a few keys: whichever the main INI (or
// the environment) sets wins.
void share_with_main_configuration(PlaySettings& s) {
    const auto share = [](const char* section, const char* key, const std::string& value) {
        if (!has_setting(section, key)) set_setting(section, key, value);
    };
    share("nvn", "pool_mirror", s.display.fast_gpu_memory ? "on" : "off");
    share("nvn", "pass_barriers", s.display.fewer_gpu_waits ? "tracked" : "full");
    share("nvn", "prewarm", s.display.shader_prewarm ? "true" : "false");
    share("gfx", "astc_quality", s.display.astc_quality);
    share("gfx", "astc_bc", s.display.astc_bc);
    if (!has_setting("audio", "volume")) {
        audio::set_audio_volume(s.audio.volume);
    } else {
        // The configured volume goes through the audio code and is read back, so the settings hold
        // the value that is really in effect.
        audio::set_audio_volume(get_double("audio", "volume", 1.0));
        s.audio.volume = audio::audio_volume();
    }
    if (!has_setting("audio", "device"))
        set_setting("audio", "device", s.audio.device);
    else
        s.audio.device = get_string("audio", "device", "default");
    if (!has_setting("audio", "channels"))
        set_setting("audio", "channels", s.audio.channels == 6 ? "6" : "2");
    else
        s.audio.channels = get_int("audio", "channels", 2) == 6 ? 6 : 2;
}

void read_play_keys(play::PlayState& st) {
    st.capture_mouse = get_bool("play", "capture_mouse", true);
    st.late_sample = get_bool("play", "late_sample", true);
    st.quit_on_close = get_bool("play", "quit_on_close", true);
    st.log_status = get_bool("play", "log_status", false);
    st.pointer_draw = get_bool("play", "pointer_draw", false);
    st.pitch_limit_deg = get_double("play", "pitch_limit_deg", 0);
    // A profile without a base (0) falls back to kDefaultGameBase, and [play] game_base overrides
    // both. The casts carry the address through the signed integer getter.
    const uint64_t base = title_profile().game_base ? title_profile().game_base : kDefaultGameBase;
    st.game_base = static_cast<uint64_t>(get_int("play", "game_base", static_cast<int64_t>(base)));
}

void upgrade_file(const std::string& path, const PlaySettings& settings) {
    const std::string backup = path + ".bak";
    std::error_code ec;
    // The backup is made before the save replaces the file, and only if there is none yet, so a
    // later upgrade keeps the oldest copy.
    if (!fs::exists(backup, ec) && !ec && fs::copy_file(path, backup, fs::copy_options::none, ec))
        log_message(LOG_INFO, "play", "kept the previous %s as %s", path.c_str(), backup.c_str());
    std::string error;
    if (save_play_settings(path, settings, &error))
        log_message(LOG_INFO, "play", "controls.ini updated to defaults revision %d (added: %s)",
                    settings.defaults_rev,
                    settings.upgrade_note.empty() ? "nothing new" : settings.upgrade_note.c_str());
    else
        log_message(LOG_WARN, "play", "cannot save the upgraded %s: %s", path.c_str(), error.c_str());
}

} // namespace

// Replaces all three slots together. The load runs once and copies the slots near its end, so
// hooks set after that are not called.
void set_play_settings_hooks(const PlaySettingsHooks& h) {
    std::lock_guard<std::mutex> lock(hooks_mutex());
    hooks() = h;
}

bool read_play_settings_file(const std::string& path, PlaySettings& target, std::string& error) {
    error.clear();
    std::error_code ec;
    const bool exists = fs::exists(path, ec);
    if (ec) {
        factory_play_settings(target);
        error = "cannot check " + path + ": " + ec.message();
        return false;
    }
    // A missing or empty file returns false with an empty error: there is nothing to report, just
    // factory settings to use.
    if (!exists) {
        factory_play_settings(target);
        return false;
    }
    // Bounded, regular files only: a controls.ini linked to /dev/zero was read to 8 GB.
    std::string content, why;
    bool missing = false;
    if (!read_settings_text(path, &content, &missing, &why)) {
        factory_play_settings(target);
        error = "cannot read " + path + ": " + why;
        return false;
    }
    drop_bom(content);
    if (missing || content.empty()) { // an empty file is one to write the factory settings to
        factory_play_settings(target);
        return false;
    }
    std::string parse_error;
    if (!parse_play_settings(content, target, parse_error)) {
        // Resets the target whatever the parser had already stored in it, so a bad line never
        // leaves a mix of file and factory values.
        factory_play_settings(target);
        error = path + ": " + parse_error;
        return false;
    }
    return true;
}

bool save_play_settings(const std::string& path, const PlaySettings& settings, std::string* error) {
    const fs::path file(path);
    std::error_code ec;
    if (file.has_parent_path()) {
        fs::create_directories(file.parent_path(), ec);
        if (ec) {
            set_error(error, "cannot create folder for " + path + ": " + ec.message());
            return false;
        }
    }
    std::string text = write_play_settings_text(settings);
    std::string old_text, why;
    bool missing = false;
    // An old file that cannot be read stops the save here, because replacing it without a merge
    // would lose the player's own lines.
    if (!read_settings_text(path, &old_text, &missing, &why)) {
        set_error(error, "cannot read " + path + ": " + why + " (the file is unchanged)");
        return false;
    }
    if (!missing) {
        drop_bom(old_text);
        text = merge_ini_text(old_text, text, binding_section_names());
    }
    // A bare name such as "controls.ini" has no parent path, so the current folder is the one to
    // check.
    const fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
    if (!has_write_permission(folder)) {
        set_error(error, "cannot write " + path + ".tmp");
        return false;
    }
    if (!missing && !has_write_permission(file)) {
        set_error(error, "cannot replace " + path + ": " +
                             std::make_error_code(std::errc::permission_denied).message());
        return false;
    }
    return replace_file_text(path, text, error);
}

// The state's mutex is held to the end, also during the hook calls, so a hook that locks it again,
// for instance through window_mode_index, would deadlock.
bool load_play_settings() {
    play::PlayState& st = play::ensure_play_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    if (st.loaded) return st.load_result;
    // Set before the reading starts, so a failed load is not tried again and later callers get the
    // same false.
    st.loaded = true;
    st.controls_path = controls_path();
    const std::string& path = st.controls_path;
    std::error_code ec;
    const bool exists = fs::exists(path, ec) && !ec;
    std::error_code size_ec;
    // The size is asked only of a regular file; a folder or device under this name is left to the
    // reader to refuse.
    const bool empty =
        exists && fs::is_regular_file(path, size_ec) && fs::file_size(path, size_ec) == 0 && !size_ec;
    std::string error;
    st.load_result = read_play_settings_file(path, st.settings, error);
    // Saving the factory file does not change load_result: a first run still returns false.
    if (!exists || empty) {
        if (save_play_settings(path, st.settings, nullptr))
            log_message(LOG_INFO, "play", "wrote the factory settings to %s", path.c_str());
    } else if (st.load_result) {
        log_message(LOG_INFO, "play", "settings loaded from %s (%zu bindings)", path.c_str(),
                    st.settings.bindings.size());
        // The new defaults are already in the settings here; this only brings the file on disk up
        // to them.
        if (st.settings.upgraded) upgrade_file(path, st.settings);
    } else if (error.rfind(path + ": ", 0) == 0) {
        log_message(LOG_WARN, "play", "%s (the factory settings are in use)", error.c_str());
    } else {
        log_message(LOG_WARN, "play", "%s: %s (the factory settings are in use)", path.c_str(),
                    error.c_str());
    }
    // The slots are copied under their lock and called after it is released, so a hook may itself
    // call set_play_settings_hooks.
    PlaySettingsHooks h;
    {
        std::lock_guard<std::mutex> hl(hooks_mutex());
        h = hooks();
    }
    // Runs first because it may change the settings, and the calls below must see the result.
    if (h.apply_output_overrides) h.apply_output_overrides(st.settings);
    if (h.set_output_settings) h.set_output_settings(st.settings);
    share_with_main_configuration(st.settings);
    read_play_keys(st);
    if (h.apply_fps_limit) h.apply_fps_limit(st.settings);
    return st.load_result;
}

void play_window_options(WindowSettings* out) {
    // Must come before the lock below, since the load takes the same non-recursive mutex.
    load_play_settings();
    play::PlayState& st = play::ensure_play_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    const PlaySettings::Display& d = st.settings.display;
    out->width = static_cast<uint32_t>(d.width);
    out->height = static_cast<uint32_t>(d.height);
    out->mode = d.window_mode;
    out->vsync = d.vsync ? 1 : 0;
    out->fps_limit = d.fps_limit;
    out->keep_aspect = d.keep_aspect ? 1 : 0;
    // Without vsync the mode is 3. With vsync, an fps_limit of 0 gives 2 and another limit, such
    // as 60 or the automatic -1, gives 0.
    out->present_mode = !d.vsync ? 3 : d.fps_limit == 0 ? 2 : 0;
}

// Does not load by itself, so before load_play_settings it reports on whatever the state starts
// with.
int window_mode_index() {
    play::PlayState& st = play::ensure_play_state();
    std::lock_guard<std::mutex> lock(st.mutex);
    static constexpr const char* kModes[] = {"windowed", "borderless", "exclusive"};
    for (int i = 0; i < 3; ++i)
        if (st.settings.display.window_mode == kModes[i]) return i;
    return -1;
}

std::string read_play_language() {
    const std::string name = controls_path();
    std::error_code ec;
    const fs::path path = fs::absolute(name, ec);
    if (ec || name.empty() || path.string().size() > 260) return "";
    std::string text, why;
    bool missing = false;
    if (!read_settings_text(path.string(), &text, &missing, &why) || missing) return "";
    const IniStore store = parse_ini_text(text);
    auto it = store.find(setting_key("tweaks", "language"));
    if (it == store.end()) return "";
    // The cut to 63 bytes comes before the trim, so leading spaces use up part of that length.
    return std::string(trim_ini(std::string_view(it->second).substr(0, 63)));
}

void install_title_profile(TitleProfile& profile) {
    // Keeps only the address, so the controls profile must outlive the title profile.
    profile.controls = &build_controls_profile();
    profile.title_callback = title_defaults;
}

void title_defaults(TitleInfo* r) {
    const TitleProfile& p = title_profile();
    r->program_id = p.program_id;
    r->name = p.display_title ? p.display_title : "";
    r->display_version = p.update_version ? p.update_version : "";
    r->account_save_size = r->account_save_journal = kSaveSize;
    r->device_save_size = r->device_save_journal = kSaveSize;
    r->main_thread_stack = 1ull << 20;
    r->main_thread_priority = 44;
    r->system_resource_size = 0;
    r->firmware = "23.0.0";
    r->account_nickname = "Player";
    r->uid_high = 1; // with the title's 8-byte magic as the low half (the record's default)
}

} // namespace zelk::hid
