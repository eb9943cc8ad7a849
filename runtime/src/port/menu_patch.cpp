/*
 * Gives menu patches their low-level steps: checked access to guest memory, tests to make before
 * patching, copies of class tables, and calls into game code. The typed reads and writes go
 * through read_guest and write_guest, which refuse address 0 and unmapped ranges, so a pointer
 * that is not set up yet gives false or 0. Guest addresses serve directly as host pointers.
 */
#include "port/menu_patch.h"

#include "guest/hle_thunks.h"
#include "guest/lifted_functions.h"
#include "guest/memory_regions.h"

#include <cstring>

namespace zelk::port {

bool guest_mapped(uint64_t address, uint64_t size) {
    return address != 0 && mem::guest_range_mapped(address, size);
}

bool read_guest(uint64_t address, void* out, size_t size) {
    if (address == 0 || !mem::guest_range_mapped(address, size)) return false;
    std::memcpy(out, reinterpret_cast<const void*>(address), size);
    return true;
}

bool read_u64(uint64_t address, uint64_t* out) {
    return read_guest(address, out, 8);
}

// A result of 0 can be a stored zero or an unmapped address; read_u64 tells the two apart.
uint64_t read_u64_or0(uint64_t address) {
    uint64_t v = 0;
    return read_u64(address, &v) ? v : 0;
}

bool read_u32(uint64_t address, uint32_t* out) {
    return read_guest(address, out, 4);
}

uint8_t read_u8_or0(uint64_t address) {
    uint8_t v = 0;
    return read_guest(address, &v, 1) ? v : 0;
}

bool write_guest(uint64_t address, const void* data, size_t size) {
    if (address == 0 || !mem::guest_range_mapped(address, size)) return false;
    std::memcpy(reinterpret_cast<void*>(address), data, size);
    return true;
}

bool write_u64(uint64_t address, uint64_t value) {
    return write_guest(address, &value, 8);
}

bool slot_ready(uint64_t address) {
    return read_u64_or0(address) != 0;
}

bool slot_holds(uint64_t slot_address, uint64_t base, uint64_t function_offset) {
    uint64_t v = 0;
    return read_u64(slot_address, &v) && v == base + function_offset;
}

// The terminator is part of the comparison, so "Yes" does not match a guest "Yes!".
bool guest_text_is(uint64_t address, const char* text) {
    size_t n = std::strlen(text) + 1;
    if (address == 0 || !mem::guest_range_mapped(address, n)) return false;
    return std::memcmp(reinterpret_cast<const void*>(address), text, n) == 0;
}

bool is_lifted(uint64_t guest_function) {
    return guest_function != 0 && find_lifted_function(guest_function) != nullptr;
}

bool copy_class(uint64_t address_point, size_t total, size_t header, ClassCopy* out) {
    // The first test keeps the subtraction below from wrapping; the second demands at least one
    // slot after the header. With a header of 2 words the read starts 16 bytes before the address
    // point.
    if (address_point < header * 8 || total <= header) return false;
    std::vector<uint64_t> words(total);
    if (!read_guest(address_point - header * 8, words.data(), total * 8)) return false;
    out->words = std::move(words);
    out->header = header;
    return true;
}

int first_unlifted_slot(const ClassCopy& copy, size_t first, size_t last) {
    // Slots beyond the end of the copy are not tested, so -1 can also mean that the range ran past
    // it.
    for (size_t i = first; i <= last && copy.header + i < copy.words.size(); ++i)
        if (!is_lifted(copy.slot(i))) return static_cast<int>(i);
    return -1;
}

uint64_t make_thunk(const char* patch, const char* role, GuestFn callback) {
    std::string name = std::string("qorn.") + patch + "." + role;
    return register_hle_function(name.c_str(), callback);
}

bool write_pointer_in_place(uint64_t address, uint64_t value) {
    // Only one page changes its protection, so the pointer must lie wholly inside it: page offset
    // 0xFF8 is the last one accepted, and 0xFF9 would cross into the next page.
    if (!mem::guest_range_committed(address, 8) || (address & 0xFFF) > 0x1000 - 8) return false;
    if (!mem::protect_guest_range(address & ~0xFFFull, 0x1000, 2)) return false;
    return write_u64(address, value);
}

uint64_t call_game(GuestContext& ctx, uint64_t function, std::initializer_list<uint64_t> args) {
    GuestContext saved;
    std::memcpy(&saved, &ctx, sizeof saved);
    size_t i = 0;
    // Pass at most eight arguments: a ninth would land in X8, which is cleared next.
    for (uint64_t a : args)
        ctx.x[i++] = a;
    ctx.x[8] = 0;
    call_indirect(&ctx, function);
    uint64_t result = ctx.x[0];
    // The result is taken before this line because the restore brings back the caller's X0. What
    // the call changed in guest memory stays.
    std::memcpy(&ctx, &saved, sizeof saved);
    return result;
}

void call_in_place(GuestContext& ctx, uint64_t function) {
    const uint64_t lr = ctx.x[30], current = ctx.current_function;
    call_indirect(&ctx, function);
    ctx.x[30] = lr;
    ctx.current_function = current;
}

} // namespace zelk::port
