/*
 * Turns the words and numbers of the [dlss] settings into upscaler kinds, presets and ranges, and
 * answers which value applies right now. The DlssSettings record and the frame-generation mode are
 * read once under a mutex and kept until reset_upscaler_settings. Live values sit beside them in
 * atomic words; for the history weight and the sharpness a negative word hands the answer back to
 * the setting. The preset is settled in steps: the [dlss] key, then the published preset, then the
 * automatic one that dlss_preset_auto stores.
 */
#include "gfx/upscale/upscaler_settings.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/output/picture/output_settings.h"
#include "gfx/upscale/upscaler_availability.h"

#include <algorithm>
#include <cmath>
#include <mutex>

namespace zelk::gfx::upscale {
namespace {

struct Word {
    const char* text;
    int32_t kind;
};
// Several words may share a kind. The typed text is lower-cased before an exact match, so a new
// entry has to be written in lower case.
constexpr Word kUpscalerWords[] = {{"taau", kTaau}, {"bilinear", kBilinear}, {"spatial", kBilinear},
                                   {"fsr3", kFsr3}, {"fsr", kFsr3},          {"dlss", kDlss},
                                   {"auto", kAuto}, {"xess", kXess}};
constexpr Word kFrameGenWords[] = {{"1", 1},    {"dlss", 1}, {"dlssg", 1}, {"on", 1},  {"2", 2}, {"3", 3},
                                   {"fsr3", 3}, {"fsr", 3},  {"0", 0},     {"off", 0}, {"", 0}};
// Indexed by the kind's number, so the order has to follow UpscalerKind.
constexpr const char* kKindNames[] = {"taau (built-in temporal)", "bilinear", "FSR 3",
                                      "DLSS (Streamline)",        "auto",     "XeSS"};

struct Cached {
    std::mutex mutex;
    bool settings_read = false, mode_read = false;
    DlssSettings settings;
    int32_t mode = 0;
};
Cached& cached() {
    // Allocated once and not freed, so references from dlss_settings stay valid until the process
    // ends.
    static Cached* c = new Cached;
    return *c;
}

std::atomic<int32_t>& word(int i) {
    // The first four start at -1, meaning unset; the automatic preset starts at 0, meaning none.
    static std::atomic<int32_t> words[5] = {{-1}, {-1}, {-1}, {-1}, {0}};
    return words[i];
}

} // namespace

bool parse_upscaler(const std::string& text, int32_t& kind) {
    const std::string t = to_lower_ascii(text);
    for (const Word& w : kUpscalerWords)
        if (t == w.text) {
            kind = w.kind;
            return true;
        }
    kind = kTaau;
    return false;
}

int32_t parse_frame_gen(const std::string& text) {
    const std::string t = to_lower_ascii(text);
    for (const Word& w : kFrameGenWords)
        if (t == w.text) return w.kind;
    log_message(LOG_WARN, "framegen", "[dlss] frame_gen = %s is not known: off", text.c_str());
    return 0;
}

int32_t parse_dlss_preset(const std::string& text) {
    const std::string t = to_lower_ascii(text);
    if (t.empty() || t == "default" || t == "auto" || t == "0") return 0;
    if (t.size() != 1) return -1;
    const std::string letters = "efjklm";
    // The letter's place in the alphabet: j is 'j' - 'a' + 1 = 10. Letters outside the list, such
    // as a, give -1.
    return letters.find(t[0]) == std::string::npos ? -1 : t[0] - 'a' + 1;
}

const char* upscaler_kind_name(int32_t kind) {
    return kind >= 0 && kind <= 5 ? kKindNames[kind] : "auto";
}

DlssSettings read_dlss_settings() {
    DlssSettings s;
    const std::string word_text = get_string("dlss", "upscaler", "taau");
    if (!parse_upscaler(word_text, s.upscaler))
        log_message(LOG_WARN, "nvn.dlss", "[dlss] upscaler = %s is not known: taau", word_text.c_str());
    s.jitter_sign = int32_t(get_int("dlss", "jitter_sign", 0));
    s.mv_sign = int32_t(get_int("dlss", "mv_sign", 0));
    // Clamped here, so a wild number in the settings cannot leave 2 to 64: 100 becomes 64.
    s.history_weight = float(std::clamp(get_double("dlss", "history_weight", 12.0), 2.0, 64.0));
    s.sharpness = float(std::clamp(get_double("dlss", "sharpness", 0.0), 0.0, 1.0));
    s.dump_every = int32_t(get_int("dlss", "dump_every", 0));
    return s;
}

const DlssSettings& dlss_settings() {
    Cached& c = cached();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.settings_read) {
        c.settings = read_dlss_settings();
        c.settings_read = true;
    }
    return c.settings;
}

int32_t frame_gen_mode() {
    Cached& c = cached();
    std::lock_guard<std::mutex> lock(c.mutex);
    if (!c.mode_read) {
        c.mode = parse_frame_gen(get_string("dlss", "frame_gen", "0"));
        c.mode_read = true;
    }
    return c.mode;
}

bool frame_gen_on() {
    return frame_gen_mode() != 0;
}

void reset_upscaler_settings() {
    Cached& c = cached();
    std::lock_guard<std::mutex> lock(c.mutex);
    c.settings_read = c.mode_read = false;
    for (int i = 0; i < 4; ++i)
        word(i).store(-1);
    word(4).store(0);
}

std::atomic<int32_t>& live_upscaler() {
    return word(0);
}
std::atomic<int32_t>& live_history_weight() {
    return word(1);
}
std::atomic<int32_t>& live_sharpness() {
    return word(2);
}
std::atomic<int32_t>& last_upscaler() {
    return word(3);
}
std::atomic<int32_t>& auto_preset() {
    return word(4);
}

// An explicit "default" parses to 0, which is not negative, so it skips the published preset and
// goes to the automatic one. A missing or unknown [dlss] preset (-1) asks for the published one
// first.
int32_t dlss_preset() {
    int32_t p =
        has_setting("dlss", "preset") ? parse_dlss_preset(get_string("dlss", "preset", "default")) : -1;
    if (p < 0) p = gfx::published_dlss_preset();
    return p > 0 ? p : auto_preset().load();
}

void dlss_preset_auto(const std::string& gpu_name) {
    if (!get_bool("upscale", "dlss_preset_auto", true)) return;
    if (gpu_name.find("RTX") == std::string::npos) return;
    // An RTX name with one of these parts changes nothing; "GeForce RTX 3080" matches none and
    // goes on to preset 5.
    for (const char* newer : {"GeForce RTX 4", "GeForce RTX 5", "RTX PRO", "Ada", "Blackwell"})
        if (gpu_name.find(newer) != std::string::npos) return;
    // exchange gives the old value, so the message appears at the change to 5 and not on repeated
    // calls.
    if (auto_preset().exchange(5) != 5)
        log_message(
            LOG_INFO, "dlss",
            "DLSS: %s is Turing or Ampere: model preset E (convolutional) unless one is chosen ([upscale] "
            "dlss_preset_auto)",
            gpu_name.c_str());
}

float history_weight_value() {
    const int32_t v = live_history_weight().load(std::memory_order_relaxed);
    return v >= 0 ? float(v) / 100.0f : dlss_settings().history_weight;
}

float sharpness_value() {
    const int32_t v = live_sharpness().load(std::memory_order_relaxed);
    return v >= 0 ? float(v) / 1000.0f : dlss_settings().sharpness;
}

void set_taau_live(double history_weight, double sharpening) {
    // Fixed point keeps each value in one atomic integer: weight 1 is clamped to 2 and stored as
    // 200, sharpening 0.35 is stored as 350.
    if (history_weight >= 0)
        live_history_weight().store(int32_t(std::lround(std::clamp(history_weight, 2.0, 64.0) * 100.0)));
    if (sharpening >= 0) live_sharpness().store(int32_t(std::lround(std::min(sharpening, 1.0) * 1000.0)));
    log_message(LOG_INFO, "nvn.dlss", "[live] TAAU history weight %.0f, sharpening %.2f",
                double(history_weight_value()), double(sharpness_value()));
}

void set_live_upscaler(const char* name) {
    int32_t kind = kTaau;
    if (!name || !parse_upscaler(name, kind)) {
        live_upscaler().store(-1);
        return;
    }
    // The choice is stored even when its library is not ready; the log line then says so.
    live_upscaler().store(kind);
    log_message(LOG_INFO, "nvn.dlss", "[live] upscaler %s%s", upscaler_kind_name(kind),
                upscaler_ready(name) ? "" : " (not set up in this run: TAAU until the next start)");
}

const char* upscaler_name() {
    const int32_t k = last_upscaler().load(std::memory_order_relaxed);
    return k < 0 ? nullptr : upscaler_kind_name(k);
}

} // namespace zelk::gfx::upscale
