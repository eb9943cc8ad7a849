/*
 * Shares finished texture edits between threads through one process-wide table under a single
 * mutex. A caller takes its key from host_edit_id and asks await_edit: the first to ask claims the
 * entry, and later ones sleep until publish_edit fills it or cancel_edit removes it. A claim must
 * therefore end in one of those two calls, or the waiters run into their deadline. Host callbacks
 * are copied out under the mutex and called after it is released.
 */
#include "gfx/nvn/textures/host_edits.h"

#include "core/config.h"
#include "gfx/nvn/textures/texture.h"
#include "gfx/nvn/textures/texture_formats.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

namespace zelk::nvn {
namespace {

// An entry with done false is a claim: its data is still being made and must not be read.
struct Edit {
    uint64_t generation = 0;
    bool done = false;
    std::vector<uint8_t> data;
};
using EditId = std::tuple<uint64_t, uint64_t, int32_t>;

struct EditRegistry {
    std::mutex mutex;
    std::condition_variable cv;
    bool installed = false;
    HostEditCallbacks callbacks;
    std::map<EditId, Edit> entries;
    std::set<uint32_t> edited;
    uint64_t hits = 0, publishes = 0;
    double last_edit_ms = 0;
};
// Never freed: a host thread may still ask while statics are destroyed.
EditRegistry& registry() {
    static EditRegistry* r = new EditRegistry;
    return *r;
}

} // namespace

void set_host_edit_callbacks(const HostEditCallbacks* callbacks) {
    EditRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.installed = callbacks && callbacks->id_fn;
    r.callbacks = r.installed ? *callbacks : HostEditCallbacks{};
}

bool host_edit_callbacks(HostEditCallbacks* out) {
    EditRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    if (r.installed && out) *out = r.callbacks;
    return r.installed;
}

EditKey host_edit_id(const Texture& t, const uint8_t* data) {
    HostEditCallbacks cb;
    if (!host_edit_callbacks(&cb)) return {};
    EditDesc d;
    // Negative sizes become 0 and level counts below 1 become 1 before the cast, so a width of -1
    // can't reach the host as 4294967295.
    d.width = uint32_t(std::max(t.desc.width, 0));
    d.height = uint32_t(std::max(t.desc.height, 0));
    d.levels = uint32_t(std::max(t.desc.levels, 1));
    if (t.format_row) {
        d.block_width = t.format_row->block_width;
        d.block_height = t.format_row->block_height;
        d.srgb = t.format_row->srgb ? 1 : 0;
    }
    d.data = data;
    d.size = t.storage_size;
    // The callbacks run without the registry's mutex: they may take their own locks.
    EditKey key{cb.id_fn(&d, cb.user), 0};
    // For id 0 the generation is not asked for and stays 0, so a texture without an edit yields
    // {0, 0}.
    if (key.id && cb.generation_fn) key.generation = cb.generation_fn(cb.user);
    return key;
}

void host_edit_pixels(uint64_t id, uint32_t level, uint32_t width, uint32_t height, uint8_t* rgba) {
    HostEditCallbacks cb;
    if (host_edit_callbacks(&cb) && cb.edit_fn) cb.edit_fn(id, level, width, height, rgba, cb.user);
}

bool await_edit(EditKey key, int32_t variant, std::vector<uint8_t>& out, uint32_t wait_ms, bool* claimed) {
    if (claimed) *claimed = false;
    EditRegistry& r = registry();
    const EditId id{key.id, key.generation, variant};
    // One fixed deadline covers the whole wait: wake-ups meant for other entries send us round the
    // loop again but don't extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    std::unique_lock lock(r.mutex);
    for (;;) {
        auto it = r.entries.find(id);
        // This also catches an entry that was cancelled or dropped while we slept, so the first
        // waiter to wake takes over the claim and the rest wait for it.
        if (it == r.entries.end()) {
            r.entries[id].generation = key.generation; // claimed: the caller makes it
            if (claimed) *claimed = true;
            return false;
        }
        if (it->second.done) {
            out = it->second.data;
            ++r.hits;
            return true;
        }
        // Another thread makes it; its publish or cancel wakes us.
        if (r.cv.wait_until(lock, deadline) == std::cv_status::timeout) return false;
    }
}

void publish_edit(EditKey key, int32_t variant, std::vector<uint8_t> data, double ms) {
    EditRegistry& r = registry();
    HostEditCallbacks cb;
    const bool installed = host_edit_callbacks(&cb);
    // Asked before the lock below is taken: host_edit_callbacks locks the same non-recursive
    // mutex, and the host's function may take locks of its own.
    const uint64_t current = installed && cb.generation_fn ? cb.generation_fn(cb.user) : key.generation;
    {
        std::lock_guard lock(r.mutex);
        Edit& e = r.entries[EditId{key.id, key.generation, variant}];
        e.generation = key.generation;
        e.done = true;
        e.data = std::move(data);
        for (auto it = r.entries.begin(); it != r.entries.end();) {
            // Unfinished claims stay whatever their generation, as their makers have yet to
            // publish or cancel. The entry just stored is not exempt: published for generation 3
            // while the host is at 4, it is erased here, and a thread waiting for it claims it
            // anew.
            if (it->second.done && it->second.generation != current)
                it = r.entries.erase(it);
            else
                ++it;
        }
        ++r.publishes;
        r.last_edit_ms = ms;
    }
    r.cv.notify_all();
}

void cancel_edit(EditKey key, int32_t variant) {
    EditRegistry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        auto it = r.entries.find(EditId{key.id, key.generation, variant});
        // A finished entry is kept, so a late cancel can't throw away data that others may still
        // fetch.
        if (it != r.entries.end() && !it->second.done) r.entries.erase(it);
    }
    // All keys share one condition variable, so everyone is woken and looks up its own entry
    // again.
    r.cv.notify_all();
}

void mark_texture_edited(const Texture& t) {
    EditRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    r.edited.insert(t.id);
}

bool texture_was_edited(uint32_t texture_id) {
    EditRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    return r.edited.count(texture_id) != 0;
}

EditStats host_edit_stats() {
    EditRegistry& r = registry();
    std::lock_guard lock(r.mutex);
    // The entry count includes claims that are still being made.
    return {r.entries.size(), r.hits, r.publishes, r.edited.size(), r.last_edit_ms};
}

void reset_host_edits() {
    EditRegistry& r = registry();
    {
        std::lock_guard lock(r.mutex);
        r.entries.clear();
        r.edited.clear();
        r.hits = r.publishes = 0;
        r.last_edit_ms = 0;
    }
    // Sleeping waiters find their entries gone and claim them again instead of sleeping on to the
    // deadline.
    r.cv.notify_all();
}

int clamp_tex_edit_quality(int64_t value) {
    // Clamped in 64 bits before narrowing: 4294967297 gives 6, while a bare cast to int would give
    // 1.
    return int(std::clamp<int64_t>(value, 0, 6));
}

int tex_edit_quality() {
    // Read once, at the first call; later changes to the setting have no effect on this process.
    static const int preset = clamp_tex_edit_quality(get_int("nvn", "tex_edit_quality", 1));
    return preset;
}

} // namespace zelk::nvn
