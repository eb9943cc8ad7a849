#pragma once
// Typewriter probe diagnostics (developer tools, all off by default): entry hooks that log the
// game's text routines and their callers, a heap scan that reports which fields of the text
// objects change over time, and write watches that catch the instructions storing a text
// box's character count. Every thread here ends at the port shut-down and is joined.
#include <velorecomp/ctx>

#include <cstdint>
#include <string>
#include <vector>

namespace zelk::port {

// The last text draw the NVN draw calls recorded: {text object, its buffer, instance count}.
struct TextDraw {
    uint64_t object = 0, buffer = 0;
    uint32_t instances = 0;
};
using TextDrawReader = TextDraw (*)();
// The NVN back end hands its reader over; until then no text draw is ever seen.
void set_last_text_draw_reader(TextDrawReader reader);

void install_tw_probe(uint64_t game_base);
void stop_tw_probe();
std::vector<uint64_t> parse_vtable_offsets(const std::string& text);
double probe_clock_ms();

int32_t tw_writer_hook(GuestContext* ctx, uint64_t site, void* user);
int32_t tw_update_hook(GuestContext* ctx, uint64_t site, void* user);
int32_t tw_print16_hook(GuestContext* ctx, uint64_t site, void* user);

struct CallerEntry {
    uint64_t ret[3] = {};
    uint64_t calls = 0, chars = 0;
    uint32_t last_len = 0;
};
std::vector<CallerEntry> take_caller_table();

// Whether a field's change counts make a report line.
bool field_change_reported(int changes, int rises, int falls);

// The write watch: up to four addresses (each watching 2 bytes), their pages made read-only;
// a write records a hit, the page opens for that one instruction and is protected again after
// its single step.
struct WatchHit {
    uint64_t instruction = 0, address = 0, guest_function = 0, guest_x30 = 0;
};
bool begin_write_watch(const std::vector<uint64_t>& addresses);
// Protects the watched pages again (the count of successes).
int protect_watched_pages(unsigned long* error);
std::vector<WatchHit> end_write_watch(uint32_t* total);

} // namespace zelk::port
