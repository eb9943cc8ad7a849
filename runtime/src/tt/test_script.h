#pragma once
// The harness pieces its script runner owns: the script and regions loaders, the input
// recordings, the SVC frame divisor, the harness game base and the frame-hook query. Small
// stand-ins until the runner lands: they check that the files can be read and count the
// script's steps; no step runs.
#include <atomic>
#include <cstdint>
#include <string>

namespace zelk::tt {

std::atomic<uint64_t>& harness_game_base();
// 0: SVC counting off; else every N-th SVC of the first SVC thread is a frame boundary.
std::atomic<uint32_t>& svc_frame_divisor();
// The title's glue names a frame-update function.
bool game_has_frame_hook();

bool load_regions_file(const std::string& path, std::string& reason);
// Counts the steps: non-empty lines that are not comments ("#").
bool parse_test_script(const std::string& path, bool with_regions, size_t& steps, std::string& reason);

} // namespace zelk::tt
