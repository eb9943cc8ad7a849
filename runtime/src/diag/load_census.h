#pragma once
// The load census: at the start of each load and again 1200 presents after play resumes, a set
// of "nvn.census" lines that say where memory is, each count with its change since the
// previous census. The graphics layer hands in the lines about its own registries.
#include <cstdint>
#include <string>
#include <vector>

namespace zelk::diag {

struct CensusItem {
    std::string label;
    int64_t count = 0;
    int64_t bytes = 0;
};
// "label count / MiB (+change / +change)" items joined by ", "; the change is against the same
// line's same label at the previous call (the value itself the first time).
std::string census_items(const std::string& line, const std::vector<CensusItem>& items);

// The lines the graphics layer gives (each returns the text after "<label>: ", empty for none).
enum class CensusLine : uint8_t { game_pools, pool_imports, textures, allocator, allocator_blocks, count };
using CensusLineFn = std::string (*)();
void set_census_line(CensusLine which, CensusLineFn fn);

// The heap ranges the graphics layer knows of, for the RAM line's shares: its pools' storage by
// kind and its textures' storage. A 64 KiB unit belongs to the last range that marks it.
enum class CensusRangeKind : uint8_t {
    gpu_only,
    cpu_cached,
    cpu_uncached,
    shader_code,
    texture,
    uploaded_texture,
    count
};
struct CensusRange {
    uint64_t base = 0, size = 0;
    CensusRangeKind kind = CensusRangeKind::gpu_only;
};
using CensusRangesFn = std::vector<CensusRange> (*)();
void set_census_ranges(CensusRangesFn fn);

// The loading detector's calls: kind 1 loading starts, 2 play resumes, 0 each new present.
void load_census(int kind, uint64_t present);
// One census now under the label (the driver's step; public for tests).
void take_census(const std::string& label);
// The RAM line and the line about RAM outside the heap [heap_begin, heap_end), as logged
// after the label.
std::string census_ram();
std::string census_ram_outside_heap(uint64_t heap_begin, uint64_t heap_end);
// Bytes of RAM in the process outside the heap range as the census counts them.
uint64_t ram_outside_heap_bytes(uint64_t heap_begin, uint64_t heap_end);

} // namespace zelk::diag
