#pragma once
// Named interfaces: optional runtime features that code mods reach by a dotted name and a
// version (through `get_interface` of their host API table) instead of fixed table entries.
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace zelk::ipc {

using InterfaceFactory = void* (*)(void* context, uint64_t argument);

struct NamedInterface {
    std::string name;
    uint32_t version = 1;
    void* object = nullptr;
    InterfaceFactory factory = nullptr; // when set, its result is handed out instead of `object`
    uint64_t factory_argument = 0;
};

struct InterfaceRegistry {
    std::mutex mutex;
    std::vector<NamedInterface> entries; // registration order; names unique
};

// 1 to 127 characters, two or more dot-separated segments of a-z, 0-9 and '-', each starting
// with a letter or a digit ("nxp.nxmod", "tervalis.list").
bool is_interface_name(const char* text);

// The process-wide registry, made once and never destroyed; it starts with "nxp.nxmod"
// (version 1), whose factory hands the caller's context pointer back unchanged.
InterfaceRegistry& interface_registry();

// False for a malformed name, version 0, neither object nor factory, or a name already present.
bool register_interface(InterfaceRegistry& registry, const char* name, uint32_t version, void* object,
                        InterfaceFactory factory);
bool register_interface(InterfaceRegistry& registry, const char* name, uint32_t version, void* object);

// The entry's factory result (or object) when its version is at least `min_version` (0 takes
// any version); null otherwise. The factory runs outside the registry's lock.
void* lookup_interface(InterfaceRegistry& registry, const char* name, uint32_t min_version, void* context);

// The host API entry code mods call.
void* get_interface(void* context, const char* name, uint32_t min_version);

} // namespace zelk::ipc
