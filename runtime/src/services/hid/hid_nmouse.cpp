/*
 * Shows the PC mouse to the game as a Joy-Con 2 mouse, through transfer memory the game hands
 * over. The initialise commands record a block's address and clear it, and for the nmouse block
 * also list two sources unless the mode is off. After that each write_jc2_mouse_step call takes
 * the mouse feed, decides whether the mouse counts as on its surface and pushes a sample into the
 * rings. The command handlers touch Jc2State under the HidState lock. Settings have a mutex of
 * their own, which may be taken while the HidState lock is held, so code holding it must not ask
 * for that lock.
 */
#include "services/hid/hid_nmouse.h"

#include "core/config.h"
#include "core/log.h"
#include "core/title_profile.h"
#include "guest/memory_regions.h"
#include "hid/jc2_mouse_feed.h"
#include "hid/play_host.h"
#include "ipc/service.h"
#include "kernel/handle_table.h"
#include "services/hid/hid_lifo.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

namespace zelk::hid {

namespace {

using ipc::Request;
using ipc::Response;

// Both are 250 ms: the time without feed after which the mouse is idle, and the longest pause
// between movements that still add up to one wake.
constexpr uint64_t kIdleNs = 250000000ull, kWakeWindowNs = 250000000ull;

// Only mode and clicks_device come from read_settings_locked; the other values are set by their
// own functions and survive a cache reset.
struct Jc2Settings {
    std::mutex mutex;
    // False until mode and clicks_device are filled from the configuration; clearing it makes the
    // next getter read them again.
    bool read = false;
    uint8_t mode = kJc2Auto;
    bool clicks_device = false;
    bool (*wheel_guard)() = nullptr;
    bool (*wheel_query)() = nullptr;
    void* game_data = nullptr;
    bool switch_now = true;
};
Jc2Settings& settings() {
    // Never freed, so threads still running during static destruction can go on using it.
    static auto* s = new Jc2Settings();
    return *s;
}

// The caller holds s.mutex. Later calls return at once until reset_jc2_settings_cache clears
// `read`.
void read_settings_locked(Jc2Settings& s) {
    if (s.read) return;
    s.read = true;
    const char* title_default = title_profile().jc2_mouse_default;
    // The title's own default is passed as the fallback, with "auto" standing in when the title
    // has none.
    std::string mode =
        get_string("input", "jc2_mouse", title_default && *title_default ? title_default : "auto");
    std::string lower = mode;
    // The lambda takes unsigned char because tolower is undefined for negative char values.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return char(std::tolower(c)); });
    if (lower == "off")
        s.mode = kJc2Off;
    else if (lower == "on")
        s.mode = kJc2On;
    else {
        s.mode = kJc2Auto;
        if (lower != "auto")
            log_message(LOG_WARN, "hid", "[input] jc2_mouse = %s: not auto, on or off; using auto",
                        mode.c_str());
    }
    // Any value other than exactly "device" means both; unlike the mode, this one is not folded to
    // lower case.
    s.clicks_device = get_string("input", "jc2_clicks", "both") == "device";
}

// Runs f under the HidState lock and passes its result on. The lock is a plain std::mutex, so f
// must not call locked() again.
template <typename F> auto locked(F&& f) {
    HidState& s = hid_state();
    std::lock_guard<std::mutex> lock(s.lock);
    return f(s);
}

// Guest addresses are used directly as host pointers, so the range must be mapped before anything
// is read or written through this.
uint8_t* at(uint64_t address, uint64_t offset) {
    return reinterpret_cast<uint8_t*>(address + offset);
}

// memcpy keeps the write valid at any alignment. It is not atomic, so words a game may be polling
// go through atomic_ref instead.
template <class T> void put(uint64_t address, uint64_t offset, T v) {
    std::memcpy(at(address, offset), &v, sizeof v);
}

// The game's transfer memory from the request's first copy handle, when it holds `needed` bytes.
uint64_t transfer_memory_view(const Request& r, uint64_t requested, uint64_t needed, const char* name) {
    if (r.copy_handles.empty()) {
        log_message(LOG_WARN, "hid", "%s: no transfer memory handle", name);
        return 0;
    }
    const uint32_t handle = r.copy_handles[0];
    auto tm = kernel::lookup_transfer_memory(handle);
    if (!tm || tm->address == 0) {
        log_message(LOG_WARN, "hid", "%s: handle %x is not a transfer memory", name, handle);
        return 0;
    }
    // The smaller of the kernel's size and the size the game states has to reach `needed`: 0x1000
    // bytes of memory with a stated 0x800 counts as 0x800. The mapping is checked separately, as
    // the object can outlive its pages.
    if (std::min(tm->size, requested) >= needed && mem::guest_range_mapped(tm->address, needed))
        return tm->address;
    log_message(LOG_WARN, "hid",
                "%s: transfer memory %llx size %llx (request %llx) is smaller than %llx or unmapped", name,
                (unsigned long long)tm->address, (unsigned long long)tm->size, (unsigned long long)requested,
                (unsigned long long)needed);
    // Zero doubles as "no block": the initialise commands store it and still answer success, and
    // the step then skips that block.
    return 0;
}

// Fills the first two source slots. Each has a 16-byte head, with the id at +0 and the in-use byte
// at +8, and a separate record at kNmouseRecords.
void list_jc2_sources(Jc2State& j) {
    struct Source {
        uint64_t id;
        uint32_t kind;
        uint8_t b4;
        uint32_t w8;
        uint8_t bc, pointer;
    };
    // EnableNmousePointer later looks sources up by these ids and overwrites the byte that
    // `pointer` sets here.
    constexpr Source kSources[] = {{0x4E4D0001, 1, 1, 0, 0, 1}, {0x4E4D0002, 4, 1, 0, 1, 1}};
    for (size_t k = 0; k < 2; ++k) {
        const Source& s = kSources[k];
        const uint64_t rec = kNmouseRecords + k * kNmouseRecordStride;
        put<uint32_t>(j.nmouse_block, rec, s.kind);
        put<uint8_t>(j.nmouse_block, rec + 4, s.b4);
        put<uint32_t>(j.nmouse_block, rec + 8, s.w8);
        put<uint8_t>(j.nmouse_block, rec + 0xC, s.bc);
        put<uint8_t>(j.nmouse_block, rec + 0x10, s.pointer);
        // Record and id are written before the in-use byte, whose release store comes last: a
        // reader that sees 1 there with an acquire load also sees a complete source.
        std::atomic_ref<uint64_t>(*reinterpret_cast<uint64_t*>(at(j.nmouse_block, k * 0x10)))
            .store(s.id, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        std::atomic_ref<uint8_t>(*at(j.nmouse_block, k * 0x10 + 8)).store(1, std::memory_order_release);
    }
    // write_jc2_mouse_step pushes no nmouse samples until this is set.
    jc2_published().sources_listed = true;
    log_message(LOG_INFO, "hid",
                "Joy-Con 2 mouse: listed a merged mouse and a Joy-Con 2 (R) mouse for player 1 (mode %s, "
                "pointer range %dx%d)",
                jc2_mode_name(jc2_mouse_mode()), j.range_w, j.range_h);
}

// Expects range_w and range_h to be set already, since the pointer starts in the middle: 960, 540
// for 1920x1080.
void reset_nmouse_block(Jc2State& j) {
    // Zeroed sequence words tell a reader that nothing has been written yet, and lifo_push numbers
    // its samples from 1 again.
    std::memset(at(j.nmouse_block, 0), 0, kNmouseBlockSize);
    for (uint64_t k = 0; k < 17; ++k)
        put<uint64_t>(j.nmouse_block, kNmouseRings + k * kNmouseRingStride + kLifoSizeWord, 17);
    // -1 lies outside the clamped range, so the first sample always counts as movement.
    j.last_x = j.last_y = -1;
    j.pointer_x = float(j.range_w / 2);
    j.pointer_y = float(j.range_h / 2);
    if (jc2_mouse_mode() != kJc2Off) list_jc2_sources(j);
}

// Shared by both initialise commands. The answer is 0 even when no usable memory came with the
// request; the log line then shows block 0.
uint32_t init_nmouse(Request& r, const char* name) {
    const uint8_t type = r.read<uint8_t>(0);
    const int32_t w = r.read<int32_t>(4), h = r.read<int32_t>(8);
    const uint64_t size = r.read<uint64_t>(24);
    return locked([&](HidState& st) {
        Jc2State& j = st.jc2;
        // A zero or negative range falls back to 1920x1080, each axis on its own.
        j.range_w = w > 0 ? w : 1920;
        j.range_h = h > 0 ? h : 1080;
        j.nmouse_block = transfer_memory_view(r, size, kNmouseBlockSize, name);
        j.nmouse_block_size = j.nmouse_block ? size : 0;
        log_message(LOG_INFO, "hid", "%s(pointer type %u, range %dx%d, size %llx) -> block %llx", name, type,
                    w, h, (unsigned long long)size, (unsigned long long)j.nmouse_block);
        if (j.nmouse_block) reset_nmouse_block(j);
        return 0u;
    });
}

// A range of 1920 allows 0 to 1919. The inner max keeps the upper bound at 0 or more, because
// std::clamp is undefined when the bounds cross.
float clamp_axis(float v, int32_t range) {
    return std::clamp(v, 0.0f, float(std::max(range - 1, 0)));
}

// Answers success and changes nothing, for commands whose effect is not modelled.
ipc::CommandHandler ignored() {
    return [](Request&, Response&) { return 0u; };
}

} // namespace

Jc2Published& jc2_published() {
    static auto* p = new Jc2Published();
    return *p;
}

uint8_t jc2_mouse_mode() {
    Jc2Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    read_settings_locked(s);
    return s.mode;
}

void set_jc2_mouse_mode(uint8_t mode) {
    Jc2Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The configuration is read first; otherwise the first later getter would read it and
    // overwrite the mode set here.
    read_settings_locked(s);
    s.mode = mode;
}

const char* jc2_mode_name(uint8_t mode) {
    return mode == kJc2Off ? "off" : mode == kJc2On ? "on" : "auto";
}

// The next getter reads the configuration again, which also replaces a mode given to
// set_jc2_mouse_mode.
void reset_jc2_settings_cache() {
    Jc2Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.read = false;
}

bool jc2_clicks_to_device() {
    bool device;
    {
        // The scope ends before the mapper is asked, so no settings lock is held during that call.
        Jc2Settings& s = settings();
        std::lock_guard<std::mutex> lock(s.mutex);
        read_settings_locked(s);
        device = s.clicks_device;
    }
    // Clicks go to the device only while the game sees the mouse as engaged; once lifted, the
    // answer is false whatever the setting.
    if (!device || !jc2_published().engaged) return false;
    InputMapper* mapper = play_host().mapper;
    if (!mapper) return false;
    const uint8_t p = mapper->active_binding_profile();
    return p == 1 || p == 2 || p == 5;
}

// Both pointers change under one lock, so glue_wheel_query cannot pick up a guard from one call
// and a query from another.
void set_glue_wheel_ops(bool (*guard)(), bool (*query)()) {
    Jc2Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.wheel_guard = guard;
    s.wheel_query = query;
}

// The pointers are copied out and called with the mutex free, so a callback may use the settings
// functions without deadlock. `query` runs only after `guard` returned true, and a missing pointer
// gives false.
bool glue_wheel_query() {
    bool (*guard)();
    bool (*query)();
    {
        Jc2Settings& s = settings();
        std::lock_guard<std::mutex> lock(s.mutex);
        guard = s.wheel_guard;
        query = s.wheel_query;
    }
    return guard && query && guard() && query();
}

// Reads the configuration on every call, outside the `read` cache. Until the first call,
// mouse_switch_now answers true.
void read_mouse_switch_setting(void* game_data) {
    bool value = get_bool("qorn", "mouse_switch_now", true);
    Jc2Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.game_data = game_data;
    s.switch_now = value;
}

bool mouse_switch_now() {
    Jc2Settings& s = settings();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.switch_now;
}

// Handles two independent blocks; losing one does not stop the other. `now` is in nanoseconds on
// the same clock as the feed's last_ns. This function takes no HidState lock itself, although it
// changes state the command handlers change under it.
void write_jc2_mouse_step(HidState& st, uint64_t now) {
    Jc2State& j = st.jc2;
    Jc2Published& pub = jc2_published();
    if (j.nmouse_block && pub.sources_listed) {
        // The game may have unmapped its transfer memory since: check before every write.
        if (!mem::guest_range_mapped(j.nmouse_block, kNmouseBlockSize)) {
            log_message(LOG_WARN, "hid", "Joy-Con 2 mouse: block %llx is no longer mapped: forgotten",
                        (unsigned long long)j.nmouse_block);
            // `engaged` is cleared along with the block because jc2_clicks_to_device decides by
            // it.
            j.nmouse_block = j.nmouse_block_size = 0;
            pub.sources_listed = false;
            pub.engaged = false;
        }
    }
    if (j.nmouse_block && pub.sources_listed) {
        const uint8_t mode = jc2_mouse_mode();
        Jc2FeedRead f = take_jc2_mouse_feed();
        const bool active = f.ever && f.active;
        // A feed stamp later than `now` counts as not idle, since the unsigned subtraction would
        // wrap to a huge age. Otherwise a last event at 1.00 s makes the mouse idle from 1.25 s
        // on.
        const bool idle = !f.ever || now < f.last_ns ? !f.ever : now - f.last_ns >= kIdleNs;
        // Compares counters, so several resets between two steps act as one.
        const bool reset = f.resets != j.feed_reset_seen;
        j.feed_reset_seen = f.resets;
        bool d;
        if (mode == kJc2Off || !active) {
            d = false;
            j.wake_distance = 0;
        } else if (mode == kJc2On || idle) {
            // Idle keeps the present state in both modes: a mouse resting on its surface is not
            // lifted, and a lifted one stays lifted. With fresh feed, mode "on" engages at once,
            // ignoring resets and the threshold.
            d = idle ? j.engaged : true;
        } else if (reset) {
            // Reached only in auto mode: a reset lifts the mouse, which then has to pass the wake
            // test again.
            d = false;
            j.wake_distance = 0;
        } else if (j.engaged) {
            d = true;
        } else {
            // Small movements add up while the pauses between them stay within the window. With a
            // threshold of 10, three moves of 4 spaced 100 ms apart reach 12 and engage; a 300 ms
            // pause before the third starts again at 4.
            if (f.distance > 0) {
                j.wake_distance =
                    now - j.wake_time > kWakeWindowNs ? f.distance : j.wake_distance + f.distance;
                j.wake_time = now;
            }
            // A negative threshold counts as 0, which any distance meets. A press or wheel turn
            // engages without any movement.
            const float threshold = std::max(0.0f, jc2_wake_threshold().load());
            if (f.presses || f.wheel_x != 0 || f.wheel_y != 0 || j.wake_distance >= threshold) {
                d = true;
                j.wake_distance = 0;
            } else {
                d = false;
            }
        }
        // Counts changes only; it has to run before j.engaged takes the new value.
        if (d != j.engaged) ++(d ? pub.engage_count : pub.lift_count);
        j.engaged = d;
        int32_t wheel_x = 0, wheel_y = 0;
        uint32_t buttons = 0, attributes = 0;
        if (d) {
            // The position is kept as a float so that movements below one pixel add up. Clamping
            // at each step means no overshoot is stored: at 1919 of 1920, +50 stays at 1919 and
            // the next -1 gives 1918.
            j.pointer_x = clamp_axis(j.pointer_x + f.motion_x, j.range_w);
            j.pointer_y = clamp_axis(j.pointer_y + f.motion_y, j.range_h);
            // A feed value of 0.5 becomes 60.
            wheel_x = int32_t(std::lround(f.wheel_x * 120.0f));
            wheel_y = int32_t(std::lround(f.wheel_y * 120.0f));
            buttons = f.held;
            attributes = 2;
        }
        // Done whether engaged or not: a lifted mouse still produces samples, at its last position
        // and with buttons, wheel and attributes at zero.
        const int32_t x = int32_t(std::lround(j.pointer_x)), y = int32_t(std::lround(j.pointer_y));
        const int32_t prev_x = j.last_x, prev_y = j.last_y;
        j.last_x = x;
        j.last_y = y;
        pub.x = x;
        pub.y = y;
        // The exchange has to stay on the left of &&: behind the log limit it would stop running
        // once the limit is reached, and pub.engaged would go stale.
        if (pub.engaged.exchange(d) != d && j.engage_logs <= 199) {
            ++j.engage_logs;
            log_message(LOG_INFO, "hid", "Joy-Con 2 mouse %s (mode %s)",
                        d ? "on its surface: the game sees the PC mouse" : "lifted", jc2_mode_name(mode));
        }
        // Word 0 is ignored by lifo_push and word 2 receives the sample number, so both are left
        // at zero here.
        uint64_t e[kNmouseEntry / 8] = {};
        // Two 32-bit values share a word, the first in the low half. The casts to uint32_t stop a
        // negative value from spilling into the high half: a wheel of -120 is stored as
        // 0xFFFFFF88.
        e[3] = uint32_t(x) | uint64_t(uint32_t(y)) << 32;
        e[4] = uint32_t(j.range_w) | uint64_t(uint32_t(j.range_h)) << 32;
        e[5] = uint32_t(wheel_x);
        e[6] = buttons | uint64_t(attributes) << 32;
        e[7] = uint32_t(wheel_y);
        // The same sample goes to rings 0 and 1, as many as list_jc2_sources lists; each ring
        // keeps its own sample number.
        for (uint64_t k = 0; k < 2; ++k)
            lifo_push(at(j.nmouse_block, kNmouseRings + k * kNmouseRingStride), kNmouseEntry, e, 2);
        if (d && j.sample_logs <= 2 && (x != prev_x || y != prev_y || buttons || wheel_x || wheel_y)) {
            ++j.sample_logs;
            log_message(LOG_INFO, "hid",
                        "Joy-Con 2 mouse sample %u: pos %d,%d range %dx%d buttons %x wheel %d,%d attr %x "
                        "(block %llx)",
                        j.sample_logs, x, y, j.range_w, j.range_h, buttons, wheel_x, wheel_y, attributes,
                        (unsigned long long)j.nmouse_block);
        }
    }
    // These samples are all zero apart from their numbers, so the first two rings keep advancing
    // but report no movement.
    if (j.jcms_block) {
        if (!mem::guest_range_mapped(j.jcms_block, kJcmsBlockSize)) {
            log_message(LOG_WARN, "hid", "Joy-Con 2 mouse: block %llx is no longer mapped: forgotten",
                        (unsigned long long)j.jcms_block);
            j.jcms_block = j.jcms_block_size = 0;
            return;
        }
        uint64_t e[kJcmsEntry / 8] = {};
        for (uint64_t k = 0; k < 2; ++k)
            lifo_push(at(j.jcms_block, k * kJcmsRingStride), kJcmsEntry, e, 2);
    }
}

// Handlers read arguments at fixed payload offsets and run their state changes through locked().
// Each answers 0, including when an initialise command finds no usable memory.
void add_nmouse_commands(ipc::Service& s) {
    s.add(3110, "InitializeJcms", [](Request& r, Response&) {
        const uint64_t size = r.read<uint64_t>(8);
        return locked([&](HidState& st) {
            Jc2State& j = st.jc2;
            j.jcms_block = transfer_memory_view(r, size, kJcmsBlockSize, "InitializeJcms");
            j.jcms_block_size = j.jcms_block ? size : 0;
            if (j.jcms_block) {
                // The same preparation as for the nmouse block: sequence words at zero, and 17 in
                // every ring's size word. All 16 rings are prepared, though the step fills only
                // the first two.
                std::memset(at(j.jcms_block, 0), 0, kJcmsBlockSize);
                for (uint64_t k = 0; k < 16; ++k)
                    put<uint64_t>(j.jcms_block, k * kJcmsRingStride + kLifoSizeWord, 17);
            }
            log_message(LOG_INFO, "hid", "InitializeJcms(size %llx) -> block %llx", (unsigned long long)size,
                        (unsigned long long)j.jcms_block);
            return 0u;
        });
    });
    s.add(3111, "FinalizeJcms", [](Request&, Response&) {
        return locked([](HidState& st) {
            st.jc2.jcms_block_size = 0;
            st.jc2.jcms_block = 0;
            log_message(LOG_INFO, "hid", "FinalizeJcms");
            return 0u;
        });
    });
    // Only logs and counts. Samples do not wait for this command; they flow as soon as jcms_block
    // is set.
    s.add(3112, "StartJcms", [](Request& r, Response&) {
        return locked([&](HidState& st) {
            if (st.jc2.jcms_start_logs < 3)
                log_message(LOG_INFO, "hid", "StartJcms(handle %x): the game found the Joy-Con 2 mouse",
                            r.read<uint32_t>(0));
            ++st.jc2.jcms_start_logs;
            return 0u;
        });
    });
    s.add(3113, "StopJcms", ignored());
    s.add(3130, "InitializeNmouseWithStateRange",
          [](Request& r, Response&) { return init_nmouse(r, "InitializeNmouseWithStateRange"); });
    // Once this has run, the step writes no nmouse samples until an initialise command supplies a
    // block again.
    s.add(3131, "FinalizeNmouse", [](Request&, Response&) {
        return locked([](HidState& st) {
            st.jc2.nmouse_block_size = 0;
            st.jc2.nmouse_block = 0;
            jc2_published().sources_listed = false;
            jc2_published().engaged = false;
            log_message(LOG_INFO, "hid", "FinalizeNmouse");
            return 0u;
        });
    });
    s.add(3132, "SetNmousePointerRanges", [](Request& r, Response&) {
        const int32_t w = r.read<int32_t>(0), h = r.read<int32_t>(4);
        return locked([&](HidState& st) {
            // A zero or negative value leaves that axis as it is, unlike the initialise commands,
            // which fall back to 1920x1080.
            if (w > 0) st.jc2.range_w = w;
            if (h > 0) st.jc2.range_h = h;
            log_message(LOG_INFO, "hid", "SetNmousePointerRanges(%d, %d)", w, h);
            return 0u;
        });
    });
    s.add(3133, "GetNmousePointerRanges", [](Request&, Response& out) {
        return locked([&](HidState& st) {
            out.push_u32(uint32_t(st.jc2.range_w));
            out.push_u32(uint32_t(st.jc2.range_h));
            return 0u;
        });
    });
    s.add(3135, "EnableShowingCursor", [](Request& r, Response&) {
        const uint8_t shown = r.read<uint8_t>(0) != 0;
        return locked([&](HidState& st) {
            // Without a block the flag is dropped, not remembered for a later one.
            if (st.jc2.nmouse_block) put<uint8_t>(st.jc2.nmouse_block, kNmouseCursorShown, shown);
            return 0u;
        });
    });
    s.add(3136, "SetNmouseButtonConfigJoyLeftJcms", [](Request& r, Response&) {
        return locked([&](HidState& st) {
            st.jc2.button_config_left = r.read<uint64_t>(8);
            return 0u;
        });
    });
    s.add(3137, "SetNmouseButtonConfigJoyRightJcms", [](Request& r, Response&) {
        return locked([&](HidState& st) {
            st.jc2.button_config_right = r.read<uint64_t>(8);
            return 0u;
        });
    });
    s.add(3138, "SetMergedNmouseSourceTypes", [](Request& r, Response&) {
        return locked([&](HidState& st) {
            st.jc2.merged_source_types = r.read<uint32_t>(0);
            return 0u;
        });
    });
    s.add(3139, "InitializeNmouse", [](Request& r, Response&) { return init_nmouse(r, "InitializeNmouse"); });
    // The new position shows in the next sample even while the mouse is lifted. On a 1920x1080
    // range, -5, 2000 becomes 0, 1079. The handle is only logged.
    s.add(3140, "SetNmousePointerPosition", [](Request& r, Response&) {
        const int32_t x = r.read<int32_t>(0), y = r.read<int32_t>(4);
        const uint64_t handle = r.read<uint64_t>(16);
        return locked([&](HidState& st) {
            Jc2State& j = st.jc2;
            log_message(j.position_logs < 3 ? LOG_INFO : LOG_DEBUG, "hid",
                        "SetNmousePointerPosition(%d, %d, handle %llx)", x, y, (unsigned long long)handle);
            ++j.position_logs;
            j.pointer_x = clamp_axis(float(x), j.range_w);
            j.pointer_y = clamp_axis(float(y), j.range_h);
            return 0u;
        });
    });
    s.add(3141, "EnableNmousePointer", [](Request& r, Response&) {
        const uint8_t flag = r.read<uint8_t>(0) != 0;
        // The id occupies bytes 16 to 23, so a shorter payload is not read that far and gives 0,
        // which is none of the listed ids.
        const uint64_t id = r.payload_size >= 24 ? r.read<uint64_t>(16) : 0;
        return locked([&](HidState& st) {
            const uint64_t b = st.jc2.nmouse_block;
            if (!b) return 0u;
            for (uint64_t k = 0; k < 17; ++k) {
                uint64_t sid;
                std::memcpy(&sid, at(b, k * 0x10), 8);
                // Free slots are skipped by their in-use byte, as a zeroed slot would otherwise
                // match an id of 0.
                if (*at(b, k * 0x10 + 8) && sid == id)
                    put<uint8_t>(b, kNmouseRecords + k * kNmouseRecordStride + 0x10, flag);
            }
            return 0u;
        });
    });
    s.add(3142, "RestrictNmousePointer", ignored());
    s.add(3143, "Cmd3143", ignored());
}

} // namespace zelk::hid
