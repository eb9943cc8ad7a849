// The road from a game shader (code block and control section) to its published record:
// key, SPIR-V from the first source that has it, reflection, the resources check and the
// load-time rewrites, with the load statistics.
#include <cstring>

#include "core/log.h"
#include "core/metrics.h"
#include "diag/frame_time.h"
#include "gfx/nvn/shaders/residency_decision.h"
#include "gfx/nvn/shaders/shader_cache.h"
#include "gfx/spirv/pool_array_rewrite.h"
#include "platform/thread_info.h"

namespace zelk::nvn {

using gfx::spirv::BindingClass;

namespace {
// These process-wide totals feed the hitch counters. The microsecond sum is kept apart from the
// millisecond one, which is recomputed from it, so that loads shorter than a millisecond still add
// up.
std::atomic<int64_t> g_shader_loads{0}, g_shader_file_reads{0}, g_shader_load_ms{0};
std::atomic<uint64_t> g_load_us_total{0};

// Indexed by LoadSource, so the order has to follow that enum; the summary in note_load reads
// by_source[0] to by_source[3] in the same order.
const char* const kSourceText[] = {"preloaded", "pack in memory", "read from the pack file",
                                   "read from its .spv file"};

void register_shader_load_counters() {
    // A function-local static is initialised once even when several threads arrive together, so
    // the counters are registered a single time, on the first load.
    static const bool once = [] {
        diag::add_hitch_counter("shader_loads",
                                [] { return g_shader_loads.load(std::memory_order_relaxed); });
        diag::add_hitch_counter("shader_file_reads",
                                [] { return g_shader_file_reads.load(std::memory_order_relaxed); });
        diag::add_hitch_counter("shader_load_ms",
                                [] { return g_shader_load_ms.load(std::memory_order_relaxed); });
        return true;
    }();
    (void)once;
}

// Called by load_shader after a record is ready, from whichever thread loaded it and without
// cache.lock, hence the atomics throughout.
void note_load(ShaderCache& cache, LoadSource source, uint64_t elapsed_ns) {
    uint64_t t = elapsed_ns / 1000;
    register_shader_load_counters();
    g_shader_loads.fetch_add(1, std::memory_order_relaxed);
    if (source == kSpvFile) g_shader_file_reads.fetch_add(1, std::memory_order_relaxed);
    // fetch_add returns the old sum, so t is added again to include this load. Three loads of 400
    // us give 1200 us and a gauge of 1 ms, where rounding every load by itself would give 0.
    uint64_t all_us = g_load_us_total.fetch_add(t) + t;
    g_shader_load_ms.store(int64_t(all_us / 1000), std::memory_order_relaxed);

    LoadStats& s = cache.load_stats;
    uint64_t n = s.total.fetch_add(1) + 1;
    s.by_source[source].fetch_add(1);
    s.total_us.fetch_add(t);
    if (source == kSpvFile) s.spv_us.fetch_add(t);
    uint64_t worst = s.worst_us.load();
    // A failed exchange puts the current maximum into worst, so the loop ends either with t stored
    // or with another thread's larger value left in place.
    while (t > worst && !s.worst_us.compare_exchange_weak(worst, t)) {
    }
    if (elapsed_ns >= 20000000)
        log_message(LOG_WARN, "nvn", "shader load took %.1f ms on thread %lu (%s)", double(t) / 1000.0,
                    static_cast<unsigned long>(platform::current_thread_id()), kSourceText[source]);
    uint64_t now_ms = now_ns() / 1000000;
    uint64_t last = s.last_summary_ms.load();
    // Zero marks that no summary was printed yet, so the first load prints one at once; a clock
    // reading of 0 is stored as 1 to keep that mark unique. The exchange lets one of several
    // competing threads print.
    if ((last == 0 || now_ms - last >= 10000) &&
        s.last_summary_ms.compare_exchange_strong(last, now_ms ? now_ms : 1)) {
        uint64_t before = s.total_at_summary.exchange(n);
        log_message(LOG_INFO, "nvn",
                    "shader loads by the game: %llu (+%llu in the last 10 s): preloaded %llu, pack in memory "
                    "%llu, pack "
                    "file %llu, .spv files %llu (%.0f ms); %.0f ms in all, worst %.1f ms",
                    (unsigned long long)n, (unsigned long long)(n - before),
                    (unsigned long long)s.by_source[0].load(), (unsigned long long)s.by_source[1].load(),
                    (unsigned long long)s.by_source[2].load(), (unsigned long long)s.by_source[3].load(),
                    double(s.spv_us.load()) / 1000.0, double(s.total_us.load()) / 1000.0,
                    double(s.worst_us.load()) / 1000.0);
    }
}

// Compute shaders of the compact layout bind buffers and images through constant buffer 0
// windows whose limits come from the section's counts.
void remap_compute_bindings(ShaderInfo& record) {
    const StageInfo& si = record.info;
    // Byte limits of consecutive windows in constant buffer 0. With counts c0 to c4 of 4, 1, 3, 4,
    // 1 they are a = 32, b = 48, c = 96, d = 128, e = 136: storage entries take 16 bytes, texture
    // and image handles 8.
    uint32_t a = 16 + 4 * si.c0, b = a + 16 * si.c1, c = b + 16 * si.c2, d = c + 8 * si.c3, e = d + 8 * si.c4;
    for (auto& binding : record.reflection.bindings) {
        if (binding.binding_class == BindingClass::pool_texture ||
            binding.binding_class == BindingClass::pool_sampler)
            continue;
        // Placed by byte offset: with the limits above, offset 32 is compute_bound_storage 0 and
        // offset 64 is bound_storage (64 - 48) / 16 = 1. Offsets outside both windows keep the
        // class reflection gave them.
        if (binding.descriptor_type == 7) {
            if (binding.storage_offset < 0) continue;
            uint32_t o = uint32_t(binding.storage_offset);
            if (o % 16 || o < a || o >= c) continue;
            binding.binding_class = o < b ? BindingClass::compute_bound_storage : BindingClass::bound_storage;
            binding.class_index = int32_t(o < b ? (o - a) / 16 : (o - b) / 16);
            continue;
        }
        if (binding.descriptor_type == 6) continue;
        // handle_offset counts 32-bit words, so an odd one cannot start an 8-byte handle and is
        // left alone, as are handles from other constant buffers.
        if (binding.cbuf_slot != 0 || binding.handle_offset < 0 || binding.handle_offset % 2 ||
            binding.handle_offset > 0x3FFF)
            continue;
        // Word 26 is byte 104, which lies between c = 96 and d = 128 and so becomes bound_texture
        // (104 - 96) / 8 = 1.
        uint32_t o = 4 * uint32_t(binding.handle_offset);
        bool storage_image = binding.descriptor_type == 3 || binding.descriptor_type == 5;
        if (o >= d && o < e) {
            binding.binding_class = BindingClass::bound_image;
            binding.class_index = int32_t((o - d) / 8);
        } else if (!storage_image && o >= c && o < d) {
            binding.binding_class = BindingClass::bound_texture;
            binding.class_index = int32_t((o - c) / 8);
        }
    }
}

// Moves the preloaded shader out of the cache, so a second caller with the same key gets false and
// has to use another source.
bool take_preloaded(ShaderCache& cache, const std::string& key, PreloadedShader& out) {
    std::unique_lock<std::mutex> g(cache.preload_lock);
    // A key still being preloaded is waited for instead of being read twice. Stopping the preload
    // ends the wait too, and the lookup below then decides.
    cache.preload_cv.wait(g, [&] { return cache.preload_stopping || !cache.preload_in_flight.count(key); });
    auto it = cache.preloaded.find(key);
    if (it == cache.preloaded.end()) return false;
    out = std::move(it->second);
    cache.preloaded.erase(it);
    uint64_t bytes = out.words.size() * 4;
    // Clamped at zero because the unsigned count would otherwise wrap to a huge value.
    cache.preloaded_bytes = cache.preloaded_bytes > bytes ? cache.preloaded_bytes - bytes : 0;
    g.unlock();
    // preloaded_bytes has gone down, so threads waiting on preload_cv have to look at their
    // condition again.
    cache.preload_cv.notify_all();
    return true;
}
} // namespace

// Returns a pointer that cache.loaded_shaders owns. The slow middle part runs without cache.lock,
// so two threads may build the same key at once; the insertion at the end settles which record is
// kept.
ShaderInfo* load_shader(ShaderCache& cache, uint64_t code, uint64_t control) {
    if (!code || !control) return nullptr;
    uint32_t code_size = checked_code_size(control);
    // The code block must be readable too; an unreadable one is a bad section as well.
    if (code_size == 0 || !guest_bytes_readable(code, code_size)) {
        // Read for the message alone, and just when the first 8 bytes of the section are readable;
        // otherwise 0 is reported.
        uint32_t stated = 0;
        if (guest_bytes_readable(control, 8)) stated = ctrl_section_info(control).code_size;
        bool first;
        {
            std::lock_guard<std::mutex> g(cache.lock);
            // insert reports whether the address is new, so a game that retries the same bad
            // section gets one warning.
            first = cache.bad_controls.insert(control).second;
        }
        if (first)
            log_message(LOG_WARN, "nvn", "shader control %p: bad section (code size %#x)",
                        reinterpret_cast<void*>(control), stated);
        return nullptr;
    }
    // The key comes from the code bytes alone: equal code at another address shares one record,
    // and the control section of the load that published it supplies info for all of them.
    std::string key = code_key(reinterpret_cast<const void*>(code), code_size);
    std::string resources;
    bool has_resources = false;
    {
        std::unique_lock<std::mutex> g(cache.lock);
        if (!cache.cache_open) {
            // Released first so that other loaders do not wait while the shader is dumped.
            g.unlock();
            dump_shader(key, code, control, code_size);
            return nullptr;
        }
        auto it = cache.loaded_shaders.find(key);
        if (it != cache.loaded_shaders.end()) return it->second.get();
        // The resources text is copied while the lock is held, which lets it be parsed later
        // without the lock.
        if (cache.results_index.count(key)) {
            has_resources = true;
            resources = cache.resources_of(key);
        }
    }
    // Starts after the lookup, so requests for a published shader are not timed or counted;
    // waiting for a preload in flight is.
    uint64_t start = now_ns();
    PreloadedShader pre;
    bool preloaded = take_preloaded(cache, key, pre);
    LoadSource source = kPreloaded;
    std::vector<uint32_t> words;
    std::string from; // where the SPIR-V came from, for the messages about it
    if (preloaded) {
        words = std::move(pre.words);
    } else {
        std::vector<uint8_t> bytes;
        // SPIR-V is a stream of 32-bit words, so a byte count that is not a multiple of 4 is
        // refused before the copy below.
        if (!use_edited_shader(cache, key, bytes, &source, &from) || bytes.empty() || bytes.size() % 4) {
            dump_shader(key, code, control, code_size);
            return note_shader_failure(cache, key, code_size,
                                       "no usable " + cache.cache_dir + "/" + key + ".spv");
        }
        words.resize(bytes.size() / 4);
        std::memcpy(words.data(), bytes.data(), bytes.size());
    }
    // Built privately and unseen by other threads until it is inserted, so a failure return simply
    // drops it.
    auto record = std::make_unique<ShaderInfo>();
    record->key = key;
    record->info = ctrl_section_info(control);
    const StageInfo& si = record->info;
    if (!si.magic_ok)
        return note_shader_failure(cache, key, code_size, "control section without magic 0x98761234");
    if (si.code_size < 1 || si.code_size > kMaxCodeSize)
        return note_shader_failure(cache, key, code_size, "implausible code block size");
    if (preloaded) {
        record->reflection = std::move(pre.reflection);
    } else {
        std::string error;
        if (!gfx::spirv::reflect_spirv(words.data(), words.size(), record->reflection, &error))
            return note_shader_failure(cache, key, code_size, error, from);
    }
    record->stage = record->reflection.stage;
    // 64-bit sum: a large offset plus size must not wrap past the check.
    if (si.constant_size != 0) {
        if (uint64_t(si.constant_offset) + si.constant_size > si.code_size)
            return note_shader_failure(cache, key, code_size, "constant data outside the code block");
        const uint8_t* base = reinterpret_cast<const uint8_t*>(code) + si.constant_offset;
        // Copied, so the record does not depend on the game's memory once the load is over.
        record->constants.assign(base, base + si.constant_size);
    }
    if (record->stage == gfx::spirv::STAGE_COMPUTE) {
        // x sits in the low half and y in the high half: 0x0000000400000008 means 8 by 4. A zero
        // dimension counts as 1.
        uint32_t x = uint32_t(si.workgroup_xy), y = uint32_t(si.workgroup_xy >> 32), z = si.workgroup_z;
        record->workgroup[0] = x ? x : 1;
        record->workgroup[1] = y ? y : 1;
        record->workgroup[2] = z ? z : 1;
    }
    if (!preloaded && has_resources) {
        std::vector<gfx::spirv::ResourceEntry> items;
        if (!gfx::spirv::parse_resources(resources, items))
            return note_shader_failure(cache, key, code_size, "unreadable resources record");
        if (!resources_match(record->reflection, items))
            return note_shader_failure(cache, key, code_size, "resources record does not match the SPIR-V",
                                       from);
    }
    // Runs after resources_match, which compares the classes as reflected, and before
    // rewrite_pool_arrays, which is handed the remapped ones.
    if (si.compact && si.nvn_stage == 5) remap_compute_bindings(*record);
    {
        std::string error;
        if (!gfx::spirv::rewrite_pool_arrays(words, record->reflection, nvn::pool_marking(), &error))
            return note_shader_failure(cache, key, code_size, error, from);
    }
    record->words = std::move(words);
    ShaderInfo* result;
    std::string order_out;
    {
        std::lock_guard<std::mutex> g(cache.lock);
        // The null placeholder is filled before the lock is released, so no reader sees it. If
        // another thread published the key first, its record is returned and this one is freed on
        // return.
        auto [it, inserted] = cache.loaded_shaders.emplace(key, nullptr);
        if (inserted) {
            it->second = std::move(record);
            ++cache.loaded_count;
            // Called under cache.lock, while the text it returns goes to on_order_text after the
            // lock is released.
            if (cache.on_published) order_out = cache.on_published(cache, key);
        }
        result = it->second.get();
    }
    if (!order_out.empty() && cache.on_order_text) cache.on_order_text(cache, order_out);
    note_load(cache, source, now_ns() - start);
    return result;
}

} // namespace zelk::nvn
