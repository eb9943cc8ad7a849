#pragma once
// What answers the game's DLSS calls and whether frame generation runs: the upscaler kinds and
// their words, the [dlss] settings read once, the DLSS preset, the frame-generation mode, and
// the live values the in-game menu stores (atomic words the render thread loads).
#include <atomic>
#include <cstdint>
#include <string>

namespace zelk::gfx::upscale {

// [dlss] upscaler kinds, also the values of the live choice.
enum UpscalerKind : int32_t { kTaau = 0, kBilinear = 1, kFsr3 = 2, kDlss = 3, kAuto = 4, kXess = 5 };

// Stores the kind of the (case-free) word, 0 for a word not listed; true for a listed word.
bool parse_upscaler(const std::string& text, int32_t& kind);
// 0 off, 1 DLSS frame generation, 2 DLSS frame generation tagged but never on, 3 FSR 3.
int32_t parse_frame_gen(const std::string& text);
// 0 default/auto; e f j k l m give 5 6 10 11 12 13; -1 for anything else.
int32_t parse_dlss_preset(const std::string& text);
// The display name of a kind: "taau (built-in temporal)" .. "XeSS"; "auto" above 5.
const char* upscaler_kind_name(int32_t kind);

// The [dlss] settings of the built-in answers, read once on first use.
struct DlssSettings {
    int32_t upscaler = kTaau;
    int32_t jitter_sign = 0;
    int32_t mv_sign = 0;
    float history_weight = 12;
    float sharpness = 0;
    int32_t dump_every = 0;
};
const DlssSettings& dlss_settings();
// Reads the keys now (what dlss_settings caches), logging an unknown upscaler word.
DlssSettings read_dlss_settings();

int32_t frame_gen_mode();
bool frame_gen_on();

// The DLSS preset that applies: [dlss] preset when set and known, else [upscale] dlss_preset;
// 0 means the automatic preset.
int32_t dlss_preset();
// The automatic preset for a GPU: E (5) for Turing and Ampere cards when allowed.
void dlss_preset_auto(const std::string& gpu_name);
std::atomic<int32_t>& auto_preset();

// Live values: -1 means the setting applies.
std::atomic<int32_t>& live_upscaler();
std::atomic<int32_t>& live_history_weight(); // times 100
std::atomic<int32_t>& live_sharpness();      // times 1000
std::atomic<int32_t>& last_upscaler();       // the kind that ran at the latest evaluation

float history_weight_value();
float sharpness_value();
// The menu's TAAU controls; a negative argument leaves its value.
void set_taau_live(double history_weight, double sharpening);
// The menu's upscaler choice: a known word becomes the live kind, anything else clears it.
void set_live_upscaler(const char* name);
// The display name of last_upscaler, or null while nothing ran.
const char* upscaler_name();

// Forgets the values read once (tests).
void reset_upscaler_settings();

} // namespace zelk::gfx::upscale
