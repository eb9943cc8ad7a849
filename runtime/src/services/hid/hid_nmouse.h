#pragma once
// The Joy-Con 2 mouse played by the PC mouse: the commands that hand the hid service the game's
// Nmouse and Jcms transfer memories, the update pass's step that decides whether the emulated
// mouse is on its surface and writes its samples, and the values published for the play and
// port layers.
#include "services/hid/hid_state.h"

#include <atomic>
#include <cstdint>

namespace zelk::ipc {
class Service;
}

namespace zelk::hid {

inline constexpr uint64_t kNmouseBlockSize = 36464, kJcmsBlockSize = 11392;
inline constexpr uint64_t kNmouseRings = 0x220, kNmouseRingStride = 0x818, kNmouseEntry = 0x78;
inline constexpr uint64_t kNmouseRecords = 0x8C40, kNmouseRecordStride = 0x1C, kNmouseCursorShown = 0x8E68;
inline constexpr uint64_t kJcmsRingStride = 0x2C8, kJcmsEntry = 0x28;

enum Jc2Mode : uint8_t { kJc2Off = 0, kJc2Auto = 1, kJc2On = 2 };

void add_nmouse_commands(ipc::Service& s);
// The pass's step (hid lock held); also appends the Jcms block's empty entries.
void write_jc2_mouse_step(HidState& state, uint64_t now_ns);

uint8_t jc2_mouse_mode();
// Makes a mode live (the menus' Mouse controls row); later reads return it.
void set_jc2_mouse_mode(uint8_t mode);
const char* jc2_mode_name(uint8_t mode);
// Tests: forget the cached [input] keys so that the next read takes them again.
void reset_jc2_settings_cache();
bool jc2_clicks_to_device();

// Published without the hid lock.
struct Jc2Published {
    std::atomic<bool> sources_listed{false}, engaged{false};
    std::atomic<uint64_t> engage_count{0}, lift_count{0};
    std::atomic<int32_t> x{0}, y{0};
};
Jc2Published& jc2_published();

// The game glue's wheel pair: a guard, then the query; both optional.
void set_glue_wheel_ops(bool (*guard)(), bool (*query)());
bool glue_wheel_query();

// The port layer's settings read: keeps its game data pointer and [qorn] mouse_switch_now.
void read_mouse_switch_setting(void* game_data);
bool mouse_switch_now();

} // namespace zelk::hid
