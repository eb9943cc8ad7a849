/*
 * Holds the output settings and the live output state for the rest of the renderer. Settings are
 * read from the configuration on first use, kept under g_output_mutex, and partly copied into
 * atomics for readers that should not lock. The state is a sequence-counted copy: writers change
 * and publish it under the same mutex, while readers retry without locking. Each publish also
 * tells the listener, if one is set, the scene's HDR flag and peak ratio. New HDR metadata from
 * the game leads to fresh nit levels and, in native mode, a log line.
 */
#include "gfx/output/picture/output_settings.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>

#include "core/config.h"
#include "core/log.h"

namespace zelk::gfx {

namespace {

struct Word {
    const char* text;
    uint8_t value;
};
// Text settings by table: the first row whose text matches, else the fallback.
uint8_t pick(const std::string& text, std::initializer_list<Word> rows, uint8_t fallback) {
    for (const Word& w : rows)
        if (text == w.text) return w.value;
    return fallback;
}
std::string lower(const char* section, const char* key, const char* def) {
    return to_lower_ascii(get_string(section, key, def));
}

// Guards g_current and g_published and serialises the writers of the state. It is not recursive,
// so code holding it must not call output_settings or set_output_state.
std::mutex g_output_mutex;
// Both metadata setters take this before g_output_mutex; taking the two in the reverse order
// elsewhere could deadlock.
std::mutex g_metadata_mutex;
OutputSettings g_current;
bool g_published = false;

// Stays at -1 until settings are first applied; current_upscale_mode and picture_values take a
// negative value as the signal to load them.
std::atomic<int32_t> g_effective{-1};
std::atomic<float> g_sharpness{0.8f};
std::atomic<int32_t> g_dlss_preset{0};
std::atomic<float> g_pic[4] = {1.0f, 1.0f, 0.0f, 1.0f};
std::atomic<bool> g_picture_active{false};
std::atomic<int32_t> g_ignored_mode{-1};
std::atomic<bool> g_game_upscales{false};
std::atomic<OutputStateListener> g_listener{nullptr};

// The sequence-counted state: words copied one by one so that a reader racing the writer only
// sees torn data it then throws away (the counter tells).
constexpr size_t kStateWords = (sizeof(OutputState) + 7) / 8;
// Even while the state is stable, odd while a writer is copying.
std::atomic<uint32_t> g_seq{0};
std::atomic<uint64_t> g_state_words[kStateWords];
// Runs during static initialisation and must stay below g_state_words. Without it, a read before
// the first publish would return zeros in place of OutputState's member defaults.
bool g_state_init = [] {
    OutputState s;
    uint64_t words[kStateWords] = {};
    std::memcpy(words, &s, sizeof s);
    for (size_t i = 0; i < kStateWords; ++i)
        g_state_words[i].store(words[i], std::memory_order_relaxed);
    return true;
}();

// Needs g_output_mutex held: the counter is loaded and stored in separate steps, so two writers at
// once would spoil it. One publish moves it from 4 to 5 for the copy and then to 6. The listener
// runs after the even count is stored but still under the mutex, so it may call get_output_state
// but nothing that takes the lock.
void publish_locked(const OutputState& s) {
    uint64_t words[kStateWords] = {};
    std::memcpy(words, &s, sizeof s);
    const uint32_t seq = g_seq.load(std::memory_order_relaxed);
    // No fences: a reader that loads any word of this write (acquire on a release store) then
    // sees the odd count, and the even count's release covers every word.
    g_seq.store(seq + 1, std::memory_order_relaxed);
    for (size_t i = 0; i < kStateWords; ++i)
        g_state_words[i].store(words[i], std::memory_order_release);
    g_seq.store(seq + 2, std::memory_order_release);
    // The shader side keeps its own small copy: tone-map shaders get their HDR variant whenever
    // the scene pipeline works in HDR.
    if (auto listener = g_listener.load(std::memory_order_acquire)) listener(s.scene_hdr, s.peak_ratio);
}

// Gives 0 for the default, a number for a known letter ("e" gives 5) and -1 for other text, which
// read_output_settings turns into 0.
int32_t parse_dlss_preset(const std::string& t) {
    if (t.empty() || t == "default" || t == "auto" || t == "0") return 0;
    if (t.size() == 1) {
        const char c = static_cast<char>(t[0] | 0x20);
        for (auto [letter, number] :
             {std::pair{'e', 5}, {'f', 6}, {'j', 10}, {'k', 11}, {'l', 12}, {'m', 13}})
            if (c == letter) return number;
    }
    return -1;
}

const char* temporal_name(int32_t mode) {
    switch (mode) {
    case 2:
        return "fsr3";
    case 3:
        return "dlss";
    case 4:
        return "xess";
    default:
        return "dlaa";
    }
}

void publish_derived(const OutputSettings& s) {
    g_effective.store(effective_upscale_mode(s.upscale_mode), std::memory_order_release);
    g_sharpness.store(static_cast<float>(s.sharpness), std::memory_order_relaxed);
    g_dlss_preset.store(s.dlss_preset, std::memory_order_relaxed);
    set_picture_settings(static_cast<float>(s.contrast), static_cast<float>(s.saturation),
                         static_cast<float>(s.black), static_cast<float>(s.gamma));
}

} // namespace

const char* output_kind_name(uint8_t kind) {
    static const char* const names[] = {"sdr8", "hdr10", "scrgb"};
    return kind < 3 ? names[kind] : "?";
}

// Numbers are brought into range here, and unknown text falls to the last argument of pick: a
// misspelt [hdr] mode becomes 1, automatic, and a misspelt [upscale] mode becomes 0, off.
OutputSettings read_output_settings() {
    OutputSettings s;
    s.hdr_mode = pick(
        lower("hdr", "mode", "auto"),
        {{"off", 0}, {"0", 0}, {"false", 0}, {"on", 2}, {"1", 2}, {"true", 2}, {"native", 3}, {"game", 3}},
        1);
    s.hdr_format = pick(lower("hdr", "format", "auto"), {{"hdr10", 1}, {"scrgb", 2}}, 0);
    // 0 means automatic and must survive the lower limit, so only values between 0 and 200 are
    // raised: 150 becomes 200, 0 stays 0. Paper white does the same with 80.
    const double peak = std::clamp(get_double("hdr", "peak_nits", 0.0), 0.0, 10000.0);
    s.peak_nits = peak > 0.0 && peak < 200.0 ? 200.0 : peak;
    const double paper = std::clamp(get_double("hdr", "paper_white_nits", 0.0), 0.0, 500.0);
    s.paper_white_nits = paper > 0.0 && paper < 80.0 ? 80.0 : paper;
    s.highlight_boost = std::clamp(get_double("hdr", "highlight_boost", 1.0), 0.0, 2.0);
    s.upscale_mode = pick(
        lower("upscale", "mode", "off"),
        {{"fsr1", 1}, {"spatial", 1}, {"fsr3", 2}, {"dlss", 3}, {"xess", 4}, {"nis", 5}, {"dlaa", 6}}, 0);
    s.quality = pick(lower("upscale", "quality", "quality"),
                     {{"native", 0},
                      {"nativeaa", 0},
                      {"aa", 0},
                      {"balanced", 2},
                      {"performance", 3},
                      {"ultra_performance", 4},
                      {"ultraperformance", 4},
                      {"custom", 5}},
                     1);
    s.sharpness = std::clamp(get_double("upscale", "sharpness", 0.8), 0.0, 1.0);
    s.dlss_preset = std::max(0, parse_dlss_preset(lower("upscale", "dlss_preset", "default")));
    s.scene_scale =
        static_cast<int32_t>(std::clamp<int64_t>(get_int("upscale", "scene_scale", 100), 25, 100));
    s.fsr_dll = get_string("upscale", "fsr_dll", "");
    s.dlss_dll = get_string("upscale", "dlss_dll", "");
    s.xess_dll = get_string("upscale", "xess_dll", "");
    s.frame_generation = get_bool("upscale", "frame_generation", false);
    s.latency_mode = pick(lower("latency", "mode", "off"),
                          {{"auto", 1}, {"on", 2}, {"1", 2}, {"true", 2}, {"boost", 3}}, 0);
    // A negative count becomes -1 and a count above 3 becomes 3.
    const int64_t ahead = get_int("latency", "frames_ahead", 1);
    s.frames_ahead = static_cast<int32_t>(ahead < 0 ? -1 : std::min<int64_t>(ahead, 3));
    s.log_timings = get_bool("latency", "log_timings", false);
    // The preset only gives the four keys their defaults.
    const std::string preset = lower("picture", "preset", "neutral");
    PictureValues base;
    if (preset == "vivid") base = {1.1f, 1.15f, -0.03f, 1.0f};
    s.contrast = std::clamp(get_double("picture", "contrast", base.contrast), 0.5, 1.5);
    s.saturation = std::clamp(get_double("picture", "saturation", base.saturation), 0.0, 2.0);
    s.black = std::clamp(get_double("picture", "black", base.black), -0.5, 0.25);
    s.gamma = std::clamp(get_double("picture", "gamma", base.gamma), 0.5, 2.0);
    return s;
}

OutputSettings output_settings() {
    {
        // The lock has its own block because apply_output_settings below takes the same mutex and
        // would deadlock if it were still held.
        std::lock_guard<std::mutex> lock(g_output_mutex);
        if (g_published) return g_current;
    }
    OutputSettings fresh = read_output_settings();
    apply_output_settings(fresh);
    return fresh;
}

void apply_output_settings(const OutputSettings& settings) {
    {
        std::lock_guard<std::mutex> lock(g_output_mutex);
        g_current = settings;
        g_published = true;
    }
    publish_derived(settings);
}

// Overwrites in s only listed keys that the configuration really contains; for an absent key the
// caller's value stays. The replacements come from a full read, so they are already in range.
void apply_output_overrides(OutputSettings& s) {
    const OutputSettings f = read_output_settings();
    auto take = [](const char* section, const char* key, auto& to, const auto& from) {
        if (has_setting(section, key)) to = from;
    };
    take("hdr", "mode", s.hdr_mode, f.hdr_mode);
    take("hdr", "format", s.hdr_format, f.hdr_format);
    take("hdr", "peak_nits", s.peak_nits, f.peak_nits);
    take("hdr", "paper_white_nits", s.paper_white_nits, f.paper_white_nits);
    take("hdr", "highlight_boost", s.highlight_boost, f.highlight_boost);
    take("upscale", "mode", s.upscale_mode, f.upscale_mode);
    take("upscale", "sharpness", s.sharpness, f.sharpness);
    take("upscale", "dlss_preset", s.dlss_preset, f.dlss_preset);
    take("upscale", "quality", s.quality, f.quality);
    take("upscale", "scene_scale", s.scene_scale, f.scene_scale);
    take("upscale", "fsr_dll", s.fsr_dll, f.fsr_dll);
    take("upscale", "dlss_dll", s.dlss_dll, f.dlss_dll);
    take("upscale", "xess_dll", s.xess_dll, f.xess_dll);
    take("upscale", "frame_generation", s.frame_generation, f.frame_generation);
    take("latency", "mode", s.latency_mode, f.latency_mode);
    take("latency", "log_timings", s.log_timings, f.log_timings);
    // One picture key is enough to take all four values, because a preset sets them together:
    // preset = vivid alone must bring in contrast 1.1 and saturation 1.15.
    for (const char* key : {"preset", "contrast", "saturation", "black", "gamma"})
        if (has_setting("picture", key)) {
            s.contrast = f.contrast;
            s.saturation = f.saturation;
            s.black = f.black;
            s.gamma = f.gamma;
            break;
        }
}

void set_game_upscales_own_scene(bool on) {
    g_game_upscales.store(on, std::memory_order_release);
}

// Temporal modes become 0 while the game upscales its own scene; modes 1 and 5 pass through.
// g_effective stores the result when settings are applied, so current_upscale_mode follows a
// change of the flag only after the next apply_output_settings.
int32_t effective_upscale_mode(int32_t mode) {
    const bool temporal = mode == 2 || mode == 3 || mode == 4 || mode == 6;
    if (!temporal || !g_game_upscales.load(std::memory_order_acquire)) return mode;
    // exchange returns the previous value, so repeated calls with the same mode log it once.
    if (g_ignored_mode.exchange(mode, std::memory_order_acq_rel) != mode)
        log_message(LOG_INFO, "upscale",
                    "[upscale] mode %s is ignored: this game upscales its own scene ([dlss] upscaler answers "
                    "its DLSS calls), "
                    "so a second temporal upscaler would only add work; FSR 1 and NIS still scale the "
                    "picture to the window",
                    temporal_name(mode));
    return 0;
}

int32_t current_upscale_mode() {
    if (g_effective.load(std::memory_order_acquire) < 0) output_settings();
    return g_effective.load(std::memory_order_acquire);
}
float upscale_sharpness() {
    return g_sharpness.load(std::memory_order_relaxed);
}
int32_t published_dlss_preset() {
    return g_dlss_preset.load(std::memory_order_relaxed);
}

PictureValues clamp_picture(PictureValues v) {
    return {std::clamp(v.contrast, 0.5f, 1.5f), std::clamp(v.saturation, 0.0f, 2.0f),
            std::clamp(v.black, -0.5f, 0.25f), std::clamp(v.gamma, 0.5f, 2.0f)};
}

// The values are stored before the flag, whose release pairs with the acquire in picture_values: a
// reader that sees the flag from this call also sees these values or newer ones.
void set_picture_settings(float contrast, float saturation, float black, float gamma) {
    const PictureValues v = clamp_picture({contrast, saturation, black, gamma});
    const float values[4] = {v.contrast, v.saturation, v.black, v.gamma};
    for (int i = 0; i < 4; ++i)
        g_pic[i].store(values[i], std::memory_order_relaxed);
    const bool active = v.contrast != 1.0f || v.saturation != 1.0f || v.black != 0.0f || v.gamma != 1.0f;
    g_picture_active.store(active, std::memory_order_release);
}

// Returns false and leaves *out untouched when the values are neutral, so the caller can skip the
// adjustment. A null out just asks whether it is active.
bool picture_values(PictureValues* out) {
    if (g_effective.load(std::memory_order_acquire) < 0) output_settings();
    if (!g_picture_active.load(std::memory_order_acquire)) return false;
    if (out)
        *out = {g_pic[0].load(std::memory_order_relaxed), g_pic[1].load(std::memory_order_relaxed),
                g_pic[2].load(std::memory_order_relaxed), g_pic[3].load(std::memory_order_relaxed)};
    return true;
}

// The listener is stored and called under the mutex, so no publish can slip in between: it hears
// the current state first and later ones after it. Null unregisters.
void set_output_state_listener(OutputStateListener listener) {
    std::lock_guard<std::mutex> lock(g_output_mutex);
    g_listener.store(listener, std::memory_order_release);
    if (!listener) return;
    const OutputState s = get_output_state();
    listener(s.scene_hdr, s.peak_ratio);
}

// Retries until the counter is even and unchanged across the copy, so the result comes from one
// publish. It takes no lock, which is why writers may call it while holding g_output_mutex.
OutputState get_output_state() {
    for (;;) {
        const uint32_t before = g_seq.load(std::memory_order_acquire);
        if (before & 1) continue;
        uint64_t words[kStateWords];
        for (size_t i = 0; i < kStateWords; ++i)
            words[i] = g_state_words[i].load(std::memory_order_acquire);
        if (g_seq.load(std::memory_order_relaxed) != before) continue;
        OutputState s;
        std::memcpy(&s, words, sizeof s);
        return s;
    }
}

void set_output_state(const OutputState& state) {
    std::lock_guard<std::mutex> lock(g_output_mutex);
    publish_locked(state);
}

// Reading, changing and publishing under one lock keeps the fields other setters wrote. An SDR
// output has no headroom, so its peak ratio is 1, and any kind but HDR10 ends native mode.
void publish_output_kind(uint8_t kind) {
    std::lock_guard<std::mutex> lock(g_output_mutex);
    OutputState s = get_output_state();
    s.output_kind = kind;
    if (kind == 0) s.peak_ratio = 1.0f;
    if (kind != 1 && s.native) {
        s.native = false;
        log_message(LOG_WARN, "gfx",
                    "HDR native: the swapchain is %s, not HDR10: the game is told the display is SDR",
                    output_kind_name(kind));
    }
    publish_locked(s);
}

// display must point to at least nine floats, since index 8 is read, and content to at least two.
// A null pointer or a negative colour space keeps the stored value.
void set_window_hdr(int32_t colour_space, const float* display, const float* content) {
    {
        std::lock_guard<std::mutex> meta(g_metadata_mutex);
        std::lock_guard<std::mutex> lock(g_output_mutex);
        OutputState s = get_output_state();
        if (colour_space >= 0) s.window_colour_space = colour_space;
        if (display) s.window_display_max_nits = display[8];
        if (content) {
            s.content_max_cll = content[0];
            s.content_max_fall = content[1];
        }
        s.metadata_changes += 1;
        publish_locked(s);
        log_message(LOG_INFO, "hdr",
                    "NVN window HDR from the game: colour space %d, display max %.0f nits, content max CLL "
                    "%.0f / FALL %.0f nits",
                    s.window_colour_space, double(s.window_display_max_nits), double(s.content_max_cll),
                    double(s.content_max_fall));
    }
    // Called after the block has released both mutexes, because refresh_hdr_nits takes
    // g_output_mutex again.
    report_native_hdr();
}

void set_content_luminance(uint32_t kind, uint32_t first, uint32_t second) {
    (void)first;
    {
        std::lock_guard<std::mutex> meta(g_metadata_mutex);
        std::lock_guard<std::mutex> lock(g_output_mutex);
        OutputState s = get_output_state();
        // Kind 0 selects the standard level; any other kind lands in the extended one.
        float& stored = kind == 0 ? s.vi_standard_nits : s.vi_extended_nits;
        const float value = static_cast<float>(second);
        if (stored == value) return; // a stored NaN compares unequal, so it is replaced
        stored = value;
        s.metadata_changes += 1;
        publish_locked(s);
    }
    report_native_hdr();
}

// A setting above 0 wins, then a plausible display report, then HdrNits's own default. The
// display's SDR white counts from 80 nits up and only with HDR on, its peak from 200 up. The last
// max keeps the peak from falling below paper white.
HdrNits hdr_nits(const OutputSettings& st, bool display_hdr_on, float display_peak, float display_sdr_white) {
    HdrNits n;
    if (st.paper_white_nits > 0.0)
        n.paper_white = static_cast<float>(st.paper_white_nits);
    else if (display_hdr_on && display_sdr_white >= 80.0f)
        n.paper_white = std::min(display_sdr_white, 500.0f);
    if (st.peak_nits > 0.0)
        n.peak = static_cast<float>(st.peak_nits);
    else if (display_peak >= 200.0f)
        n.peak = std::min(display_peak, 10000.0f);
    n.peak = std::max(n.peak, n.paper_white);
    return n;
}

// Scales the headroom above paper white by boost: peak 1000 over paper white 200 gives 5 with
// boost 1, 3 with boost 0.5 and 1 with boost 0. A peak below paper white still gives 1.
float compute_peak_ratio(float peak, float paper_white, double boost) {
    const float p = paper_white > 0.0f ? paper_white : 203.0f;
    const float b = static_cast<float>(std::min(2.0, std::max(0.0, boost)));
    return std::max(1.0f, (peak / p - 1.0f) * b + 1.0f);
}

void refresh_hdr_nits() {
    OutputState s = get_output_state();
    if (!s.scene_hdr && !s.native) return;
    // Fetched before locking, because output_settings takes g_output_mutex itself. The state is
    // then read again under the lock, since publishing the earlier copy would undo any change made
    // in between.
    const OutputSettings st = output_settings();
    std::lock_guard<std::mutex> lock(g_output_mutex);
    s = get_output_state();
    const HdrNits n = hdr_nits(st, s.display_hdr_on, s.display_peak_nits, s.display_sdr_white_nits);
    s.paper_white_nits = n.paper_white;
    s.peak_nits = n.peak;
    s.peak_ratio = s.output_kind != 0 ? compute_peak_ratio(n.peak, n.paper_white, st.highlight_boost) : 1.0f;
    publish_locked(s);
}

void report_native_hdr() {
    refresh_hdr_nits();
    const OutputState s = get_output_state();
    if (!s.native) return;
    static const char* const formats[] = {"B8G8R8A8 (SDR)", "A2B10G10R10", "R16G16B16A16_SFLOAT"};
    static const char* const spaces[] = {"SRGB_NONLINEAR", "HDR10_ST2084", "EXTENDED_SRGB_LINEAR"};
    const uint8_t k = s.output_kind < 3 ? s.output_kind : 0;
    char text[512];
    std::snprintf(text, sizeof text,
                  "HDR native: game path on (vi layer luminance standard %.0f, extended %.0f nits; NVN "
                  "window colour space %d, "
                  "content max %.0f), format %s, colour space %s, peak %.0f nits, paper white %.0f nits",
                  double(s.vi_standard_nits), double(s.vi_extended_nits), s.window_colour_space,
                  double(s.content_max_cll), formats[k], spaces[k], double(s.peak_nits),
                  double(s.paper_white_nits));
    // Guards last, the previous line, so that a report with the same text is not logged twice in a
    // row. Nothing is logged until both vi luminance levels are above 0.
    static std::mutex last_mutex;
    static std::string last;
    std::lock_guard<std::mutex> lock(last_mutex);
    if (!(s.vi_standard_nits > 0.0f && s.vi_extended_nits > 0.0f) || last == text) return;
    last = text;
    log_text(LOG_INFO, "hdr", "HDR display levels", text);
}

} // namespace zelk::gfx
