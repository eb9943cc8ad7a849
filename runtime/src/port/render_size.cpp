/*
 * Turns the [qorn] settings into sizes and quality bytes and writes them over the game's six
 * render configurations in guest memory. Control passes through apply_locked, which starts each
 * pass from copies of the game's own values taken before its first write, asks config_sizes for
 * the sizes and writes the whole records back. Start-up, live changes, the second rebuild and
 * dynamic resolution differ only in which part of the shared RenderState they change before that
 * pass. The game base must be set first, and until all six records can be reached a pass changes
 * nothing, so apply_when_configs_appear retries. A live change also sets the game's
 * settings-changed byte after the rewrite.
 */
#include "port/render_size.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "gfx/output/picture/dynres.h"
#include "guest/sdk_replacements_rt_pool.h"
#include "play/platform_layer.h"
#include "port/menu_patch.h"
#include "port/stop_wait.h"
#include "port/ultrawide.h"

namespace zelk::port {

namespace {

// One instance serves the whole process. The plain fields are read and written under the mutex;
// the atomics are the values that are also read without it. The mutex is not recursive, so code
// holding it calls apply_locked and presets_locked, not the public functions that lock.
struct RenderState {
    std::mutex mutex; // the settings and the rewrite of the game's configurations
    std::atomic<uint64_t> game_base{0};
    RenderSettings settings;
    std::atomic<float> dynres{1.0f};
    // While set, apply_locked writes heights two rows short; live_render_size sets it and
    // second_rebuild clears it.
    bool height_trim = false;
    // The game's values as they were before the first rewrite. Every size is computed from these
    // and not from the live records, so repeated passes do not build on their own results.
    RenderConfig game_copies[6] = {};
    bool copies_taken = false;
    std::atomic<bool> copies_seen{false}; // copies_taken, for the per-frame check without the lock
    // Stays true once set: after a quality change has been written, returning to "console" must
    // still put the game's own bytes back.
    bool restore_quality = false;
    bool details_logged = false;
    // Set to 6 by a forced live change; rebuild_countdown hands it to the code that counts the
    // frames.
    std::atomic<int32_t> countdown{0};
};
RenderState& state() {
    static RenderState* s = new RenderState(); // the game's threads may apply while the process ends
    return *s;
}

int32_t nearest(double v) {
    return int32_t(std::lround(v));
} // halves away from zero
// Rounds to the nearest even number by rounding half the value: 853.3 gives 426.67, then 427, then
// 854. An odd whole number goes up, so 5 gives 6.
int32_t even_nearest(double v) {
    return 2 * nearest(v * 0.5);
}

// Cross-multiplied in 64 bits, so there is no rounding and exactly 16:9 is not wider: 1920x1080
// gives 17280 on both sides.
bool wider_than_16_9(int64_t w, int64_t h) {
    return w * 9 > h * 16;
}

struct OutputPreset {
    const char* name;
    int32_t width, height;
};
// Names are lower case because output_size_settings lowers the text before the comparison.
constexpr OutputPreset kPresets[] = {{"720p", 1280, 720},
                                     {"1080p", 1920, 1080},
                                     {"1440p", 2560, 1440},
                                     {"2160p", 3840, 2160},
                                     {"4k", 3840, 2160}};

// The whole text must be a number. A 0x prefix selects base 16, and a leading zero stays decimal,
// so "020" is 20 and "0x20" is 32. A bare "0x" is too short for the hex case and fails at the x.
bool read_unsigned(const std::string& text, uint64_t* out) {
    if (text.empty()) return false;
    char* end = nullptr;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    *out = std::strtoull(text.c_str() + (hex ? 2 : 0), &end, hex ? 16 : 10);
    return end && *end == 0;
}

void log_quality_fields(int index, const RenderConfig& c) {
    std::string text;
    const auto* words = reinterpret_cast<const uint32_t*>(&c);
    char piece[32];
    // Word 4 is byte offset 16, just past the four sizes, so the list begins with the shadow size.
    for (int i = 4; i < 32; ++i) {
        const uint32_t w = words[i];
        // The type of each word is judged by its value: bits that make a finite float of ordinary
        // magnitude print as a float, the rest as hex. 0x3f800000 prints as 1, while the integer 1
        // would be a tiny denormal float and prints as #1.
        const float f = std::bit_cast<float>(w);
        if (w == 0)
            std::snprintf(piece, sizeof piece, " %02x:0", i * 4);
        else if (std::isfinite(f) && std::fabs(f) > 0.0001f && std::fabs(f) < 10000000.0f)
            std::snprintf(piece, sizeof piece, " %02x:%g", i * 4, double(f));
        else
            std::snprintf(piece, sizeof piece, " %02x:#%x", i * 4, w);
        text += piece;
    }
    log_message(LOG_INFO, "qorn",
                "render config %d quality fields (offset:value, #hex = an integer or bytes):%s", index,
                text.c_str());
}

// Takes no lock, so it can be called with the mutex held. False when the base is not set yet or
// the byte could not be written.
bool set_settings_changed_byte() {
    const uint64_t base = state().game_base.load();
    const uint8_t one = 1;
    return base && write_guest(base + kSettingsChangedByte, &one, 1);
}

// The caller holds the mutex. All six records must be reachable before anything is copied or
// written, so a partial set of copies cannot arise and an early call is harmless.
void apply_locked(RenderState& s) {
    RenderConfig* configs[6];
    for (int i = 0; i < 6; ++i)
        if (!(configs[i] = render_config(i))) return;
    // The details are logged only in the first pass that gets this far; dynamic resolution may run
    // this often.
    const bool quiet = s.details_logged;
    s.details_logged = true;
    // Must come before the first write below, or the copies would hold our values instead of the
    // game's.
    if (!s.copies_taken) {
        for (int i = 0; i < 6; ++i)
            std::memcpy(&s.game_copies[i], configs[i], sizeof(RenderConfig));
        s.copies_taken = true;
    }
    const RenderSettings& st = s.settings;
    if (st.quality_docked || st.quality_handheld || !st.edits.empty() || st.shadow_size > 0)
        s.restore_quality = true;
    if (!quiet)
        for (int i = 0; i < 6; ++i)
            log_quality_fields(i, s.game_copies[i]);
    // Decides whether config_sizes may exceed half the output on large outputs.
    const bool pool_room = rt_pool_overflow_units() > 0;
    const float scale = s.dynres.load();
    for (int i = 0; i < 6; ++i) {
        const RenderConfig& game = s.game_copies[i];
        RenderConfig next;
        // Starts from the live record, so quality bytes that no setting touches keep what is there
        // now.
        std::memcpy(&next, configs[i], sizeof next);
        if (s.restore_quality) {
            // Docked quality gives every record the bytes of config 0, handheld those of config 3;
            // otherwise each record gets its own bytes back. The 112 bytes from offset 16 include
            // the shadow size, but none of the four sizes.
            const RenderConfig& from = s.game_copies[st.quality_docked ? 0 : st.quality_handheld ? 3 : i];
            std::memcpy(reinterpret_cast<uint8_t*>(&next) + 16, reinterpret_cast<const uint8_t*>(&from) + 16,
                        112);
        }
        // Edits go over the restored quality bytes. The bounds keep them off the sizes in bytes 0
        // to 15 and inside the record: a 4-byte edit fits at offset 124 but is ignored at 125.
        for (const ConfigEdit& e : st.edits)
            if (e.offset >= 16 && e.offset + e.size <= 128)
                std::memcpy(reinterpret_cast<uint8_t*>(&next) + e.offset, e.value, e.size);
        const ConfigSizes z = config_sizes(game, st, pool_room, scale);
        if (z.pool_cut && !quiet) {
            int32_t asked_w = 0, asked_h = 0;
            // Computed again with room in the pool and full scale, only to name the size that was
            // asked for in the warning.
            const ConfigSizes uncut = config_sizes(game, st, true, 1.0f);
            asked_w = uncut.render_width, asked_h = uncut.render_height;
            log_message(LOG_WARN, "qorn",
                        "render %dx%d for output %dx%d does not fit the game's render-target pool: %dx%d",
                        asked_w, asked_h, z.output_width, z.output_height, (z.output_width + 1) / 2,
                        (z.output_height + 1) / 2);
        }
        next.output_width = uint32_t(z.output_width);
        next.output_height = uint32_t(z.output_height);
        next.render_width = uint32_t(z.render_width);
        // The two missing rows make the height differ from the last one, for example 1080 becomes
        // 1078, so the game rebuilds even when the configured size is unchanged. Heights below 128
        // are left alone.
        next.render_height =
            uint32_t(s.height_trim && z.render_height >= 128 ? z.render_height - 2 : z.render_height);
        // Comes after the edits, so shadow_size wins over a config_set at offset 16.
        if (st.shadow_size > 0) next.shadow_size = uint32_t(st.shadow_size);
        write_guest(reinterpret_cast<uint64_t>(configs[i]), &next, sizeof next);
        if (!quiet)
            log_message(
                LOG_INFO, "qorn",
                "render config %d: output %dx%d from %dx%d, shadow %d (was %dx%d from %dx%d, shadow %d)%s", i,
                z.output_width, z.output_height, z.render_width, z.render_height, int(next.shadow_size),
                int(game.output_width), int(game.output_height), int(game.render_width),
                int(game.render_height), int(game.shadow_size),
                st.quality_docked && i != 0     ? ", config 0's quality"
                : st.quality_handheld && i != 3 ? ", the handheld config's quality"
                                                : "");
    }
}

// The caller holds the mutex. Reads only the settings that can change live; the output size and
// the edits stay as output_size_settings left them.
void presets_locked(RenderSettings& st) {
    st.render_ratio = snap_render_ratio(get_double("qorn", "render_ratio", 0.0));
    // Cleared first because parse_size leaves its outputs alone on failure, and an old size would
    // otherwise outlive a removed setting.
    st.render_width = st.render_height = 0;
    parse_size(get_string("qorn", "render", ""), &st.render_width, &st.render_height);
    st.shadow_size = clamp_shadow_size(get_int("qorn", "shadow_size", 0));
    const std::string quality = get_string("qorn", "quality", "console");
    st.quality_docked = quality == "docked";
    st.quality_handheld = quality == "handheld";
}

} // namespace

// Writes the outputs only on success, so callers choose the fallback by what they put there
// before.
bool parse_size(const std::string& text, int32_t* w, int32_t* h) {
    int a = 0, b = 0;
    if (std::sscanf(text.c_str(), "%dx%d", &a, &b) != 2 || a < 64 || b < 64) return false;
    *w = a;
    *h = b;
    return true;
}

// A result of 0 x 0 means the console's own size. That is the outcome for "console", an empty
// text, an unknown text and "window" while the window has no size.
void output_size_from(const std::string& text, bool ultrawide, int32_t window_w, int32_t window_h,
                      int32_t* out_w, int32_t* out_h) {
    int32_t w = 0, h = 0;
    bool preset = false;
    for (const OutputPreset& p : kPresets)
        if (text == p.name) w = p.width, h = p.height, preset = true;
    if (preset) {
    } else if (text == "window") {
        if (window_w > 0 && window_h > 0) {
            w = window_w, h = window_h;
            // Fits the largest 16:9 area into the window unless ultrawide may keep a wider shape.
            // 1920x1200 gives 1920x1080; 2000x1000 gives 1777x999, which the masks below make
            // 1776x998.
            if (!ultrawide || !wider_than_16_9(w, h)) {
                w = std::min(w, h * 16 / 9);
                h = w * 9 / 16;
            }
            w &= ~1;
            h &= ~1;
        }
    } else if (text != "console" && !text.empty() && !parse_size(text, &w, &h)) {
        log_message(LOG_WARN, "qorn", "[qorn] output = %s is not known: console", text.c_str());
        w = h = 0;
    }
    if (ultrawide && w > 0) {
        if (wider_than_16_9(w, h)) {
            // One factor for both sides keeps the shape: 5120x1440 has e = 0.75 and becomes
            // 3840x1080.
            const double e = std::min({1.0, 3840.0 / w, 2160.0 / h});
            if (e < 1) {
                const int32_t nw = even_nearest(w * e), nh = even_nearest(h * e);
                log_message(
                    LOG_WARN, "qorn",
                    "[qorn] output %dx%d is above the game's %dx%d window textures: %dx%d, the same shape", w,
                    h, 3840, 2160, nw, nh);
                w = nw, h = nh;
            }
        } else if (double(w) * 9 * 1.01 < double(h) * 16) {
            // Reached only when the shape is more than about 1% narrower than 16:9, so near misses
            // are kept: 1920x1088 stays, while 1920x1200 becomes 1920x1080.
            const int32_t nh = (w * 9 / 16) & ~1;
            log_message(
                LOG_INFO, "qorn",
                "[qorn] output %dx%d is narrower than 16:9: %dx%d, letterboxed ([qorn] ultrawide = auto)", w,
                h, w, nh);
            h = nh;
        }
    }
    // Caps each side by itself. With ultrawide on, wider shapes were already scaled to fit above;
    // with it off, 5120x1440 becomes 3840x1440.
    if (w >= 3841 || h >= 2161) {
        log_message(LOG_WARN, "qorn",
                    "[qorn] output %dx%d is above the game's 3840x2160 window textures: 3840x2160", w, h);
        w = std::min(w, 3840);
        h = std::min(h, 2160);
    }
    *out_w = w;
    *out_h = h;
}

// Each piece is an offset, an equals sign, a type letter and a value, with spaces ignored.
// "0x14=f0.5" gives offset 20 and the four bytes of the float 0.5. Offsets are not checked against
// the record here; apply_locked does that on use.
std::vector<ConfigEdit> parse_config_edits(const std::string& text) {
    std::vector<ConfigEdit> edits;
    for (const std::string& piece : split_commas(text)) {
        std::string item;
        for (char c : piece)
            if (c != ' ') item += c;
        const size_t eq = item.find('=');
        // Needs the type letter and at least one character of value after the equals sign; shorter
        // pieces, such as an empty one, are dropped without a warning.
        if (eq == std::string::npos || item.size() < eq + 3) continue;
        const char type = item[eq + 1];
        const std::string value = item.substr(eq + 2);
        ConfigEdit e;
        bool ok = read_unsigned(item.substr(0, eq), &e.offset);
        // Stays null when the offset is bad or the type letter unknown, which the check below
        // takes as a failure along with text left after the number.
        char* stop = nullptr;
        if (ok && type == 'b') {
            // Base 0 accepts decimal, 0x and leading-zero octal values; only the low 8 bits are
            // kept, so 256 is stored as 0.
            const long v = std::strtol(value.c_str(), &stop, 0);
            e.value[0] = uint8_t(v);
            e.size = 1;
        } else if (ok && type == 'i') {
            const int32_t v = int32_t(std::strtol(value.c_str(), &stop, 0));
            std::memcpy(e.value, &v, 4);
            e.size = 4;
        } else if (ok && type == 'f') {
            const float v = std::strtof(value.c_str(), &stop);
            std::memcpy(e.value, &v, 4);
            e.size = 4;
        }
        if (!e.size || !stop || *stop != 0) {
            log_message(LOG_WARN, "qorn", "[qorn] config_set: '%s' is not offset=f<float>, b<byte> or i<int>",
                        item.c_str());
            continue;
        }
        edits.push_back(e);
        log_message(LOG_INFO, "qorn",
                    "[qorn] config_set: offset 0x%llx = %s (%u bytes) in every render config",
                    static_cast<unsigned long long>(e.offset), item.substr(eq + 1).c_str(), e.size);
    }
    return edits;
}

// Two-digit settings mean exact thirds. 0.67 of 1920x1080 would round to 1286x724, while 2/3 gives
// 1280x720. Zero and below mean not set; other values are held to 0.25..1, so 0.1 becomes 0.25.
double snap_render_ratio(double r) {
    if (std::fabs(r - 1.0 / 3) <= 0.006) r = 1.0 / 3;
    if (std::fabs(r - 2.0 / 3) <= 0.006) r = 2.0 / 3;
    return r <= 0 ? 0.0 : std::clamp(r, 0.25, 1.0);
}

// Zero or less keeps the game's own shadow size; 100 becomes 512 and 10000 becomes 8192.
int32_t clamp_shadow_size(int64_t size) {
    return size <= 0 ? 0 : int32_t(std::clamp<int64_t>(size, 512, 8192));
}

// The render size comes from the first of these that is set: an explicit size, a ratio of the
// output, half of an overridden output, or the game's own size. Limits, the pool cut and the
// dynamic scale are then applied in that order.
ConfigSizes config_sizes(const RenderConfig& game, const RenderSettings& st, bool pool_room, float scale) {
    ConfigSizes z{};
    z.output_width = st.output_width > 0 ? st.output_width : int32_t(game.output_width);
    z.output_height = st.output_height > 0 ? st.output_height : int32_t(game.output_height);
    int32_t rw, rh;
    if (st.render_width > 0) {
        rw = st.render_width, rh = st.render_height;
    } else if (st.render_ratio > 0) {
        rw = even_nearest(st.render_ratio * z.output_width);
        rh = even_nearest(st.render_ratio * z.output_height);
    } else if (st.output_width > 0) {
        rw = (z.output_width + 1) / 2, rh = (z.output_height + 1) / 2;
    } else {
        rw = int32_t(game.render_width), rh = int32_t(game.render_height);
    }
    // At least 64 a side, but not above the output, which wins if the two limits conflict.
    rw = std::min(std::max(rw, 64), z.output_width);
    rh = std::min(std::max(rh, 64), z.output_height);
    const int32_t hw = (z.output_width + 1) / 2, hh = (z.output_height + 1) / 2;
    // Without extra pool room, outputs over 3686400 pixels render at no more than half a side.
    // 3840x2160 at ratio 1 is cut to 1920x1080; 2560x1440 has exactly 3686400 pixels and is not
    // cut.
    if (!pool_room && int64_t(z.output_width) * z.output_height > 3686400 && (rw > hw || rh > hh)) {
        rw = hw, rh = hh;
        z.pool_cut = true;
    }
    // Scales what the pool cut left, so 0.75 of a cut 1920x1080 is 1440x810.
    if (scale < 1) {
        rw = std::max(even_nearest(rw * double(scale)), 64);
        rh = std::max(even_nearest(rh * double(scale)), 64);
    }
    z.render_width = rw;
    z.render_height = rh;
    return z;
}

void output_size_settings() {
    RenderState& s = state();
    const std::string output = to_lower_ascii(get_string("qorn", "output", "console"));
    int window_w = 0, window_h = 0;
    // The window is asked for its size only when the setting depends on it; otherwise 0 x 0 is
    // passed on and not used.
    if (output == "window") play::window_pixel_size(&window_w, &window_h);
    int32_t w = 0, h = 0;
    output_size_from(output, ultrawide_mode() != "off", window_w, window_h, &w, &h);
    // Parsed before the lock is taken, so reading and logging do not hold up other threads that
    // need the settings.
    std::vector<ConfigEdit> edits = parse_config_edits(get_string("qorn", "config_set", ""));
    std::lock_guard<std::mutex> lock(s.mutex);
    s.settings.output_width = w;
    s.settings.output_height = h;
    s.settings.edits = std::move(edits);
    presets_locked(s.settings);
}

void render_presets() {
    RenderState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    presets_locked(s.settings);
}

// Returns a copy, edits included, so the caller can read it after the lock is released.
RenderSettings render_settings() {
    RenderState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.settings;
}

void set_game_base(uint64_t base) {
    state().game_base.store(base);
}

// Null for a bad index, before the base is set, or while the table's pointer is null or does not
// lead to 128 mapped bytes. Takes no lock, which lets apply_locked call it. The record belongs to
// the game.
RenderConfig* render_config(int index) {
    const uint64_t base = state().game_base.load();
    if (!base || index < 0 || index > 5) return nullptr;
    uint64_t record = 0;
    if (!read_u64(base + kRenderConfigTable + 16 * uint64_t(index), &record)) return nullptr;
    if (!record || !guest_mapped(record, sizeof(RenderConfig))) return nullptr;
    return reinterpret_cast<RenderConfig*>(record);
}

void apply_render_config() {
    RenderState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    apply_locked(s);
}

// With force, the rewrite is done with shortened heights and the countdown is started, so
// second_rebuild can restore them later. Without it, the new sizes are written at full height and
// a running countdown is left alone.
void live_render_size(bool force) {
    RenderState& s = state();
    if (!s.game_base.load()) return;
    RenderConfig c0{};
    bool set = false;
    const char* quality;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        presets_locked(s.settings);
        s.height_trim = force;
        apply_locked(s);
        if (const RenderConfig* c = render_config(0)) {
            c0 = *c;
            // Set after the rewrite, so the game finds the new sizes when it sees the byte.
            set = set_settings_changed_byte();
        }
        if (force) s.countdown.store(set ? 6 : 0);
        // With no rebuild on its way, no second one would follow to clear the trim, and later
        // passes must not keep writing short heights.
        if (!set) s.height_trim = false;
        quality = s.settings.quality_docked ? "docked" : s.settings.quality_handheld ? "handheld" : "console";
    }
    log_message(LOG_INFO, "qorn", "[live] render %dx%d of output %dx%d, shadow %d, %s quality%s%s",
                int(c0.render_width), int(c0.render_height), int(c0.output_width), int(c0.output_height),
                int(c0.shadow_size), quality,
                force ? " (a rebuild forced: the height is two rows short for a few frames)" : "",
                set ? "" : ": the game's render configs are not there yet, nothing changed");
}

// Ends what a forced live_render_size began: the full heights are written first, then the byte is
// set again so that the game picks them up.
void second_rebuild() {
    RenderState& s = state();
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.height_trim = false;
        apply_locked(s);
    }
    set_settings_changed_byte();
    log_message(LOG_INFO, "qorn", "[live] the render height is back: the second rebuild");
}

// Returns whether the request was carried out. Turning it on needs an overridden output, because
// only then do the six records share one size for a single scale to act on.
bool live_dynamic_resolution(bool on) {
    if (on) {
        if (render_settings().output_width <= 0) {
            log_message(LOG_WARN, "qorn",
                        "[live] dynamic resolution needs an Output Size other than the console's: off until "
                        "one is set and the game restarted");
            return false;
        }
        gfx::install_scale_listener(dynres_apply);
        gfx::set_dynres_enabled(true);
        log_message(LOG_INFO, "qorn", "[live] dynamic resolution on");
        return true;
    }
    gfx::set_dynres_enabled(false);
    log_message(LOG_INFO, "qorn",
                "[live] dynamic resolution off: the render size goes back to the configured one");
    return true;
}

// Compares the configuration texts, not RenderSettings, so 0.67 is matched before
// snap_render_ratio turns it into 2/3. With none of these settings present the defaults match
// entry 1. An explicit render size and config_set edits are not looked at.
int graphics_preset_match() {
    const double ratio = std::atof(get_string("qorn", "render_ratio", "0").c_str());
    const double shadow = std::atof(get_string("qorn", "shadow_size", "0").c_str());
    const std::string quality = to_lower_ascii(get_string("qorn", "quality", "console"));
    const std::string reflections = to_lower_ascii(get_string("qorn", "reflections", "full"));
    const std::string ao = to_lower_ascii(get_string("qorn", "ambient_occlusion", "1"));
    // Ambient occlusion counts as on for any text other than these four.
    const bool ao_on = !(ao == "0" || ao == "false" || ao == "off" || ao == "no");
    const std::string crowd = to_lower_ascii(get_string("qorn", "crowd_detail", "full"));
    const std::string scenery = to_lower_ascii(get_string("qorn", "scenery_detail", "full"));
    struct Preset {
        double ratio, shadow;
        const char* quality;
        const char* detail; // reflections, crowd and scenery
        bool ao;
    };
    constexpr Preset kMatch[] = {{0.5, 1024, "handheld", "reduced", false},
                                 {0, 0, "console", "full", true},
                                 {0.67, 4096, "docked", "full", true},
                                 {1.0, 8192, "docked", "full", true}};
    for (int i = 0; i < 4; ++i) {
        const Preset& p = kMatch[i];
        if (ratio == p.ratio && shadow == p.shadow && quality == p.quality && reflections == p.detail &&
            crowd == p.detail && scenery == p.detail && ao_on == p.ao)
            return i;
    }
    return 255;
}

float dynres_scale() {
    return state().dynres.load();
}

// Called with a new scale by the listener installed in gfx. It locks through apply_render_config,
// so it must not be called with the mutex held.
void dynres_apply(float scale) {
    RenderState& s = state();
    // Stored before the rewrite, which reads it. The limit keeps the scale within 0.25..1.
    s.dynres.store(std::clamp(scale, 0.25f, 1.0f));
    apply_render_config();
    const uint64_t base = s.game_base.load();
    RenderConfig c0{};
    if (const RenderConfig* c = render_config(0)) c0 = *c;
    int32_t rendered[2] = {0, 0};
    const uint64_t object = base ? read_u64_or0(base + kRenderedSizeObject) : 0;
    // Two 32-bit values, width then height, used only for the log; 0x0 is shown when they cannot
    // be read.
    if (!object || !read_guest(object + kRenderedSizeField, rendered, 8)) rendered[0] = rendered[1] = 0;
    if (set_settings_changed_byte())
        log_message(LOG_INFO, "qorn",
                    "[dynres] asked the game for %dx%d (x%.2f) of output %dx%d; it rendered %dx%d",
                    int(c0.render_width), int(c0.render_height), double(scale), int(c0.output_width),
                    int(c0.output_height), rendered[0], rendered[1]);
    else
        log_message(LOG_WARN, "qorn",
                    "[dynres] the game's settings-changed byte is not mapped: the render size stays");
}

// Runs once; later calls do nothing, even with another base. The order matters: the base comes
// before anything that touches guest memory, the pool overflow before the rewrite that asks about
// its room, and the settings before the steps that depend on the output size.
void render_size_setup(uint64_t base) {
    static std::once_flag once;
    std::call_once(once, [base] {
        set_game_base(base);
        install_rt_pool_overflow();
        output_size_settings();
        const RenderSettings s = render_settings();
        if (get_bool("nvn", "dynres", false)) {
            if (s.output_width <= 0)
                log_message(
                    LOG_WARN, "qorn",
                    "[nvn] dynres needs [qorn] output (the six render configs then share one size): off");
            else
                gfx::install_scale_listener(dynres_apply);
        }
        if (s.output_width > 0) install_ultrawide(base, s.output_width, s.output_height);
        // Does nothing if the game's pointers are not in place yet; apply_when_configs_appear then
        // does the first rewrite.
        apply_render_config();
        char output[32] = "console", render[48] = "console", shadow[16] = "console";
        if (s.output_width > 0)
            std::snprintf(output, sizeof output, "%dx%d", s.output_width, s.output_height);
        if (s.render_width > 0)
            std::snprintf(render, sizeof render, "%dx%d", s.render_width, s.render_height);
        else if (s.render_ratio > 0)
            std::snprintf(render, sizeof render, "x%.3f of the output", s.render_ratio);
        else if (s.output_width > 0)
            std::snprintf(render, sizeof render, "half the output");
        if (s.shadow_size > 0) std::snprintf(shadow, sizeof shadow, "%d", s.shadow_size);
        log_message(LOG_INFO, "qorn", "render size: output %s, render %s, shadow %s%s", output, render,
                    shadow,
                    s.quality_docked     ? ", docked quality"
                    : s.quality_handheld ? ", handheld quality"
                                         : "");
    });
}

// The reference stays valid for the whole process, since the state is never freed.
std::atomic<int32_t>& rebuild_countdown() {
    return state().countdown;
}

// Cheap enough for every frame: once the copies are seen, it returns without locking. If the
// set-up already rewrote the records, the first call here repeats that once and then stops.
void apply_when_configs_appear() {
    RenderState& s = state();
    if (!s.game_base.load() || s.copies_seen.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(s.mutex);
    apply_locked(s);
    // Relaxed order is enough because the flag only skips work: a thread that reads an old false
    // takes the lock and repeats the same rewrite.
    s.copies_seen.store(s.copies_taken, std::memory_order_relaxed);
}

} // namespace zelk::port
