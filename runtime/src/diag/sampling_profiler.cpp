// The sampling profiler's thread, its stack table and the folded-stack writer.
#include "diag/sampling_profiler.h"

#include "core/config.h"
#include "core/log.h"
#include "diag/frame_time.h"
#include "diag/host_symbols.h"
#include "diag/processor_load.h"
#include "diag/report_threads.h"
#include "platform/crash_signals.h"
#include "platform/thread_info.h"
#include "platform/thread_sampler.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zelk {

namespace {

// Must stay at or below 255, because the frame count of a key is stored in a uint8_t.
constexpr size_t kMaxFrames = 32;
constexpr uint32_t kStopTimeoutMs = 50;

// Identifies one distinct stack: the same thread name, label, wait state and frames add up in one
// table entry.
struct SampleKey {
    uint32_t thread = 0, label = 0;
    uint8_t waiting = 0;
    uint8_t frame_count = 0;
    uint64_t frames[kMaxFrames] = {}; // innermost first
    // Compares only the first frame_count frames; the rest of the array carries no meaning.
    bool operator==(const SampleKey& o) const {
        return thread == o.thread && label == o.label && waiting == o.waiting &&
               frame_count == o.frame_count && std::equal(frames, frames + frame_count, o.frames);
    }
};
struct SampleKeyHash {
    // Mixes in the same fields that equality compares, and only the used frames, so equal keys
    // hash equally. A field added to one must be added to the other.
    size_t operator()(const SampleKey& k) const {
        uint64_t h = (uint64_t(k.thread) << 40) ^ (uint64_t(k.label) << 8) ^ k.waiting ^
                     (uint64_t(k.frame_count) << 32);
        for (size_t i = 0; i < k.frame_count; ++i)
            h = (h ^ k.frames[i]) * 0x100000001b3ull;
        return static_cast<size_t>(h);
    }
};

// state_mutex covers start and stop. While the sampler runs, the table, thread names, file and
// name cache belong to its thread and are used without that mutex; others may touch them only
// after the join. label_mutex covers the labels, which other threads add to.
struct ProfilerState {
    std::mutex state_mutex;
    std::thread thread;
    std::atomic<bool> stop{false};
    std::mutex label_mutex;
    // Index 0 is the empty label, used for unlabelled samples.
    std::vector<std::string> labels{std::string()};
    std::atomic<uint32_t> label{0};
    // Keys hold indices into this list, so entries are only appended and never moved or removed.
    std::vector<std::string> thread_names;
    std::unordered_map<SampleKey, uint32_t, SampleKeyHash> table;
    std::string path;
    std::vector<std::string> thread_filter, offsets;
    double rate = 0.0, hitch_ms = 0.0;
    std::atomic<uint64_t> samples{0}, waiting{0};
    std::FILE* file = nullptr;
    int exact = -1; // read at the first write
    // Finished names by address, kept between writes so that each address is looked up once.
    std::unordered_map<uint64_t, std::string> names;
};
ProfilerState& profiler_state() {
    static ProfilerState* state = new ProfilerState();
    return *state;
}

// Empty parts are dropped but spaces are kept: "a,,b" gives "a" and "b", "a, b" gives "a" and "
// b", and an empty text gives an empty list.
std::vector<std::string> split_commas(const std::string& text) {
    std::vector<std::string> out;
    size_t from = 0;
    while (from <= text.size()) {
        size_t end = text.find(',', from);
        if (end == std::string::npos) end = text.size();
        if (end > from) out.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return out;
}

bool ends_with_exe(const char* module) {
    const size_t n = std::strlen(module);
    // At least one character must precede the extension, so a bare ".exe" does not count.
    if (n < 5) return false;
    const char* tail = module + n - 4;
    // Setting bit 0x20 turns an ASCII capital into its small letter, so ".EXE" matches as well.
    return tail[0] == '.' && (tail[1] | 0x20) == 'e' && (tail[2] | 0x20) == 'x' && (tail[3] | 0x20) == 'e';
}

// Tries the host symbol first, then the guest function, then module and offset, and falls back to
// "unknown". The result is cleaned and cached.
std::string frame_name(ProfilerState& s, uint64_t address) {
    auto it = s.names.find(address);
    if (it != s.names.end()) return it->second;
    const HostModuleHit hit = lookup_host_module(address);
    std::string name;
    char piece[64];
    if (hit.symbol) {
        name = hit.symbol;
        // An entry matches the whole symbol or the function name right before its parenthesis:
        // "step" matches "Game::step(int)" but not "Game::stepper(int)". Matching symbols get the
        // displacement added, so samples in one function are told apart.
        for (const std::string& entry : s.offsets)
            if (name == entry || name.find("::" + entry + "(") != std::string::npos ||
                name.find(" " + entry + "(") != std::string::npos) {
                std::snprintf(piece, sizeof piece, "+0x%llx",
                              static_cast<unsigned long long>(hit.displacement));
                name += piece;
                break;
            }
    } else if (uint64_t guest = guest_function_of_host(address); guest || ends_with_exe(hit.module)) {
        // Recompiled code without a symbol of its own is named after its guest function.
        if (guest) {
            std::snprintf(piece, sizeof piece, "f_%llx", static_cast<unsigned long long>(guest));
            name = piece;
        }
    }
    if (name.empty()) {
        if (!hit.module[0] || std::strcmp(hit.module, "?") == 0) {
            name = "unknown";
        } else {
            // Without exact mode the offset is rounded down to 4096 bytes: 0x12345 becomes
            // 0x12000, so nearby samples without a symbol share one name.
            const uint64_t offset = s.exact ? hit.offset : hit.offset & ~uint64_t(4095);
            std::snprintf(piece, sizeof piece, "!+0x%llx", static_cast<unsigned long long>(offset));
            name = std::string(hit.module) + piece;
        }
    }
    name = folded_frame_name(std::move(name));
    s.names.emplace(address, name);
    return name;
}

// Runs either on the sampler thread or, once that thread is joined, under state_mutex. No other
// caller may use it, since the table has no lock of its own.
void write_profile_locked(ProfilerState& s) {
    if (s.table.empty()) return;
    // Exact offsets default to on when only slow frames are sampled and to off otherwise.
    if (s.exact < 0) s.exact = get_bool("prof", "sample_exact", s.hitch_ms > 0.0) ? 1 : 0;
    if (!s.file) {
        // The first write of a session replaces an old file; later writes go on through the same
        // open handle.
        s.file = std::fopen(s.path.c_str(), "wb");
        if (!s.file) {
            log_message(LOG_WARN, "prof", "cannot write %s", s.path.c_str());
            // Dropping the counts keeps the table from growing while the file cannot be opened.
            // The next write tries again.
            s.table.clear();
            return;
        }
        std::fprintf(s.file, "# sampling profiler, %.0f Hz\n", s.rate);
    }
    std::vector<std::string> labels;
    {
        std::lock_guard<std::mutex> lock(s.label_mutex);
        // Copied so that set_profile_label is not held up while names are looked up and written.
        labels = s.labels;
    }
    for (const auto& [key, count] : s.table) {
        // Labels and thread names are outside text too: cleaned like frame names so that
        // one stack stays one line of fields.
        std::string line = folded_frame_name(key.label < labels.size() ? labels[key.label] : std::string()) +
                           ";" + folded_frame_name(s.thread_names[key.thread]);
        // Frames are stored innermost first, so counting down writes the root first. With 3 frames
        // the order is 2, 1, 0, and the test before the decrement avoids unsigned wrap.
        for (size_t i = key.frame_count; i-- > 0;)
            line += ";" + frame_name(s, key.frames[i]);
        if (key.waiting) line += ";[wait]";
        std::fprintf(s.file, "%s %u\n", line.c_str(), count);
    }
    // Counts start afresh after each write, so one stack can appear on several lines of the file
    // and a reader has to add them up.
    s.table.clear();
    // These totals run on from the process start; they are not the sum of the lines just written.
    std::fprintf(s.file, "# samples %llu, waiting %llu\n", static_cast<unsigned long long>(s.samples.load()),
                 static_cast<unsigned long long>(s.waiting.load()));
    std::fflush(s.file);
}

// Linux backs the instruction pointer of a thread interrupted in a restartable system call
// up onto the syscall instruction, so the two bytes are at it or just before it.
bool stopped_in_system_call(uint64_t rip) {
    uint8_t bytes[4] = {};
    // Reads from two bytes before the pointer: for 0x1002 that is 0x1000 to 0x1003, so bytes 0 and
    // 1 lie before it and 2 and 3 at it. Memory that cannot be read counts as not waiting.
    if (rip < 2 || !platform::crash_read_memory(rip - 2, bytes, sizeof bytes)) return false;
    return (bytes[0] == 0x0F && bytes[1] == 0x05) || (bytes[2] == 0x0F && bytes[3] == 0x05);
}

// Without a hitch limit this is the label set from outside. With one, it sets skip until the last
// present is at least hitch_ms old, and also before the first present.
uint32_t current_label(ProfilerState& s, bool& skip) {
    skip = false;
    if (s.hitch_ms <= 0.0) return s.label.load(std::memory_order_acquire);
    uint64_t presents = 0;
    double age = 0.0;
    if (!last_present_age(presents, age) || age < s.hitch_ms) {
        skip = true;
        return 0;
    }
    // After 120 presents the label is f121.
    const std::string name = "f" + std::to_string(presents + 1); // the frame being made
    std::lock_guard<std::mutex> lock(s.label_mutex);
    // Comparing with the newest label is enough while the same frame stays late, so its repeated
    // samples share one entry.
    if (s.labels.back() != name) s.labels.push_back(name);
    return static_cast<uint32_t>(s.labels.size() - 1);
}

void sample_once(ProfilerState& s, uint32_t label) {
    diag::ThreadSnapshot snapshot = diag::snapshot_threads();
    const uint64_t self = platform::current_thread_id();
    for (const diag::ThreadSnapshotEntry& t : snapshot) {
        // The sampler cannot stop itself and still do the sampling.
        if (t.thread_id == self) continue;
        // An empty filter admits every thread; otherwise the name must match an entry exactly.
        if (!s.thread_filter.empty() &&
            std::find(s.thread_filter.begin(), s.thread_filter.end(), t.name) == s.thread_filter.end())
            continue;
        platform::ThreadStopSample stop;
        // A thread that has ended, does not stop within the timeout or yields no frames is passed
        // over without being counted.
        if (platform::sample_stopped_thread(t.thread_id, kMaxFrames, nullptr, nullptr, 0, kStopTimeoutMs,
                                            &stop) != platform::ThreadStopResult::sampled ||
            stop.frame_count == 0)
            continue;
        SampleKey key;
        key.frame_count = static_cast<uint8_t>(std::min(stop.frame_count, kMaxFrames));
        std::copy(stop.frames, stop.frames + key.frame_count, key.frames);
        key.waiting = stopped_in_system_call(stop.rip) ? 1 : 0;
        // Threads are told apart by name, not by id, so threads with the same name fold into one.
        auto name = std::find(s.thread_names.begin(), s.thread_names.end(), t.name);
        if (name == s.thread_names.end()) name = s.thread_names.insert(s.thread_names.end(), t.name);
        key.thread = static_cast<uint32_t>(name - s.thread_names.begin());
        key.label = label;
        ++s.table[key];
        s.samples.fetch_add(1, std::memory_order_relaxed);
        s.waiting.fetch_add(key.waiting, std::memory_order_relaxed);
    }
    diag::close_thread_snapshot(snapshot);
}

// Owns the table until it is joined, and writes it out itself about every 3 seconds.
void sampler_thread(ProfilerState& s) {
    platform::set_current_thread_name("profiler");
    using clock = std::chrono::steady_clock;
    // At 500 Hz this is 2,000,000 ns. The rate is above zero here, because start_profiler returns
    // before creating the thread otherwise.
    const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / s.rate));
    auto tick = clock::now() + period;
    auto last_write = clock::now();
    while (!s.stop.load(std::memory_order_acquire)) {
        std::this_thread::sleep_until(tick);
        tick += period;
        const auto now = clock::now();
        // With a 2 ms period, a pass due at 10 that ends at 17 is followed by one sample at 17 and
        // the next at 19, not by a burst for 12, 14 and 16.
        if (tick < now) tick = now + period; // missed ticks are dropped
        // Checked again because the stop may have come during the sleep.
        if (s.stop.load(std::memory_order_acquire)) break;
        bool skip = false;
        const uint32_t label = current_label(s, skip);
        if (!skip) sample_once(s, label);
        // Runs for skipped ticks too, so the stacks of a slow frame reach the file after frames
        // are fast again.
        if (now - last_write > std::chrono::seconds(3)) {
            write_profile_locked(s);
            last_write = now;
        }
    }
}

} // namespace

// Fills in all settings before creating the thread, which then reads them without a lock. Does
// nothing if the sampler already runs.
void start_profiler() {
    ProfilerState& s = profiler_state();
    std::lock_guard<std::mutex> lock(s.state_mutex);
    if (s.thread.joinable()) return;
    const double hitch = get_double("prof", "hitch_ms", 0.0);
    s.hitch_ms = hitch > 0.0 ? hitch : 0.0;
    // A hitch limit alone turns sampling on at 500 Hz; without one the default of 0 leaves it off.
    // Higher settings are capped at 2000.
    s.rate = std::min(2000.0, get_double("prof", "sample_hz", s.hitch_ms > 0.0 ? 500.0 : 0.0));
    if (!(s.rate > 0.0)) return;
    s.path = get_string("prof", "sample_out", "prof_samples.folded");
    s.offsets = split_commas(get_string("prof", "sample_offsets", ""));
    s.thread_filter = split_commas(get_string("prof", "sample_threads", ""));
    // Makes the next write read sample_exact again, as its default depends on hitch_ms.
    s.exact = -1;
    platform::crash_probe_open();
    // A flag left set by an earlier stop would end the new thread at once.
    s.stop.store(false);
    s.thread = std::thread(sampler_thread, std::ref(s));
    if (s.hitch_ms > 0.0)
        log_message(LOG_INFO, "prof",
                    "sampling profiler: %.0f Hz while a frame is over %.0f ms old (slow frames only, "
                    "labelled f<frame>), "
                    "output %s",
                    s.rate, s.hitch_ms, s.path.c_str());
    else
        log_message(LOG_INFO, "prof", "sampling profiler: %.0f Hz, output %s", s.rate, s.path.c_str());
}

void stop_profiler() {
    ProfilerState& s = profiler_state();
    std::lock_guard<std::mutex> lock(s.state_mutex);
    if (!s.thread.joinable()) return;
    s.stop.store(true, std::memory_order_release);
    // The sleep is not interrupted, so this waits for the current tick or pass. Only after the
    // join may this thread write the table and close the file.
    s.thread.join();
    write_profile_locked(s);
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
    log_message(LOG_INFO, "prof", "sampling profiler: samples written to %s", s.path.c_str());
}

uint64_t profiler_samples() {
    return profiler_state().samples.load(std::memory_order_relaxed);
}

bool profiler_running() {
    ProfilerState& s = profiler_state();
    std::lock_guard<std::mutex> lock(s.state_mutex);
    return s.thread.joinable();
}

void write_profile() {
    ProfilerState& s = profiler_state();
    std::lock_guard<std::mutex> lock(s.state_mutex);
    if (!s.thread.joinable()) write_profile_locked(s); // while running, the sampler owns the table
}

void set_profile_label(const char* name) {
    ProfilerState& s = profiler_state();
    std::lock_guard<std::mutex> lock(s.label_mutex);
    uint32_t index = 0;
    if (name && *name) {
        // The search starts after entry 0, which is reserved for unlabelled samples. A known name
        // gets its old index back.
        auto it = std::find(s.labels.begin() + 1, s.labels.end(), name);
        if (it == s.labels.end()) it = s.labels.insert(s.labels.end(), name);
        index = static_cast<uint32_t>(it - s.labels.begin());
    }
    // Stored after the insertion, so the sampler does not see an index whose label is not there
    // yet.
    s.label.store(index, std::memory_order_release);
}

bool last_present_age(uint64_t& presents, double& age_ms) {
    presents = diag::present_count();
    if (presents == 0) return false;
    // Presents are numbered from 0, so after 3 presents the latest stamp is number 2.
    const uint64_t stamp = diag::present_stamp(presents - 1);
    const uint64_t now = diag::frame_clock_now();
    // A stamp that is not in the past gives 0, where the unsigned subtraction would wrap to a huge
    // age.
    age_ms = now > stamp ? static_cast<double>(now - stamp) * 1000.0 /
                               static_cast<double>(diag::frame_clock_frequency())
                         : 0.0;
    return true;
}

std::string folded_frame_name(std::string name) {
    // These characters separate fields and lines: "run a;b" becomes "run_a_b".
    for (char& c : name)
        if (c == ' ' || c == ';' || c == '\n') c = '_';
    return name;
}

} // namespace zelk
