#include "port/render_size.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "core/config.h"
#include "core/log.h"
#include "gfx/picture/dynres.h"
#include "guest/host_writes.h"
#include "guest/memory_regions.h"

namespace zelk::port {

namespace {

std::atomic<uint64_t> g_base{0};
std::atomic<float> g_factor{1.0f};
std::mutex g_config_mutex;
RenderSettings g_settings;

template <typename T>
bool read_guest(uint64_t address, T* out) {
    if (!address || !mem::guest_range_mapped(address, sizeof(T))) return false;
    std::memcpy(out, reinterpret_cast<const void*>(address), sizeof(T));
    return true;
}

bool parse_size(const std::string& text, int64_t* w, int64_t* h) {
    long long a = 0, b = 0;
    if (std::sscanf(text.c_str(), "%lldx%lld", &a, &b) != 2 || a <= 0 || b <= 0) return false;
    *w = a;
    *h = b;
    return true;
}

struct OutputChoice {
    const char* value;
    int32_t width, height;
};
constexpr OutputChoice kChoices[] = {{"console", 0, 0},       {"720p", 1280, 720},       {"1080p", 1920, 1080},
                                     {"1440p", 2560, 1440},   {"2160p", 3840, 2160},     {"2560x1080", 2560, 1080},
                                     {"3440x1440", 3440, 1440}, {"3840x1600", 3840, 1600}, {"5120x2160", 5120, 2160},
                                     {"3840x1080", 3840, 1080}, {"5120x1440", 5120, 1440}, {"window", 0, 0}};

uint32_t scaled(uint32_t size, float factor) {
    if (factor >= 1.0f) return size;
    const uint32_t even = 2 * static_cast<uint32_t>(std::lround(size * factor / 2.0f));
    return even < 65 ? 64 : even;
}

} // namespace

RenderSettings read_render_settings() {
    RenderSettings s;
    const std::string output = to_lower_ascii(get_string("qorn", "output", "console"));
    int64_t w = 0, h = 0;
    for (const OutputChoice& c : kChoices)
        if (output == c.value || (output == "4k" && std::strcmp(c.value, "2160p") == 0)) w = c.width, h = c.height;
    if (!w) parse_size(output, &w, &h);
    s.output_width = int32_t(w);
    s.output_height = int32_t(h);
    int64_t rw = 0, rh = 0;
    if (parse_size(get_string("qorn", "render", ""), &rw, &rh)) s.render_width = uint32_t(rw), s.render_height = uint32_t(rh);
    s.render_ratio = std::max(0.0, get_double("qorn", "render_ratio", 0.0));
    s.shadow_size = uint32_t(std::max<int64_t>(0, get_int("qorn", "shadow_size", 0)));
    const std::string quality = to_lower_ascii(get_string("qorn", "quality", ""));
    s.docked_quality = quality == "docked";
    s.handheld_quality = quality == "handheld";
    return s;
}

bool render_overrides_set(const RenderSettings& s) {
    return s.docked_quality || s.handheld_quality || s.output_width > 0 || s.render_width > 0 || s.shadow_size > 0 ||
           s.render_ratio > 0;
}

void set_game_base(uint64_t base) { g_base.store(base); }

RenderConfig* render_config(int index) {
    const uint64_t base = g_base.load();
    if (!base || index < 0 || index > 5) return nullptr;
    uint64_t record = 0;
    if (!read_guest(base + kRenderConfigTable + 16 * uint64_t(index), &record)) return nullptr;
    if (!record || !mem::guest_range_mapped(record, 128)) return nullptr;
    return reinterpret_cast<RenderConfig*>(record);
}

void set_render_scale_factor(float factor) { g_factor.store(factor); }
float render_scale_factor() { return g_factor.load(); }

void apply_render_config(const RenderSettings& s) {
    std::lock_guard<std::mutex> lock(g_config_mutex);
    g_settings = s;
    const float factor = g_factor.load();
    for (int i = 0; i < 6; ++i) {
        RenderConfig* c = render_config(i);
        if (!c || s.output_width <= 0) continue;
        uint32_t rw = s.render_width, rh = s.render_height;
        if (!rw && s.render_ratio > 0) {
            rw = uint32_t(std::lround(s.output_width * s.render_ratio));
            rh = uint32_t(std::lround(s.output_height * s.render_ratio));
        }
        if (!rw) rw = uint32_t(s.output_width), rh = uint32_t(s.output_height);
        const RenderConfig next{s.output_width, s.output_height, scaled(rw, factor), scaled(rh, factor),
                                s.shadow_size ? s.shadow_size : c->shadow_size};
        mem::HostWriteScope write(reinterpret_cast<uint64_t>(c), sizeof next, true);
        std::memcpy(c, &next, sizeof next);
    }
}

void dynres_apply_to_game(float scale) {
    const uint64_t base = g_base.load();
    int32_t rendered_w = 0, rendered_h = 0;
    uint64_t object = 0;
    if (read_guest(base + kRenderedSizeObject, &object) && object) {
        if (!read_guest(object + kRenderedSizeField, &rendered_w) || !read_guest(object + kRenderedSizeField + 4, &rendered_h))
            rendered_w = rendered_h = 0;
    }
    g_factor.store(std::clamp(scale, 0.25f, 1.0f));
    RenderSettings settings;
    {
        std::lock_guard<std::mutex> lock(g_config_mutex);
        settings = g_settings;
    }
    apply_render_config(settings);
    RenderConfig c0{};
    if (const RenderConfig* c = render_config(0)) c0 = *c;
    const uint64_t flag = base + kSettingsChangedByte;
    if (base && mem::guest_range_mapped(flag, 1)) {
        mem::HostWriteScope write(flag, 1, true);
        *reinterpret_cast<uint8_t*>(flag) = 1;
        log_message(LOG_INFO, "qorn", "[dynres] asked the game for %dx%d (x%.2f) of output %dx%d; it rendered %dx%d", int(c0.render_width),
                    int(c0.render_height), double(scale), c0.output_width, c0.output_height, rendered_w, rendered_h);
    } else {
        log_message(LOG_WARN, "qorn", "[dynres] the game's settings-changed byte is not mapped: the render size stays");
    }
}

void install_render_size(uint64_t base) {
    static std::once_flag once;
    std::call_once(once, [base] {
        set_game_base(base);
        const RenderSettings s = read_render_settings();
        {
            std::lock_guard<std::mutex> lock(g_config_mutex);
            g_settings = s;
        }
        if (!render_overrides_set(s)) return;
        if (get_bool("nvn", "dynres", false)) {
            if (s.output_width <= 0)
                log_message(LOG_WARN, "qorn", "[nvn] dynres needs [qorn] output (the six render configs then share one size): off");
            else
                gfx::install_scale_listener(dynres_apply_to_game);
        }
        char output[32] = "console", render[48] = "console (half)", shadow[16] = "console";
        if (s.output_width > 0) std::snprintf(output, sizeof output, "%dx%d", s.output_width, s.output_height);
        if (s.render_width) std::snprintf(render, sizeof render, "%ux%u", s.render_width, s.render_height);
        else if (s.render_ratio > 0) std::snprintf(render, sizeof render, "x%f", s.render_ratio);
        if (s.shadow_size) std::snprintf(shadow, sizeof shadow, "%u", s.shadow_size);
        log_message(LOG_INFO, "qorn", "render size: output %s, render %s, shadow %s%s", output, render, shadow,
                    s.docked_quality ? ", docked quality" : s.handheld_quality ? ", handheld quality" : "");
    });
}

std::string output_choice(int index, const std::string& display_size) {
    if (index >= 0 && index < 12) return kChoices[index].value;
    return index == 12 ? display_size : std::string();
}
int output_choice_count(const std::string& display_size) { return display_size.empty() ? 12 : 13; }
int output_choice_index() {
    std::string v = to_lower_ascii(get_string("qorn", "output", "console"));
    if (v == "4k") v = "2160p";
    for (int i = 0; i < 12; ++i)
        if (v == kChoices[i].value) return i;
    return -1;
}

std::atomic<int32_t>& rebuild_countdown() {
    static std::atomic<int32_t> countdown{0};
    return countdown;
}

} // namespace zelk::port
