#pragma once
// An entry point of an outside library, looked up by name into its typed slot.
#include "platform/dynlib.h"

namespace zelk::gfx::upscale {

template <class F> bool library_entry(platform::LibHandle lib, const char* name, F& slot) {
    slot = reinterpret_cast<F>(platform::library_symbol(lib, name));
    return slot != nullptr;
}

} // namespace zelk::gfx::upscale
