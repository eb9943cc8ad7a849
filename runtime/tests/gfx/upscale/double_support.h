#pragma once
// What the tests over library doubles share: settings set through the environment, and a
// double's controls looked up in the library as the runtime loaded it.
#include "core/config.h"
#include "gfx/output/picture/output_settings.h"
#include "platform/dynlib.h"
#include "platform/process.h"

#include <cstdint>
#include <string>

namespace upscale_test {

// Sets (or with null, clears) a setting for this process.
inline void set_setting(const char* section, const char* key, const char* value) {
    const std::string name = zelk::env_name_for(section, key);
    if (value)
        zelk::platform::set_env(name.c_str(), value);
    else
        zelk::platform::unset_env(name.c_str());
    zelk::invalidate_setting_cache();
}
// The same for an output setting, which is read into the output settings at once.
inline void set_output_setting(const char* section, const char* key, const char* value) {
    set_setting(section, key, value);
    zelk::gfx::apply_output_settings(zelk::gfx::read_output_settings());
}

struct LibraryDouble {
    explicit LibraryDouble(const std::string& path) : lib(zelk::platform::open_library(path.c_str())) {}
    template <class F> F fn(const char* name) {
        return reinterpret_cast<F>(zelk::platform::library_symbol(lib, name));
    }
    zelk::platform::LibHandle lib;
};

// The FidelityFX double's controls (its record starts empty).
struct FfxDouble : LibraryDouble {
    explicit FfxDouble(const std::string& path) : LibraryDouble(path) {
        fn<void (*)()>("zffx_double_reset")();
    }
    std::string calls() { return fn<const char* (*)()>("zffx_double_calls")(); }
    void clear() { fn<void (*)()>("zffx_double_clear_calls")(); }
    // The calls so far, and a fresh record.
    std::string take() {
        std::string c = calls();
        clear();
        return c;
    }
    void result(const char* name, uint32_t r) {
        fn<void (*)(const char*, uint32_t)>("zffx_double_set_result")(name, r);
    }
    int live() { return fn<int (*)()>("zffx_double_live_contexts")(); }
    // Runs the generation callback as the library's present thread would.
    uint32_t generate() { return fn<uint32_t (*)()>("zffx_double_generate")(); }
};

} // namespace upscale_test
