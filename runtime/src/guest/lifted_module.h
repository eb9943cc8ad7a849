#pragma once
// Registration of the recompiler's LiftedModule records: checks, the module registry (index
// table and registration list), per-module import caches, and the gauges of this unit.
#include "guest/lifted_functions.h"

#include <velorecomp/ctx>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace zelk {

struct GuestImage;

inline constexpr uint32_t kRuntimeAbiVersion = 3;
inline constexpr size_t kMaxLiftedModules = 64;
inline constexpr uint32_t kModuleIndexLimit = 4096;

enum RegisterCode : int32_t {
    kRegisterOk = 0,
    kRegisterAbiMismatch = 1,
    kRegisterInvalid = 2,
    kRegisterIndexTaken = 3,
    kRegisterOverlap = 4,
};

struct RegisterResult {
    int32_t code = kRegisterOk;
    uint64_t functions = 0;
    std::string message;
};

struct ImportCache {
    const LiftedModule* module = nullptr;
    GuestImage* image = nullptr;
    std::atomic<uint64_t>* slots = nullptr; // one per dynamic symbol (at least one)
    uint64_t symbol_count = 0;
};

// Null when valid, else a constant text naming the first failed check.
const char* check_lifted_module(const LiftedModule* module);
RegisterResult register_lifted_module(GuestImage* image, const LiftedModule* module, uint32_t abi);
// Registers image-checked entries; returns how many were registered.
size_t register_image_functions(const GuestImage* image, const LiftedFunction* entries, size_t count);

// Lock-free readers for host_import.
const ImportCache* import_cache_for(uint32_t module_index);
size_t registered_module_count();
const ImportCache* registered_module(size_t position);

void drop_import_caches();
const char* runtime_abi_string();

} // namespace zelk
