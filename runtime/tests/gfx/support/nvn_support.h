#pragma once
// Helpers of the NVN tests: entry points called through their thunk addresses the way guest
// code calls them, with integer arguments in X0.. and float arguments in V0...
#include "gfx/nvn/api/nvn_shell.h"
#include "gfx/nvn/start/nvn_back_end.h"

#include <velorecomp/ctx>

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace nvn_test {

// The implementations of every family built so far, installed once per test process.
inline void install_procs() {
    zelk::nvn::install_nvn_shell();
    zelk::nvn::register_nvn_procs();
}

template <class Ints = std::initializer_list<uint64_t>, class Floats = std::initializer_list<float>>
uint64_t call_with(GuestContext& c, const char* name, const Ints& args, const Floats& floats) {
    int i = 0;
    for (uint64_t a : args)
        c.x[i++] = a;
    i = 0;
    for (float f : floats) {
        uint32_t bits;
        std::memcpy(&bits, &f, 4);
        c.v[i++] = {bits, 0};
    }
    call_indirect(&c, zelk::nvn::nvn_proc_address(name));
    return c.x[0];
}
inline uint64_t call(GuestContext& c, const char* name, std::initializer_list<uint64_t> args = {},
                     std::initializer_list<float> floats = {}) {
    return call_with(c, name, args, floats);
}

template <class T> uint64_t at(T* p) {
    return reinterpret_cast<uint64_t>(p);
}

// A game struct with room for any NVN object.
struct alignas(16) GameStruct {
    uint8_t bytes[256] = {};
};

} // namespace nvn_test
