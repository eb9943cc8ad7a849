#pragma once
// The load census's lines from the graphics layer (the game's memory pools, their host-memory
// imports, the device allocator) and the pools' heap ranges, handed to the diagnostics' census
// at the back end's bring-up.
#include <string>
#include <vector>

#include "diag/load_census.h"

namespace zelk::gfx {
struct Device;
}

namespace zelk::nvn {

// "game pools: " and the items all, virtual, shader code, gpu only, cpu uncached, cpu
// cached, overlapping (the bytes are the overlap).
std::string census_game_pools();
// "pool imports: " and the import figures.
std::string census_pool_imports();
// The pools' guest storage by kind, for the RAM line's shares.
std::vector<diag::CensusRange> census_pool_ranges();
// "textures N registered: " and the 16 items over the registered textures' live images.
std::string census_textures();
// The pools' ranges and the registered textures' storage (uploaded or not).
std::vector<diag::CensusRange> census_ranges();
// The allocator's blocks by content, empty without a device.
std::string census_allocator_blocks();
// The device allocator's one-line summary ("allocator: video heap ..."), empty without one.
std::string census_allocator();
void register_census_lines(gfx::Device* device);

} // namespace zelk::nvn
