/*
 * Keeps one optional progress value behind a mutex: set_progress starts it or replaces it whole,
 * progress_add moves it on, clear_progress empties it, and readers get a copy.
 */
#include "mod_install/progress.h"

#include <mutex>

#include "json_read.h"

namespace tervalis::mods {
namespace {

struct Record {
    std::mutex mutex; // taken inside mods_lock, never around it
    std::optional<ModsProgress> value;
};

Record& record() {
    static Record r;
    return r;
}

} // namespace

void set_progress(const std::string& stage, uint64_t done, uint64_t total) {
    std::lock_guard lock(record().mutex);
    record().value = ModsProgress{stage, done, total};
}

void progress_add(uint64_t bytes) {
    std::lock_guard lock(record().mutex);
    // Bytes that arrive while no record is set are dropped, so unpacking code can report without
    // checking that set_progress was called.
    if (record().value) record().value->done += bytes;
}

void clear_progress() {
    std::lock_guard lock(record().mutex);
    record().value.reset();
}

std::optional<ModsProgress> read_progress() {
    std::lock_guard lock(record().mutex);
    return record().value;
}

std::string progress_json() {
    const auto p = read_progress();
    if (!p) return "null";
    ojson j;
    j["stage"] = p->stage;
    j["done"] = p->done;
    j["total"] = p->total;
    return compact_json(j);
}

} // namespace tervalis::mods
