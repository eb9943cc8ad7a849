#pragma once
// What every patch of the game's own menus shares: its waiting/done/gave-up state, guest reads
// that check the range first, the checks on vtable slots, strings and lifted functions, class
// copies in host memory, "qorn." thunks, in-place pointer writes and calls into the game on a
// saved context. All of it runs on the guest main thread.
#include <velorecomp/ctx>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace zelk::port {

struct MenuPatch {
    uint64_t base = 0; // 0: not installed
    bool on = false;   // the patch's option
    bool done = false;
    bool gave_up = false;
    // True while the patch still has work: installed, its option on, neither done nor given up.
    bool pending() const { return base != 0 && on && !done && !gave_up; }
};

bool guest_mapped(uint64_t address, uint64_t size);
// Guest reads; false (and *out untouched) when the range is not mapped.
bool read_guest(uint64_t address, void* out, size_t size);
bool read_u64(uint64_t address, uint64_t* out);
uint64_t read_u64_or0(uint64_t address);
bool read_u32(uint64_t address, uint32_t* out);
uint8_t read_u8_or0(uint64_t address);
bool write_guest(uint64_t address, const void* data, size_t size);
bool write_u64(uint64_t address, uint64_t value);

// A readiness slot: readable and non-zero (the game has set its menu up).
bool slot_ready(uint64_t address);
// The vtable slot at `slot_address` holds base + function offset.
bool slot_holds(uint64_t slot_address, uint64_t base, uint64_t function_offset);
// The guest string at `address` equals `text` with its terminating zero.
bool guest_text_is(uint64_t address, const char* text);
bool is_lifted(uint64_t guest_function);

// A copy of a game class's vtable in host memory: `header` words before the address point.
struct ClassCopy {
    std::vector<uint64_t> words;
    size_t header = 2;
    bool empty() const { return words.empty(); }
    uint64_t address_point() const { return reinterpret_cast<uint64_t>(words.data() + header); }
    uint64_t slot(size_t index) const { return words[header + index]; }
    void set_slot(size_t index, uint64_t value) { words[header + index] = value; }
};
// Copies `total` words starting `header` words before the vtable's address point.
bool copy_class(uint64_t address_point, size_t total, size_t header, ClassCopy* out);
// The first slot in [first, last] of the copy that is not a lifted function, or -1.
int first_unlifted_slot(const ClassCopy& copy, size_t first, size_t last);

// Registers the host callback as "qorn.<patch>.<role>"; returns its guest address (0 when the
// thunk table is full).
uint64_t make_thunk(const char* patch, const char* role, GuestFn callback);

// Makes the 4 KiB page read-write and writes the 8-byte pointer.
bool write_pointer_in_place(uint64_t address, uint64_t value);

// Calls a game function on a saved context: the whole context is kept and restored, the
// arguments go to X0.. and X8 is 0; returns X0.
uint64_t call_game(GuestContext& ctx, uint64_t function, std::initializer_list<uint64_t> args);
// Runs the game's function in place of which a thunk stands, on the thunk's own context: the
// registers stay as the game set them; X30 and the current-function field are kept around it.
void call_in_place(GuestContext& ctx, uint64_t function);

} // namespace zelk::port
