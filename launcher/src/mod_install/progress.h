// The mod manager's one progress record, read by the page's "mods_progress".
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tervalis::mods {

struct ModsProgress {
    std::string stage;
    uint64_t done = 0;
    uint64_t total = 0;
};

void set_progress(const std::string& stage, uint64_t done, uint64_t total);
void progress_add(uint64_t bytes);
void clear_progress();
std::optional<ModsProgress> read_progress();
// null when nothing runs, else {"stage", "done", "total"}.
std::string progress_json();

} // namespace tervalis::mods
