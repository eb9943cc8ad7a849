#pragma once
// The module loader: NSO and ELF64 module images mapped at their guest addresses, their
// dynamic sections and symbols, host-side linking (relocations), and the questions the rest
// of the runtime asks about loaded images.
#include "core/printf_format.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace zelk {

struct LoadSpec {
    std::string name;
    uint64_t load_address = 0; // 0: the loader chooses
    uint64_t max_span = 0x40000000;
    uint32_t flag = 0; // not read by the loader
};

struct ImageSymbol {
    std::string name;
    uint64_t value = 0; // file address
    uint64_t size = 0;
    uint8_t type = 0;
    uint8_t binding = 0;
    uint16_t section = 0;
};

struct ImageSegment {
    uint64_t vaddr = 0;
    uint64_t memsz = 0;
    uint64_t filesz = 0;
    uint64_t offset = 0;
    uint32_t flags = 0;
};

struct ImageTls {
    uint64_t address = 0;
    uint64_t file_size = 0;
    uint64_t mem_size = 0;
    uint64_t align = 1;
    uint64_t tp_offset = 0;
};

struct RelocCounters {
    uint64_t total = 0, relative = 0, abs64 = 0, glob_dat = 0, jump_slot = 0, tls = 0, unhandled = 0;
    uint64_t own = 0, other_module = 0, host_data = 0, hle = 0, weak_null = 0, stub = 0, outside = 0;
};

struct DynamicValues {
    uint64_t rela = 0, relasz = 0, jmprel = 0, pltrelsz = 0, relr = 0, relrsz = 0;
    uint64_t init_array = 0, init_arraysz = 0, fini_array = 0, fini_arraysz = 0;
};

struct GuestImage {
    std::string name;
    uint64_t base = 0;
    uint64_t span = 0;
    uint64_t entry = 0;
    int64_t slide = 0;
    bool linked = false;
    std::vector<ImageSymbol> symbols;
    ImageTls tls;
    RelocCounters relocs;
    std::vector<ImageSegment> segments;
    uint64_t relro_address = 0, relro_size = 0;
    DynamicValues dynamic;
    // Range of the image in file addresses.
    uint64_t lo = 0, hi = 0;
    // Name -> symbol position; built once on first use.
    std::once_flag name_index_once;
    std::unordered_map<std::string, size_t> name_index;
};

struct TlsTemplate {
    uint64_t address = 0, init_size = 0, total_size = 0, align = 0, tp_offset = 0;
};

GuestImage* load_nso_image(const uint8_t* file, size_t size, const LoadSpec& spec, std::string* error);
GuestImage* load_elf_image(const uint8_t* data, size_t size, const LoadSpec& spec, std::string* error);

// The host link ([boot] link = host): true when every image linked (and when there is none).
bool link_images();
bool link_image(GuestImage* image, bool keep_for_rtld);
uint64_t resolve_symbol(GuestImage* image, uint32_t index, bool* weak_null);
// The rtld link mode's step: page protections of every image not yet linked, no relocation.
void protect_unlinked_images();

uint64_t image_find_symbol(GuestImage* image, const char* name);
uint64_t find_guest_symbol(const char* name);
// The guest address a loaded module defines the symbol at (0 when none): the name the host
// replacements use for the SDK functions they call back into.
inline uint64_t find_hle_function(const char* name) {
    return find_guest_symbol(name);
}
GuestImage* image_at(uint64_t guest_address);
GuestImage* find_image(const char* name);
std::vector<GuestImage*> snapshot_images();
std::string image_symbol_at(const GuestImage* image, uint64_t guest_address);
std::string describe_address(uint64_t guest_address);
TlsTemplate process_tls_template();

// Names whose imports resolve to their host implementation (the SDK replacements mark them).
void prefer_host_symbol(const char* name);
bool is_preferred_host_symbol(const char* name);

// The loader's recursive mutex (the start-up's link step runs under it).
std::recursive_mutex& loader_mutex();

// Writes the failure into *error (when given) and logs it; always returns null.
GuestImage* loader_error(std::string* error, const char* format, ...) QORN_PRINTF_FORMAT(2, 3);

} // namespace zelk
