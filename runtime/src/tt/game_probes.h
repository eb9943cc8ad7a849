/*
 * Defines the contract between the harness and a game's port: a plain state record, a table of
 * function pointers and wrappers that call through it. The port fills a GameState through the
 * read_state slot, and the harness passes that record on to the frame_tick slot. Both structs are
 * shared by layout, so field order, sizes and slot positions matter as much as the names.
 */
#pragma once
// The game's optional probes: entry points a port may give the harness to read the player's
// state, warp, grant items and so on. A missing table or a null slot is an absent probe.
#include <cstddef>
#include <cstdint>
#include <string>

struct GuestContext;

namespace zelk {
namespace tt {

// The defaults describe a state where nothing was read: flags are 0 and the mode and loadout
// numbers are -1. The flags are bytes so that the layout stays fixed.
struct GameState {
    uint8_t has_location = 0, has_player = 0, has_igt = 0, has_hp = 0;
    // Text GUIDs must be converted before they are compared with these, because the first three
    // groups are byte-swapped in memory.
    uint8_t world[16] = {}, area[16] = {}; // in-memory GUID layout
    float pos[3] = {}, vel[3] = {};
    float yaw = 0, hp = 0;
    // The double needs 8-byte alignment, so 4 bytes of padding follow hp, which ends at 68, and
    // this field starts at 72.
    double igt = 0;
    uint32_t state = 0;
    uint8_t phys = 0;
    float spd = 0;
    uint8_t has_view = 0;
    float pitch = 0;
    int32_t cam = -1, movement_mode = -1, lock_on_mode = -1;
    uint8_t has_camera = 0;
    float camyaw = 0, campitch = 0;
    uint8_t has_loadout = 0;
    int32_t weapon = -1, equipment_mode = -1, ammo = -1;
    uint8_t has_tod = 0;
    float tod = 0;
    uint8_t has_prog = 0;
    int32_t prog = 0;
};
// The last field ends at 156 and the double's alignment rounds the size up to 160. These checks
// stop the build when a field is moved, resized or inserted; a new field needs its own check.
static_assert(sizeof(GameState) == 160, "GameState is 160 bytes");
static_assert(offsetof(GameState, world) == 4 && offsetof(GameState, area) == 20, "GUIDs");
static_assert(offsetof(GameState, pos) == 36 && offsetof(GameState, vel) == 48, "position");
static_assert(offsetof(GameState, yaw) == 60 && offsetof(GameState, hp) == 64, "yaw, hp");
static_assert(offsetof(GameState, igt) == 72 && offsetof(GameState, state) == 80, "igt, state");
static_assert(offsetof(GameState, phys) == 84 && offsetof(GameState, spd) == 88, "phys, spd");
static_assert(offsetof(GameState, has_view) == 92 && offsetof(GameState, pitch) == 96, "view");
static_assert(offsetof(GameState, cam) == 100 && offsetof(GameState, lock_on_mode) == 108, "modes");
static_assert(offsetof(GameState, has_camera) == 112 && offsetof(GameState, camyaw) == 116, "camera");
static_assert(offsetof(GameState, has_loadout) == 124 && offsetof(GameState, weapon) == 128, "loadout");
static_assert(offsetof(GameState, ammo) == 136 && offsetof(GameState, has_tod) == 140, "ammo, tod flag");
static_assert(offsetof(GameState, tod) == 144 && offsetof(GameState, has_prog) == 148, "tod");
static_assert(offsetof(GameState, prog) == 152, "prog");

} // namespace tt

// Slots in table order; 2, 3 and 5 are not used by the harness.
struct GameProbes {
    // A slot is found by its position, so the unused pointers must stay to keep the later slots in
    // place.
    void (*install_frame_hook)();             // 0
    bool (*read_state)(tt::GameState* state); // 1
    void* unused2;
    void* unused3;
    void (*set_context)(GuestContext* ctx); // 4
    void* unused5;
    // Returns a status and writes the queue count through the pointer.
    int (*loader_status)(uint32_t* queued);                                           // 6
    bool (*warp)(GuestContext* ctx, const uint8_t world[16], const uint8_t area[16]); // 7
    bool (*grant)(int64_t item, uint32_t amount, uint32_t capacity);                  // 8
    bool (*give)(uint32_t item, uint32_t amount);                                     // 9
    // A slot with an error pointer gets the caller's string to fill with the reason when it
    // returns false.
    bool (*call)(GuestContext* ctx, uint64_t offset, const char* arg, uint64_t* result,
                 std::string* error);                                                                    // 10
    bool (*list_objects)(const char* classes, const char* out_path, std::string* error);                 // 11
    bool (*run_file)(GuestContext* ctx, const char* in_path, const char* out_path, std::string* error);  // 12
    bool (*cast_rays)(GuestContext* ctx, const char* in_path, const char* out_path, std::string* error); // 13
    bool (*watch_on)(GuestContext* ctx, int mode);                                                       // 14
    void (*watch_off)();                                                                                 // 15
    // Receives the state by pointer, with valid telling whether the state can be used.
    void (*frame_tick)(uint64_t frame, uint64_t frame2, const tt::GameState* state, bool valid);         // 16
};

namespace tt {

// The wrappers: each finds the table through the published title profile.
bool probe_install_frame_hook();
// Like the other wrappers that return bool without an error string, it gives one false for an
// absent and a failed probe.
bool probe_read_state(GameState& state);
void probe_set_context(GuestContext* ctx);
int probe_loader_status(uint32_t& queued);
bool probe_warp(GuestContext* ctx, const uint8_t world[16], const uint8_t area[16]);
bool probe_grant(int64_t item, uint32_t amount, uint32_t capacity);
bool probe_give(uint32_t item, uint32_t amount);
bool probe_call(GuestContext* ctx, uint64_t offset, const std::string& arg, uint64_t& result,
                std::string& error);
bool probe_list_objects(const std::string& classes, const std::string& out_path, std::string& error);
bool probe_run_file(GuestContext* ctx, const std::string& in, const std::string& out, std::string& error);
bool probe_cast_rays(GuestContext* ctx, const std::string& in, const std::string& out, std::string& error);
bool probe_watch_on(GuestContext* ctx, int mode);
void probe_watch_off();
void probe_frame_tick(uint64_t frame, const GameState& state, bool valid);

} // namespace tt
} // namespace zelk
