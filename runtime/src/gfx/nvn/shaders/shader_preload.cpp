/*
 * Keeps a list of shader keys in first-use order and uses it to load shaders ahead of need.
 * start_shader_preload reads the list, decides what the next pack should hold and starts the
 * threads; preload_worker then claims keys one by one and publishes checked records in
 * cache.preloaded. Newly published keys travel the other way, through cache.order_text to the
 * order file. Order text and loaded shaders are guarded by cache.lock, the preload queue and its
 * budget by cache.preload_lock; the worker takes these one after the other, not nested.
 * shutdown_shader_cache must run before the cache goes away, because the threads hold a reference
 * or pointer to it.
 */
#include "gfx/nvn/shaders/shader_preload.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>
#include <unordered_set>

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/shaders/shader_pack.h"
#include "platform/positional_file.h"
#include "platform/process.h"
#include "platform/thread_info.h"

namespace zelk::nvn {

namespace {
// The file has its own lock, so appends from different threads do not mix and the disk write needs
// no hold on cache.lock. An empty text or path returns before the file is opened.
void append_order_text(ShaderCache& cache, const std::string& text) {
    if (text.empty() || cache.order_path.empty()) return;
    std::lock_guard<std::mutex> g(cache.order_file_lock);
    std::FILE* f = platform::open_text_file(cache.order_path, "a");
    if (!f) return;
    platform::append_file_bytes(f, text.data(), text.size());
    std::fclose(f);
}

// load_shader's part: a newly published key joins the order text.
std::string on_published(ShaderCache& cache, const std::string& key) {
    // order_set also holds the keys read from the file at start, so a key already listed there is
    // not appended a second time.
    if (cache.order_path.empty() || !cache.order_set.insert(key).second) return {};
    cache.order_text += key + "\n";
    // While the writer thread exists the text stays here for its next pass. Without it the text
    // gathers until it reaches 1312 bytes and is then handed back to the caller to be written.
    if (cache.order_writer.joinable() || cache.order_text.size() < 1312) return {};
    return std::move(cache.order_text);
}

void order_writer(ShaderCache* cache) {
    platform::set_current_thread_name("nvn-order-write");
    for (;;) {
        bool stop;
        {
            // The stop flag is copied under the lock and acted on after the write below, so a stop
            // request still gets one last pass over the collected text.
            std::unique_lock<std::mutex> g(cache->order_wake_lock);
            cache->order_cv.wait_for(g, std::chrono::seconds(2), [&] { return cache->order_stop; });
            stop = cache->order_stop;
        }
        std::string text;
        {
            std::lock_guard<std::mutex> g(cache->lock);
            text = std::move(cache->order_text);
            // A moved-from string has an unspecified value, so it is cleared before new keys are
            // added to it.
            cache->order_text.clear();
        }
        append_order_text(*cache, text);
        if (stop) return;
    }
}

void preload_done(ShaderCache& cache) {
    // fetch_sub returns the count before the subtraction, so 1 identifies the last worker to
    // finish, and the line is logged once.
    if (cache.preload_workers.fetch_sub(1) == 1)
        log_message(LOG_INFO, "nvn",
                    "shader preload: done after %.1f s (%llu .spv reads from preload.pack, %llu from "
                    "separate files so far)",
                    double(steady_ms() - cache.preload_start_ms) / 1000.0,
                    (unsigned long long)cache.pack_reads.load(), (unsigned long long)cache.file_reads.load());
}
} // namespace

// The text "a\r\nb\n\na" gives a, b: the set drops the second a while the vector keeps the order
// of first appearance.
std::vector<std::string> order_keys(std::string_view text) {
    std::vector<std::string> keys;
    std::unordered_set<std::string> seen;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t nl = text.find('\n', pos);
        std::string_view line =
            text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.empty() && seen.insert(std::string(line)).second) keys.emplace_back(line);
        // A last line without a newline has been handled by now; there is no next position to move
        // to.
        if (nl == std::string_view::npos) break;
        pos = nl + 1;
    }
    return keys;
}

// With 31 missing, a list of 1550 keys starts the writer (31 * 50 = 1550) and one of 1551 does
// not; 32 missing starts it for a list of any size. The test for more than zero keeps a complete
// pack, or an empty list, from starting it.
bool pack_writer_starts(size_t missing, size_t list_size) {
    return missing > 31 || (missing > 0 && missing * 50 >= list_size);
}

// An empty order path turns off everything below, the pack reader and writer included. The lists,
// the budget and the worker count are set before the threads that use them start.
void start_shader_preload(ShaderCache& cache) {
    std::string order = platform::native_path(get_string("nvn", "shader_order", "shader_order.txt"));
    if (order.empty()) return;
    cache.order_path = order;
    std::vector<uint8_t> bytes;
    if (read_whole_file(order, bytes))
        for (std::string& k :
             order_keys(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())))
            if (cache.order_set.insert(k).second) cache.order_list.push_back(std::move(k));
    int64_t threads = std::clamp<int64_t>(get_int("nvn", "shader_preload_threads", 6), 0, 16);
    int64_t mb = std::max<int64_t>(get_int("nvn", "shader_preload_mb", 1024), 64);
    cache.preload_budget = uint64_t(mb) * 1048576;
    cache.on_published = on_published;
    cache.on_order_text = [](ShaderCache& c, const std::string& text) { append_order_text(c, text); };
    cache.order_writer = std::thread(order_writer, &cache);
    // The pack list starts with the ordered keys, so shaders needed early come first; the others
    // are added behind them.
    cache.pack_list = cache.order_list;
    if (get_bool("nvn", "shader_pack_all", true)) {
        std::unordered_set<std::string> skip;
        std::vector<uint8_t> skip_bytes;
        if (read_whole_file(pack_path(cache.cache_dir, ".skip"), skip_bytes)) {
            std::string_view t(reinterpret_cast<const char*>(skip_bytes.data()), skip_bytes.size());
            for (size_t pos = 0; pos <= t.size();) {
                size_t nl = t.find('\n', pos);
                std::string_view piece =
                    t.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
                if (!piece.empty()) skip.emplace(piece);
                if (nl == std::string_view::npos) break;
                pos = nl + 1;
            }
        }
        std::vector<std::string> rest;
        for (const auto& [key, line] : cache.results_index) {
            if (cache.order_set.count(key) || skip.count(key)) continue;
            // When the index has this column, a key whose field is empty or 0 has no translated
            // code to pack and is left out.
            if (cache.spv_bytes_column >= 0) {
                std::string field = tsv_field(cache.results_line(key), cache.spv_bytes_column);
                if (field.empty() || field == "0") continue;
            }
            rest.push_back(key);
        }
        // Sorting makes the tail of the list independent of the iteration order of results_index.
        std::sort(rest.begin(), rest.end());
        cache.pack_list.insert(cache.pack_list.end(), rest.begin(), rest.end());
    }
    cache.preload_start_ms = steady_ms();
    bool workers = threads > 0 && !cache.order_list.empty();
    bool reader = false;
    // A resident pack is read in even when no workers run. Otherwise the read-ahead serves the
    // workers alone and is left out without them.
    if (cache.pack_file.is_open() && !cache.pack_index.empty()) {
        if (get_bool("nvn", "shader_pack_resident", true)) {
            make_pack_image(cache);
            reader = true;
        } else {
            reader = workers;
        }
    }
    if (workers) {
        log_message(LOG_INFO, "nvn", "shader preload: %zu shaders from %s on %lld threads",
                    cache.order_list.size(), order.c_str(), (long long)threads);
        // The count must be stored before any worker starts, since each one subtracts itself when
        // it ends and the last is recognised by the count.
        cache.preload_workers.store(int(threads));
    }
    if (reader)
        cache.pack_reader = std::thread([&cache] {
            platform::set_current_thread_name("nvn-pack-read");
            read_shader_pack(cache);
        });
    if (shader_pack_enabled() && !cache.pack_list.empty()) {
        size_t missing = 0;
        for (const std::string& k : cache.pack_list)
            missing += cache.pack_index.count(k) ? 0 : 1;
        if (pack_writer_starts(missing, cache.pack_list.size()))
            cache.pack_writer = std::thread([&cache, missing] {
                platform::set_current_thread_name("nvn-pack-write");
                platform::lower_current_thread_priority(missing >= 500);
                write_shader_pack(cache, missing);
            });
    }
    if (workers)
        for (int64_t i = 0; i < threads; ++i)
            cache.preload_threads.emplace_back([&cache] { preload_worker(cache); });
}

// Each pass claims one key, loads and checks it without holding preload_lock, then publishes it.
// The loop ends at shutdown or at the end of order_list.
void preload_worker(ShaderCache& cache) {
    for (;;) {
        std::string key;
        {
            std::unique_lock<std::mutex> g(cache.preload_lock);
            for (;;) {
                if (cache.preload_stopping || cache.next_order_index >= cache.order_list.size()) {
                    g.unlock();
                    preload_done(cache);
                    return;
                }
                // The budget is tested before a load, so the total can pass it by the shaders
                // being loaded at that moment. After a wake the loop repeats the tests, which
                // covers shutdown, a list finished by other workers and spurious wakes.
                if (cache.preloaded_bytes < cache.preload_budget) break;
                cache.preload_cv.wait(g);
            }
            key = cache.order_list[cache.next_order_index++];
            // Claiming the index and marking the key in flight happen under one lock, so no other
            // thread holding it sees a claimed key without its mark.
            cache.preload_in_flight.insert(key);
        }
        std::unique_ptr<PreloadedShader> record;
        bool loaded;
        {
            std::lock_guard<std::mutex> g(cache.lock);
            loaded = cache.loaded_shaders.count(key) != 0;
        }
        std::vector<uint8_t> bytes;
        // SPIR-V is a stream of 32-bit words, so an empty result or a size that is not a multiple
        // of 4 is dropped.
        if (!loaded && use_edited_shader(cache, key, bytes) && !bytes.empty() && bytes.size() % 4 == 0) {
            record = std::make_unique<PreloadedShader>();
            record->words.resize(bytes.size() / 4);
            std::memcpy(record->words.data(), bytes.data(), bytes.size());
            if (!gfx::spirv::reflect_spirv(record->words.data(), record->words.size(), record->reflection))
                record.reset();
        }
        if (record) {
            std::lock_guard<std::mutex> g(cache.lock);
            // The key may have been loaded while this thread was reading, so it is looked up
            // again. A record whose reflection disagrees with the resources listed in the index is
            // dropped too.
            if (cache.loaded_shaders.count(key)) {
                record.reset();
            } else if (cache.results_index.count(key)) {
                std::vector<gfx::spirv::ResourceEntry> items;
                if (!gfx::spirv::parse_resources(cache.resources_of(key), items) ||
                    !resources_match(record->reflection, items))
                    record.reset();
            }
        }
        {
            std::lock_guard<std::mutex> g(cache.preload_lock);
            // The mark is removed under the same lock that publishes the record, so a thread
            // waiting for this key finds either the record or a finished failure.
            cache.preload_in_flight.erase(key);
            if (record && !cache.preloaded.count(key)) {
                // The size is added before the move below, which would leave the vector empty.
                cache.preloaded_bytes += record->words.size() * 4;
                cache.preloaded.emplace(key, std::move(*record));
            }
        }
        cache.preload_cv.notify_all();
    }
}

// First every stop flag is set and the waiters are woken, then the threads are joined, then the
// pack is closed and the remaining keys are written.
void shutdown_shader_cache(ShaderCache& cache) {
    {
        // Setting the flag under the waiters' lock prevents a lost wake: a worker cannot test the
        // old value and begin waiting after the notify.
        std::lock_guard<std::mutex> g(cache.preload_lock);
        cache.preload_stopping = true;
    }
    cache.preload_cv.notify_all();
    cache.pack_stop.store(true);
    {
        std::lock_guard<std::mutex> g(cache.order_wake_lock);
        cache.order_stop = true;
    }
    cache.order_cv.notify_all();
    cache.preload_cv.notify_all(); // the writer's waits use the preload condition
    if (cache.order_writer.joinable()) cache.order_writer.join();
    for (auto& t : cache.preload_threads)
        if (t.joinable()) t.join();
    if (cache.pack_reader.joinable()) cache.pack_reader.join();
    if (cache.pack_writer.joinable()) cache.pack_writer.join();
    // The pack closes after the joins, so none of the threads started here can still be reading
    // from it.
    cache.pack_file.close();
    std::string text;
    {
        // Picks up keys published after the order writer's last pass.
        std::lock_guard<std::mutex> g(cache.lock);
        text = std::move(cache.order_text);
        cache.order_text.clear();
    }
    append_order_text(cache, text);
}

} // namespace zelk::nvn
