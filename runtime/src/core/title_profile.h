#pragma once
// The game's fixed profile (names, the INI file name, console-model facts, the game base, the
// frame-step site table) and its process-wide copy: readers get the empty default profile
// until one is published. The game port layer fills and publishes the built-in one.
#include <cstdint>

namespace zelk {

struct GameGlueOps;
struct GameProbes;
struct TitleInfo;
namespace hid {
struct ControlsProfile;
struct PromptIconTable;
} // namespace hid

// One place where the game uses its time step.
struct StepUseSite {
    uint64_t offset = 0;
    uint8_t kind = 0;
    uint8_t index = 0;
    uint8_t pad[2] = {};
    float factor = 0.0f;
};
static_assert(sizeof(StepUseSite) == 16, "step-use entries are 16 bytes");

struct FrameStepSites {
    uint64_t frame_step = 0; // 0: the title lists no sites
    const StepUseSite* step_uses = nullptr;
    uint64_t step_use_count = 0;
    uint64_t render_timings = 0;
    uint64_t frame_counter = 0;
    double frame_counter_period = 0.0;
    uint64_t movie_real_time = 0;
    uint64_t stuck_tracker = 0;
};

struct TitleProfile {
    const char* display_title = "";
    const char* update_version = "";
    const char* ini_name = "";
    uint64_t program_id = 0;
    uint8_t newer_model = 0; // targets the newer console model (31.25 MHz tick, 12 GiB heap)
    uint8_t hdr_query = 0;
    uint8_t movie_entry = 0;
    uint8_t av1_movies = 0;
    uint32_t nvn_level = 30;      // the NVN API level the title was built against
    uint64_t app_memory_size = 0; // bytes; 0 when none is given
    uint64_t game_base = 0;       // 0: the usual 0x7100000000
    const FrameStepSites* frame_step_sites = nullptr;
    void (*title_callback)(TitleInfo*) = nullptr;
    const GameGlueOps* glue = nullptr;
    const GameProbes* probes = nullptr;             // the harness's state probes; none: every probe is absent
    const hid::ControlsProfile* controls = nullptr; // the play settings' factory text and bindings
    const hid::PromptIconTable* prompt_icons = nullptr; // the game's button-prompt slots; none: no swaps
    const char* jc2_mouse_default = "";                 // the default of [input] jc2_mouse; empty: "auto"
    uint8_t large_memory_limit = 0;                     // [memory] limit_gb defaults to 16 in place of 8
};

inline constexpr uint64_t kDefaultGameBase = 0x7100000000ull;

// The published profile, or the empty default (all texts empty, flags off, no tables).
const TitleProfile& title_profile();
bool title_profile_published();
// Publishes a profile the caller keeps alive (tests and sample titles); the first
// publication wins over load_title_profile's built-in copy.
void publish_title_profile(const TitleProfile* profile);

// The guest's tick frequency: 19.2 MHz, 31.25 MHz for newer-model titles (fixed at first use).
uint64_t guest_tick_frequency();

} // namespace zelk
