/*
 * Builds recorded pipeline keys ahead of time so that the pipeline cache file holds them.
 * build_recorded_pipelines reads the records, leaves out those the built list names, and starts
 * threads that run build_thread over one shared BuildRun. Meanwhile the calling thread reports
 * progress and runs build_checkpoint about once a minute and once at the end. A checkpoint saves
 * the cache before it lists the new digests, so the list does not run ahead of the saved file. The
 * list counts only while its identity text matches and the cache file has not shrunk.
 */
#include "gfx/nvn/pipelines/prewarm/recorded_build.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "core/build_info.h"
#include "core/byte_order.h"
#include "core/config.h"
#include "core/log.h"
#include "diag/progress_counter.h"
#include "gfx/nvn/pipelines/pipe_device.h"
#include "gfx/nvn/pipelines/pipeline_cache.h"
#include "gfx/nvn/pipelines/prewarm/list_files.h"
#include "gfx/nvn/pipelines/prewarm/prewarm_state.h"
#include "gfx/nvn/pipelines/prewarm/resolve_rec.h"
#include "gfx/nvn/pipelines/whole_pipeline.h"
#include "gfx/vulkan/vk_device.h"
#include "kernel/host_sched_policy.h"
#include "platform/process.h"
#include "platform/thread_info.h"

namespace zelk::nvn {

using gfx::vk_entry_points;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kBuiltMagic[8] = {'N', 'X', 'P', 'K', 'B', 'L', 'T', '1'};
// The digests start at byte 276: 8 bytes of magic, a 4-byte 1, 256 bytes of identity text and the
// 8-byte cache file size. The reader and the writer both follow this layout, so they must change
// together with it.
constexpr size_t kBuiltIdentityBytes = 256, kBuiltDigestsAt = 12 + kBuiltIdentityBytes + 8;

// The settings that change what a pipeline compiles to.
constexpr const char* kHashedSettings[15][2] = {
    {"nvn", "robust_ubo"},         {"nvn", "shading_rate"},     {"nvn", "init_outputs"},
    {"nvn", "float_atomic_add"},   {"nvn", "relax_exact"},      {"nvn", "no_unroll"},
    {"nvn", "shader_replace_dir"}, {"nvn", "alpha_test"},       {"nvn", "push_uniforms"},
    {"nvn", "gfx_ssbo_readonly"},  {"nvn", "int_fetch_retype"}, {"nvn", "edited_shaders"},
    {"nvn", "edited_shaders_dir"}, {"nvn", "shader_cache"},     {"gfx", "lower_float64"},
};

// The closing 0xFF byte keeps neighbouring parts apart: "ab" then "c" feeds other bytes to the
// hash than "a" then "bc". That byte does not occur in UTF-8 text.
uint64_t hash_part(uint64_t h, const std::string& text) {
    h = list_hash_bytes(h, text.data(), text.size());
    const uint8_t end = 0xFF;
    return list_hash_bytes(h, &end, 1);
}

// The names are picked by index, so their order has to match the numeric cache states; a value
// outside 0 to 2 reads as "unreadable".
const char* cache_state_name(int state) {
    static const char* const kNames[] = {"new", "loaded", "out of date"};
    return state >= 0 && state < 3 ? kNames[state] : "unreadable";
}

// Takes its own copy because nth_element reorders it. With an even count the upper middle value
// wins: 1, 2, 3, 4 gives index 2, so 3. No times give 0.
float median_of(std::vector<float> t) {
    if (t.empty()) return 0;
    std::nth_element(t.begin(), t.begin() + long(t.size() / 2), t.end());
    return t[t.size() / 2];
}

// State shared by the build threads and the supervising thread. The mutex guards built_new,
// no_shader_new and times while threads run; work stays unchanged then and is handed out through
// next. The listed sets belong to the supervising thread alone and need no lock.
struct BuildRun {
    std::vector<Rec> work;
    std::atomic<size_t> next{0};
    std::atomic<int> running{0};
    std::atomic<uint64_t> built{0}, failed{0}, no_shader{0};
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::condition_variable finished; // the last build thread ends the supervisor's wait
    std::vector<uint64_t> built_new, no_shader_new;
    std::vector<float> times;
    std::unordered_set<uint64_t> listed;
    std::unordered_set<uint64_t> listed_built; // for the rewarm list
    std::string list_path, identity;
};

// Takes records until none are left or stop is set. Stop is looked at only between records, so a
// build that has begun is finished and counted.
void build_thread(BuildRun& run) {
    platform::set_current_thread_name("nvn-build");
    gfx::Device* d = pipe_device();
    while (!run.stop.load()) {
        // Each thread gets an index of its own. The counter runs past the end when the work is
        // used up, hence the check that follows.
        const size_t i = run.next.fetch_add(1);
        if (i >= run.work.size()) break;
        const Rec& rec = run.work[i];
        GraphicsKey key;
        const ProgLayout* layout = nullptr;
        const auto t0 = Clock::now();
        const bool resolved = resolve_rec(rec, key, layout);
        VkPipeline pipeline = resolved ? build_whole_pipeline(key, *layout) : VK_NULL_HANDLE;
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
        if (pipeline) {
            // The pipeline object itself is not wanted; the build is done for what it leaves in
            // the pipeline cache.
            if (d) vk_entry_points.vkDestroyPipeline(d->device, pipeline, nullptr);
            std::lock_guard<std::mutex> g(run.mutex);
            // The digest waits here until a checkpoint has saved the cache, and is listed only
            // after that.
            run.built_new.push_back(graphics_key_hash(rec));
            // The median is taken over at most the first 8192 successful builds, which bounds the
            // memory.
            if (run.times.size() < 8192) run.times.push_back(float(ms));
            run.built.fetch_add(1);
            continue;
        }
        // Counts both kinds of failure, and no_shader is a part of it: 10 failures of which 4 did
        // not resolve give failed 10 and no_shader 4.
        run.failed.fetch_add(1);
        if (resolved) continue; // creation failed: tried again next time
        run.no_shader.fetch_add(1);
        std::lock_guard<std::mutex> g(run.mutex);
        // Keys that did not resolve are listed too, so the next run does not try them again. The
        // size of the shader results is part of the identity, so a grown shader cache voids the
        // list and gives them another chance.
        run.no_shader_new.push_back(graphics_key_hash(rec));
    }
    // The count drops under the mutex, so the supervisor cannot test it, miss the notify and then
    // sleep out its full wait. fetch_sub returns the old value, so the last thread is the one that
    // sees 1.
    std::lock_guard<std::mutex> g(run.mutex);
    if (run.running.fetch_sub(1) == 1) run.finished.notify_all();
}

// Runs on the supervising thread. The new digests are swapped out under the lock and the slow file
// work happens without it, so the build threads keep going.
void build_checkpoint(BuildRun& run) {
    std::vector<uint64_t> built, no_shader;
    {
        std::lock_guard<std::mutex> g(run.mutex);
        built.swap(run.built_new);
        no_shader.swap(run.no_shader_new);
    }
    if (built.empty() && no_shader.empty()) return;
    if (!built.empty()) {
        // The swap came before this save, so each digest in the batch belongs to a pipeline that
        // was already built when the save began. If the save fails the batch stays unlisted, and a
        // later run builds those keys again.
        if (save_pipeline_cache()) {
            run.listed.insert(built.begin(), built.end());
            run.listed_built.insert(built.begin(), built.end());
        } else {
            log_message(LOG_WARN, "nvn.prewarm",
                        "pipeline build: writing the pipeline cache file failed; the keys built since the "
                        "last save are not listed as built");
        }
    }
    // These have nothing in the cache file, so they are listed whether or not the save worked.
    run.listed.insert(no_shader.begin(), no_shader.end());
    write_built_list(run.list_path, run.identity, run.listed);
}

// Adds what the build listed to the rewarm list, so a later prewarm's rewarm skips it.
void list_for_rewarm(const BuildRun& run, const std::string& keys_path) {
    PrewarmUnit& u = prewarm_unit();
    std::lock_guard<std::mutex> lock(u.mutex);
    RewarmList list;
    list.identity = device_identity();
    const std::string path = keys_path + ".rewarm";
    read_rewarm_list(path, list);
    // If the cache file was not valid at load, the older entries describe contents this run did
    // not start from, so only the digests of this run remain.
    if (pipeline_cache_state() != kCacheValid) list.digests.clear();
    list.digests.insert(run.listed_built.begin(), run.listed_built.end());
    write_rewarm_list(path, list);
}

// The key file's records with the session of their last use, read with the prewarm's tables
// borrowed under its mutex (they are empty again afterwards).
bool borrow_records(const std::string& path, std::vector<Rec>& records, std::vector<uint32_t>& sessions,
                    std::string& message) {
    PrewarmUnit& u = prewarm_unit();
    std::lock_guard<std::mutex> lock(u.mutex);
    // A prewarm that is running in this process rules the build out; the caller gets the reason in
    // message.
    if (u.started && u.on) {
        message = "the pipeline prewarm of this process is running";
        return false;
    }
    if (path.empty()) {
        message = "[nvn] pipeline_keys is empty: no keys are recorded";
        return false;
    }
    KeyTables t;
    t.path = path;
    read_key_file(t);
    read_seen_keys(t);
    records = std::move(t.records);
    sessions.resize(records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        auto it = t.seen.find(graphics_key_hash(records[i]));
        // sessions runs parallel to records. A key without an entry in the seen table gets 0 and
        // so sorts behind those with a later session.
        sessions[i] = it == t.seen.end() ? 0 : it->second;
    }
    return true;
}

// Returns the unlisted records, latest session first; the stable sort keeps file order among
// equals. With nothing listed, sessions 3, 7, 0, 7 give the records 1, 3, 0, 2, so a run that is
// stopped early has done the recently used keys first.
std::vector<Rec> choose(const std::vector<Rec>& records, const std::vector<uint32_t>& sessions,
                        const std::unordered_set<uint64_t>& listed) {
    std::vector<size_t> order;
    for (size_t i = 0; i < records.size(); ++i)
        if (!listed.count(graphics_key_hash(records[i]))) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return sessions[a] > sessions[b]; });
    std::vector<Rec> work;
    work.reserve(order.size());
    for (size_t i : order)
        work.push_back(records[i]);
    return work;
}

} // namespace

// Any change in the build string, the executable's size or write time, or one of the hashed
// settings gives another hash, and through build_identity voids the built list.
uint64_t runtime_hash() {
    uint64_t h = hash_part(kListHashStart, "1");
    h = hash_part(h, build_string() ? build_string() : "");
    const std::string exe = platform::executable_path();
    if (!exe.empty() && exe.size() < 1024) {
        std::error_code ec;
        const uintmax_t size = std::filesystem::file_size(exe, ec);
        // A failed query counts as 0, which keeps the hash steady from run to run instead of
        // mixing in an error value.
        const uint64_t bytes = ec ? 0 : uint64_t(size);
        const auto time = std::filesystem::last_write_time(exe, ec);
        const long long stamp = ec ? 0 : (long long)time.time_since_epoch().count();
        h = hash_part(h, std::to_string(bytes) + "/" + std::to_string(stamp));
    }
    for (const auto& s : kHashedSettings) {
        // An unset setting is hashed as "-", so it differs from one that is set to an empty text.
        const std::string value = has_setting(s[0], s[1]) ? get_string(s[0], s[1], "") : "-";
        h = hash_part(h, std::string(s[0]) + "." + s[1] + "=" + value);
    }
    return h;
}

std::string build_identity() {
    gfx::Device* d = pipe_device();
    char tail[128];
    // The longest possible tail is 67 characters (21 of labels, then 10, 20 and 16 digits), well
    // within the 128 bytes.
    std::snprintf(tail, sizeof tail, " driver=%u shaders=%llu rt=%016llx",
                  d ? d->properties.driverVersion : 0u, (unsigned long long)shader_results_bytes(),
                  (unsigned long long)runtime_hash());
    std::string id = device_identity() + tail + " salt=" + get_string("nvn", "spirv_salt", "");
    // The file's identity field has 256 bytes. A text longer than the field could not come back
    // whole, and read_built_list would then find a mismatch on every run.
    if (id.size() > 255) id.resize(255);
    return id;
}

uint64_t pipeline_cache_file_size() {
    std::error_code ec;
    const uintmax_t size =
        std::filesystem::file_size(get_string("nvn", "pipeline_cache", "pipeline_cache.bin"), ec);
    // A missing or unreadable file counts as 0 bytes, which voids a list that was written for a
    // larger file.
    return ec ? 0 : uint64_t(size);
}

int build_thread_count(int requested, int hardware, uint64_t to_build) {
    // Automatic leaves two hardware threads free: 16 give 14, while fewer than 4 give 1. The count
    // is then held to the number of keys, so 8 requested threads for 3 keys become 3, and the
    // result is at least 1 even with no keys.
    int n = requested >= 1 ? requested : (hardware < 4 ? 1 : hardware - 2);
    if (uint64_t(n) > to_build) n = int(to_build);
    return n < 1 ? 1 : n;
}

// An absent, short or foreign file gives an empty list without a reason. void_reason is set only
// when a well-formed list no longer applies, so that the caller can log why everything is built
// again.
BuiltList read_built_list(const std::string& path, const std::string& identity) {
    BuiltList out;
    std::vector<uint8_t> bytes;
    if (!read_file_bytes(path, bytes) || bytes.size() < kBuiltDigestsAt) return out;
    if (std::memcmp(bytes.data(), kBuiltMagic, 8) != 0 || load_le32(bytes.data() + 8) != 1) return out;
    if (text_field(bytes.data() + 12, kBuiltIdentityBytes) != identity) {
        out.void_reason = "the GPU, the driver build, the shader cache, the runtime build or its pipeline "
                          "settings, or [nvn] spirv_salt changed";
        return out;
    }
    // Only shrinking voids the list: written at 5,000,000 bytes, it is dropped at 4,000,000 but
    // kept at 6,000,000, since later saves may add to the cache.
    if (pipeline_cache_file_size() < load_le64(bytes.data() + 12 + kBuiltIdentityBytes)) {
        out.void_reason = "the pipeline cache file was replaced (it is smaller than after the last build)";
        return out;
    }
    read_digests(bytes, kBuiltDigestsAt, out.digests);
    return out;
}

// Stores the cache file's size as it is now, so the cache must be saved before this call. The file
// is written whole, at 276 bytes plus 8 for each digest, in no particular order.
bool write_built_list(const std::string& path, const std::string& identity,
                      const std::unordered_set<uint64_t>& digests) {
    std::vector<uint8_t> out(kBuiltMagic, kBuiltMagic + 8);
    put_u32(out, 1);
    put_text_field(out, identity, kBuiltIdentityBytes);
    put_u64(out, pipeline_cache_file_size());
    for (uint64_t d : digests)
        put_u64(out, d);
    return replace_file_contents(path, out.data(), out.size());
}

// False means the build could not begin, with the reason in result.message. True also covers a run
// with nothing to do and one that was stopped; the flags in result tell them apart.
bool build_recorded_pipelines(const BuildRequest& request, PipelineBuildResult& result) {
    gfx::Device* d = pipe_device();
    result.gpu = d ? d->properties.deviceName : "";
    result.identity = build_identity();
    if (!shader_cache_open()) {
        result.message = "no shader cache is open ([nvn] shader_cache)";
        return false;
    }
    if (get_string("nvn", "pipeline_cache", "pipeline_cache.bin").empty()) {
        result.message = "[nvn] pipeline_cache is empty: there is no pipeline cache file to build into";
        return false;
    }
    const std::string keys_path = get_string("nvn", "pipeline_keys", "pipeline_keys.bin");
    std::vector<Rec> records;
    std::vector<uint32_t> sessions;
    if (!borrow_records(keys_path, records, sessions, result.message)) return false;
    result.keys = records.size();

    BuildRun run;
    run.list_path = keys_path + ".built";
    run.identity = result.identity;
    // A peek is enough to judge the list; the cache is loaded further down, once there is work for
    // it.
    const int peeked = peek_pipeline_cache_state();
    BuiltList list = read_built_list(run.list_path, result.identity);
    if (list.void_reason)
        log_message(LOG_INFO, "nvn.prewarm",
                    "pipeline build: %s since the last build: every key is built again",
                    list.void_reason->c_str());
    if (peeked != kCacheValid && !list.digests.empty()) {
        log_message(LOG_INFO, "nvn.prewarm",
                    "pipeline build: the pipeline cache file is %s: the list of %zu built keys starts over",
                    peeked == kCacheNone        ? "missing"
                    : peeked == kCacheOutOfDate ? "from another driver build"
                                                : "unreadable",
                    list.digests.size());
        list.digests.clear();
    }
    // Emptying the list makes choose take every record, and the list file then starts over with
    // what this run does.
    if (request.force) list.digests.clear();
    run.work = choose(records, sessions, list.digests);
    if (run.work.empty()) {
        result.nothing_to_do = true;
        log_message(
            LOG_INFO, "nvn.prewarm",
            "pipeline build: nothing to do, the %zu recorded keys are in the pipeline cache for %s (%s)",
            records.size(), result.gpu.c_str(), result.identity.c_str());
        // The total is 0 in this call, so a progress function must not divide by it.
        if (request.progress) request.progress(0, 0);
        return true;
    }
    load_pipeline_cache();
    const uint32_t state = pipeline_cache_state();
    // The load has the last word on the cache state. If it differs from the peek, the listed keys
    // are not in the loaded cache and the work is chosen again from all records.
    if (state != kCacheValid && !list.digests.empty()) {
        list.digests.clear();
        run.work = choose(records, sessions, list.digests);
    }
    // Moved only after the last call to choose, which still reads the digests. Each checkpoint
    // writes these old entries along with the new ones.
    run.listed = std::move(list.digests);
    result.to_build = run.work.size();
    const int threads = build_thread_count(request.threads, kernel::hardware_threads(), result.to_build);
    result.threads = threads;
    if (request.started) request.started(result, request, threads);
    log_message(LOG_INFO, "nvn.prewarm",
                "pipeline build: %zu of %zu recorded keys to build on %d threads (%s; %s, cache file %s)",
                run.work.size(), records.size(), threads,
                request.force ? "all of them: forced" : "those not built yet for this GPU and driver",
                result.gpu.c_str(), cache_state_name(int(state)));

    const auto t0 = Clock::now();
    // Set before the first thread starts. A quick thread would otherwise count down from 0, and
    // the loop below could take the build for finished.
    run.running.store(threads);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back(build_thread, std::ref(run));
    uint64_t last_done = 0;
    auto last_checkpoint = Clock::now();
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(run.mutex);
            run.finished.wait_for(lock, std::chrono::milliseconds(100),
                                  [&] { return run.running.load() == 0; });
        }
        if (run.running.load() == 0) break;
        const uint64_t done = run.built.load() + run.failed.load();
        if (done != last_done) {
            note_progress();
            last_done = done;
        }
        // A false return only sets stop. The loop, and with it the progress calls, goes on until
        // the builds in hand have ended.
        if (request.progress && !request.progress(done, result.to_build)) run.stop.store(true);
        // Limits what an aborted process loses to the work since the last checkpoint.
        if (Clock::now() - last_checkpoint >= std::chrono::seconds(60)) {
            build_checkpoint(run);
            last_checkpoint = Clock::now();
        }
    }
    for (std::thread& t : pool)
        t.join();
    result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    // Runs after the joins, so it catches what was built since the last checkpoint; run.times can
    // then be read without the lock as well.
    build_checkpoint(run);
    result.built = run.built.load();
    result.failed = run.failed.load();
    result.no_shader = run.no_shader.load();
    // Judged by the counts and not by the stop flag: 97 built and 3 failed of 100 is a finished
    // run even if a stop came at the very end.
    result.stopped = result.built + result.failed < result.to_build;
    result.median_ms = median_of(run.times);
    // The rewarm list is tied to device_identity alone, which does not have the salt that
    // build_identity appends, so keys built with a salt stay out of it.
    if (!run.listed_built.empty() && get_string("nvn", "spirv_salt", "").empty())
        list_for_rewarm(run, keys_path);
    log_message(LOG_INFO, "nvn.prewarm",
                "pipeline build: %s, %llu built (%llu failed, %llu with no usable shader in the cache) of "
                "%llu in %.1f s on %d threads, %.1f ms each (median: %s)",
                result.stopped ? "stopped" : "done", (unsigned long long)result.built,
                (unsigned long long)result.failed, (unsigned long long)result.no_shader,
                (unsigned long long)result.to_build, result.seconds, threads, result.median_ms,
                result.median_ms < 2.5 ? "the driver had them" : "compiled from scratch");
    return true;
}

} // namespace zelk::nvn
