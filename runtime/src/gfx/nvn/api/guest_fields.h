#pragma once
// Fields of the game's NVN structs (builders, views, states, parameters): plain little-endian
// values at fixed offsets of guest memory, read and written without alignment assumptions, and
// the small entry-point bodies that set or get one field.
#include "gfx/nvn/api/nvn_object.h"

#include <cstdint>
#include <cstring>
#include <type_traits>

namespace zelk::nvn {

template <class T> T field(uint64_t base, uint64_t offset) {
    T v;
    std::memcpy(&v, reinterpret_cast<const void*>(base + offset), sizeof v);
    return v;
}
template <class T> void put_field(uint64_t base, uint64_t offset, T v) {
    std::memcpy(reinterpret_cast<void*>(base + offset), &v, sizeof v);
}
// Writes v to an out pointer of the game when it is not null.
template <class T> void put_out(uint64_t out, T v) {
    if (out) std::memcpy(reinterpret_cast<void*>(out), &v, sizeof v);
}

// Entry-point bodies over one field of the struct in X0 (a null struct does nothing / gives 0).
template <class T, uint64_t Off> void set_field(GuestContext* c) {
    if (c->x[0]) put_field<T>(c->x[0], Off, static_cast<T>(arg_x(c, 1)));
}
template <class T, uint64_t Off> void get_field(GuestContext* c) {
    if (!c->x[0]) return ret_x(c, 0);
    const T v = field<T>(c->x[0], Off);
    if constexpr (std::is_signed_v<T>)
        ret_x(c, static_cast<uint64_t>(static_cast<int64_t>(v)));
    else
        ret_x(c, static_cast<uint64_t>(v));
}
template <uint64_t Off> void set_float(GuestContext* c) {
    if (c->x[0]) put_field<float>(c->x[0], Off, arg_f(c, 0));
}
template <uint64_t Off> void get_float(GuestContext* c) {
    ret_f(c, c->x[0] ? field<float>(c->x[0], Off) : 0.0f);
}
// N byte fields from the arguments in X1.. / to the 32-bit out pointers in X1...
template <uint64_t Off, int N> void set_bytes(GuestContext* c) {
    if (!c->x[0]) return;
    for (int i = 0; i < N; ++i)
        put_field<uint8_t>(c->x[0], Off + i, uint8_t(arg_i(c, 1 + i)));
}
template <uint64_t Off, int N> void get_bytes(GuestContext* c) {
    for (int i = 0; i < N; ++i)
        put_out<uint32_t>(c->x[1 + i], c->x[0] ? field<uint8_t>(c->x[0], Off + i) : 0u);
}
// Two 32-bit values from X1 and X2 / to the out pointers in X1 and X2.
template <uint64_t Off> void set_pair(GuestContext* c) {
    if (!c->x[0]) return;
    put_field<uint32_t>(c->x[0], Off, arg_i(c, 1));
    put_field<uint32_t>(c->x[0], Off + 4, arg_i(c, 2));
}
template <uint64_t Off> void get_pair(GuestContext* c) {
    if (!c->x[0]) return;
    put_out(c->x[1], field<uint32_t>(c->x[0], Off));
    put_out(c->x[2], field<uint32_t>(c->x[0], Off + 4));
}
template <uint64_t Off> void set_float_pair(GuestContext* c) {
    if (!c->x[0]) return;
    put_field<float>(c->x[0], Off, arg_f(c, 0));
    put_field<float>(c->x[0], Off + 4, arg_f(c, 1));
}
template <uint64_t Off> void get_float_pair(GuestContext* c) {
    if (!c->x[0]) return;
    put_out(c->x[1], field<float>(c->x[0], Off));
    put_out(c->x[2], field<float>(c->x[0], Off + 4));
}

} // namespace zelk::nvn
