#pragma once
// The game's file cache budget: a watch thread that waits for the game to set its budget,
// lowers it ([qorn] file_cache_mb, or from the PC's memory when limits are scaled) and logs the
// cache's use now and then. It works only with the game build whose code words it checks.
#include <cstdint>
#include <string>

namespace zelk::port {

inline constexpr uint64_t kFileCacheBudget = 0x21A67A8, kFileCacheInUse = 0x2206790;
inline constexpr uint64_t kFileCacheCounterCode = 0x657378, kFileCacheBudgetCode = 0x651FCC;

// The budget from the PC's memory (RAM and video memory in bytes, 0 unknown) and its reason.
struct CacheBudget {
    uint64_t bytes = 0;
    const char* reason = "";
};
CacheBudget memory_cache_budget(uint64_t ram, uint64_t video);
uint64_t video_memory_bytes();

void file_cache_settings(uint64_t game_base);
// Wakes the watch thread's waits and joins it.
void stop_file_cache();
// Waits for the watch thread to end by itself (tests).
void join_file_cache();
// The watch's poll period (50 ms; shorter in tests).
void set_file_cache_poll_ms(int ms);

} // namespace zelk::port
