#include "core/log.h"

#include <algorithm>

#include "core/config.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/thread_info.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace zelk {

namespace {

constexpr char kLevelLetters[] = "EWIDT";
constexpr unsigned kMaxLevel = 4;
constexpr size_t kFormatBuffer = 4096;
constexpr size_t kMessageCut = 2000;
constexpr int kSyncFlushEvery = 100;
constexpr size_t kUnflushedMax = 64 * 1024;
constexpr uint64_t kWriterBatchNs = 1000000; // lines reach the disk within about a millisecond

struct RepeatEntry {
    int64_t window_start = 0;
    uint32_t count = 0;
    uint32_t dropped = 0;
    const char* category = nullptr;
};

struct PointerHash {
    size_t operator()(const void* p) const noexcept {
        // Formats are literals: their addresses are aligned and close together, so mix the
        // bits before the table takes its modulo.
        uint64_t x = reinterpret_cast<uintptr_t>(p);
        x ^= x >> 33;
        x *= 0xff51afd7ed558ccdull;
        x ^= x >> 33;
        return static_cast<size_t>(x);
    }
};

// Everything behind the locks. Made on first use and never destroyed, so messages logged from
// other units' static initialisers or destructors, and the detached writer thread, always
// find it alive.
struct LogState {
    std::recursive_mutex log_mutex;
    std::recursive_mutex file_mutex;
    std::mutex queue_mutex;
    std::condition_variable writer_cv;

    uint8_t echo = 1;
    uint8_t echo_all = 0;
    int32_t async = -1;
    int32_t repeat_limit = -1;
    uint64_t frequency = 1;
    uint64_t origin = 0;
    std::FILE* file = nullptr;
    std::string path;
    std::array<uint64_t, 5> line_counts{};
    uint32_t flush_counter = 0;

    // Finished lines, each ending in a line feed, back to back: one buffer rather than one
    // text per line, so queueing a line is a copy into reused capacity, not an allocation
    // that the writer thread would later free across threads.
    std::string pending;
    // Written lines not yet handed to the system (the synchronous writer's buffer, written
    // on a flush or when it grows past kUnflushedMax); under the file mutex.
    std::string unflushed;
    bool write_failed_told = false; // under the file mutex
    bool writer_started = false;

    std::unordered_map<const void*, RepeatEntry, PointerHash> repeats;

    LogState() {
        repeats.max_load_factor(1.0f);
        repeats.rehash(8);
    }
};

// Read without locks on every message.
constinit std::atomic<int> g_level{2};
constinit std::atomic<bool> g_opened{false};
constinit std::atomic<LogTickFn> g_tick_fn{nullptr};
constinit std::atomic<uint64_t> g_tick_freq{0};

// Set while this thread builds the options of the automatic open: the configuration getters
// may log themselves, and those lines must not start a second open.
thread_local bool t_auto_opening = false;

void fork_prepare();
void fork_parent();
void fork_child();
void flush_at_exit() {
    flush_log_now();
}

LogState& state() {
    static LogState* s = [] {
        LogState* created = new LogState();
        platform::on_fork(fork_prepare, fork_parent, fork_child);
        // Lines still queued for the writer when the process ends normally reach the file.
        std::atexit(flush_at_exit);
        return created;
    }();
    return *s;
}

// Around fork() all three locks are held, so the child starts with a consistent state even
// when the writer thread or another thread was in the middle of a line.
void fork_prepare() {
    LogState& s = state();
    s.log_mutex.lock();
    s.file_mutex.lock();
    s.queue_mutex.lock();
}

void fork_parent() {
    LogState& s = state();
    s.queue_mutex.unlock();
    s.file_mutex.unlock();
    s.log_mutex.unlock();
}

// The child has only the forking thread, and its thread id changed, so the locks cannot be
// unlocked there: they are made anew. The parent's writer writes the queued lines; the child
// starts its own writer when it queues its first line.
void fork_child() {
    LogState& s = state();
    new (&s.log_mutex) std::recursive_mutex();
    new (&s.file_mutex) std::recursive_mutex();
    new (&s.queue_mutex) std::mutex();
    new (&s.writer_cv) std::condition_variable();
    s.pending.clear();   // the parent writes these
    s.unflushed.clear(); // and these
    s.writer_started = false;
}

uint64_t ticks() {
    LogTickFn fn = g_tick_fn.load(std::memory_order_acquire);
    return fn ? fn() : platform::perf_counter();
}

uint64_t tick_frequency() {
    LogTickFn fn = g_tick_fn.load(std::memory_order_acquire);
    return fn ? g_tick_freq.load(std::memory_order_relaxed) : platform::perf_frequency();
}

// Appends the bytes to the unflushed ones and, when asked (or when they pile up), hands them
// all to the system in one write: lines are never split between writes, so a forked child
// logging to the same file cannot cut into them. Nothing happens without a file.
// A write the system refuses (a full disk) is said once on standard error: the log cannot say it.
void append_or_tell(LogState& s, const char* data, size_t size) {
    if (platform::append_file_bytes(s.file, data, size) || !size || s.write_failed_told) return;
    s.write_failed_told = true;
    const std::string text = "qorn: the log file '" + s.path +
                             "' cannot be written (is the disk full?): later lines may be missing from it\n";
    platform::write_stderr(text.data(), text.size());
}

void write_log_bytes(LogState& s, const char* data, size_t size, bool flush) {
    if (!s.file) return;
    if (s.unflushed.empty() && flush) {
        append_or_tell(s, data, size);
        return;
    }
    s.unflushed.append(data, size);
    if (flush || s.unflushed.size() >= kUnflushedMax) {
        append_or_tell(s, s.unflushed.data(), s.unflushed.size());
        s.unflushed.clear();
    }
}

// Queued lines first, then the extra output, so lines reach the file in their order.
void flush_log(LogState& s, const std::string_view* extra, bool flush) {
    std::lock_guard<std::recursive_mutex> file_lock(s.file_mutex);
    std::string taken;
    {
        std::lock_guard<std::mutex> queue_lock(s.queue_mutex);
        taken.swap(s.pending);
    }
    if (!taken.empty()) write_log_bytes(s, taken.data(), taken.size(), flush && !extra);
    if (extra)
        write_log_bytes(s, extra->data(), extra->size(), flush);
    else if (flush)
        write_log_bytes(s, nullptr, 0, true);
}

[[noreturn]] void log_writer_thread() {
    platform::set_current_thread_name("log-writer");
    LogState& s = state();
    std::string spare;
    for (;;) {
        {
            std::unique_lock<std::mutex> queue_lock(s.queue_mutex);
            s.writer_cv.wait(queue_lock, [&] { return !s.pending.empty(); });
        }
        // Let a batch gather: one wake-up, one write and one flush per batch instead of per
        // line when lines trickle in faster than the writer would otherwise sleep and wake.
        platform::sleep_ns(kWriterBatchNs);
        std::lock_guard<std::recursive_mutex> file_lock(s.file_mutex);
        {
            std::lock_guard<std::mutex> queue_lock(s.queue_mutex);
            spare.swap(s.pending);
        }
        write_log_bytes(s, spare.data(), spare.size(), true);
        spare.clear();
    }
}

// Only a regular file is a previous log: a folder at the path opens for reading too, and
// must never be moved away.
void keep_previous_log(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(std::filesystem::status(path, ec))) return;
    std::string prev = path + ".prev";
    platform::remove_file(prev);
    platform::rename_file(path, prev);
}

// The text of ZELK_LOG_ASYNC is off only when it starts with 0, f or F.
bool env_async_on(const std::string& text) {
    return text.empty() || (text[0] != '0' && text[0] != 'f' && text[0] != 'F');
}

void auto_open() {
    if (t_auto_opening) return;
    t_auto_opening = true;
    LogOptions options = log_options(nullptr, 2, 1, 0, 1);
    open_log_file(options, true);
    t_auto_opening = false;
}

// Line breaks inside a message would split it into lines that do not start with a prefix.
void fold_line_breaks(char* text, size_t len) {
    for (size_t i = 0; i < len; ++i) {
        if (text[i] == '\r' || text[i] == '\n') text[i] = ' ';
    }
}

} // namespace

LogOptions log_options(const char* path, int level, int echo, int echo_all, int keep_previous) {
    LogOptions o;
    o.path = path ? path : "zelk.log";
    o.level = static_cast<uint32_t>(level);
    o.echo = static_cast<uint8_t>(echo);
    o.echo_all = static_cast<uint8_t>(echo_all);
    o.keep_previous = static_cast<uint8_t>(keep_previous);

    if (auto env = platform::get_env("ZELK_LOG"))
        o.path = *env;
    else if (has_setting("log", "path"))
        o.path = get_string("log", "path", "");

    if (auto env = platform::get_env("ZELK_LOG_ASYNC"))
        o.async = env_async_on(*env) ? 1 : 0;
    else
        o.async = get_bool("log", "async", true) ? 1 : 0;

    if (auto env = platform::get_env("ZELK_LOG_REPEAT_LIMIT"))
        o.repeat_limit = static_cast<int32_t>(std::atoi(env->c_str()));
    else
        o.repeat_limit = static_cast<int32_t>(get_int("log", "repeat_limit", 30));

    if (auto env = platform::get_env("ZELK_LOG_LEVEL"))
        o.level = static_cast<uint32_t>(parse_log_level(env->c_str(), level));
    else if (has_setting("log", "level"))
        o.level = static_cast<uint32_t>(parse_log_level(get_string("log", "level", "").c_str(), level));
    return o;
}

void open_log_file(const LogOptions& options, bool only_if_unopened) {
    LogState& s = state();
    std::lock_guard<std::recursive_mutex> log_lock(s.log_mutex);
    if (only_if_unopened && g_opened.load(std::memory_order_acquire)) return;
    flush_log(s, nullptr, true);

    std::lock_guard<std::recursive_mutex> file_lock(s.file_mutex);
    s.repeats.clear();
    if (s.file) {
        write_log_bytes(s, nullptr, 0, true);
        std::fclose(s.file);
        s.file = nullptr;
    }
    s.path.clear();

    g_level.store(static_cast<int>(options.level), std::memory_order_relaxed);
    s.echo = options.echo;
    s.async = options.async;
    s.repeat_limit = options.repeat_limit;
    s.echo_all = options.echo_all;
    s.line_counts.fill(0);
    s.flush_counter = 0;

    uint64_t freq = tick_frequency();
    s.frequency = freq < 2 ? 1 : freq;
    s.origin = ticks();

    if (!options.path.empty()) {
        const std::string path = platform::native_path(options.path);
        std::error_code ec;
        const bool folder = std::filesystem::is_directory(std::filesystem::status(path, ec));
        if (options.keep_previous == 1 && !folder) keep_previous_log(path);
        s.file = folder ? nullptr : platform::create_append_text_file(path);
        if (s.file) {
            s.path = path;
        } else if (folder) {
            const std::string msg = "zelk: the log path '" + options.path +
                                    "' is a folder: no log file is written (--log, ZELK_LOG or [log] path "
                                    "should name a file)\n";
            platform::write_stderr(msg.data(), msg.size());
        } else {
            const std::string msg = "zelk: cannot open log file '" + options.path + "'\n";
            platform::write_stderr(msg.data(), msg.size());
        }
    }
    g_opened.store(true, std::memory_order_release);
}

void open_log(const char* path, int level, int echo, int echo_all, int keep_previous) {
    open_log_file(log_options(path, level, echo, echo_all, keep_previous), false);
}

void set_log_level(int level) {
    g_level.store(std::clamp(level, 0, int(kMaxLevel)), std::memory_order_relaxed);
}
int log_level() {
    return g_level.load(std::memory_order_relaxed);
}

bool log_enabled(int level) {
    // Unsigned: a negative level is a huge number and never passes.
    unsigned l = static_cast<unsigned>(level);
    return l <= kMaxLevel && l <= static_cast<unsigned>(g_level.load(std::memory_order_relaxed));
}

int parse_log_level(const char* text, int current) {
    if (!text) return current;
    const char* b = text;
    const char* e = text + std::strlen(text);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (b < e && blank(*b))
        ++b;
    while (e > b && blank(e[-1]))
        --e;
    std::string t(b, e);
    for (char& c : t)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    static constexpr const char* kNames[] = {"error", "warn", "info", "debug", "trace"};
    for (int i = 0; i <= static_cast<int>(kMaxLevel); ++i) {
        if (t == kNames[i]) return i;
    }
    if (t.size() == 1 && t[0] >= '0' && t[0] <= '4') return t[0] - '0';
    return current;
}

void log_message(int level, const char* category, const char* format, ...) {
    // The filtered-out case returns before touching the argument list.
    if (g_opened.load(std::memory_order_acquire) && !log_enabled(level)) return;
    va_list args;
    va_start(args, format);
    log_message_v(level, category, format, args);
    va_end(args);
}

namespace {

// The message rules for one line of text: at most 2000 bytes, never cut inside a UTF-8 sequence.
size_t cut_message(char* text, size_t len) {
    if (len <= kMessageCut) return len;
    size_t pos = kMessageCut;
    while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80)
        --pos;
    std::memcpy(text + pos, "...", 4);
    return pos + 3;
}

// Limits, prefixes and writes one record: `lines` back to back, each ending in '\0', `count` of
// them. The repeat limiter counts the record once under `key` (null: not limited); every line of
// it gets the prefix and the category, so a record of several lines reads as consecutive lines.
void write_record(unsigned lvl, const char* category, const char* key, const char* lines, size_t count) {
    LogState& s = state();
    std::unique_lock<std::recursive_mutex> log_lock(s.log_mutex);
    const bool async = s.async > 0;
    bool flush = async;

    char summary[200];
    bool have_summary = false;
    const uint64_t now = ticks();
    if (key && lvl >= 2 && s.repeat_limit >= 1 && !(category && std::strcmp(category, "config") == 0)) {
        RepeatEntry& e = s.repeats[key];
        const uint64_t window = 10 * s.frequency;
        if (e.count == 0 || now - static_cast<uint64_t>(e.window_start) >= window) {
            if (e.dropped != 0) {
                std::snprintf(summary, sizeof summary,
                              "log: %u more lines from %s's \"%.60s\" in 10 s were left out ([log] "
                              "repeat_limit = %d)",
                              e.dropped, e.category ? e.category : "?", key, s.repeat_limit);
                have_summary = true;
            }
            e.window_start = static_cast<int64_t>(now);
            e.count = 0;
            e.dropped = 0;
            e.category = category;
        }
        ++e.count;
        if (e.count > static_cast<uint32_t>(s.repeat_limit)) {
            ++e.dropped;
            return;
        }
    }

    const char* name = platform::current_thread_name();
    char prefix[256];
    int pn = std::snprintf(prefix, sizeof prefix, "[%10.6f %c t%lu %s] ",
                           static_cast<double>(now - s.origin) / static_cast<double>(s.frequency),
                           kLevelLetters[lvl], static_cast<unsigned long>(platform::current_thread_id()),
                           name[0] ? name : "-");
    size_t prefix_len = pn < 0 ? 0 : (static_cast<size_t>(pn) < sizeof prefix ? pn : sizeof prefix - 1);

    // A record of one line is built on the stack (allocating nothing), one of several lines in
    // a local string. Not a thread_local string: the main thread's thread_locals are destroyed
    // before static destructors and exit steps, which still log.
    char stack_line[sizeof summary + 2 * sizeof prefix + kMessageCut + 160];
    std::string heap_line;
    const bool on_stack = count <= 1;
    size_t line_len = 0;
    auto put = [&](const char* p, size_t n) {
        if (!on_stack) {
            heap_line.append(p, n);
            return;
        }
        n = std::min(n, sizeof stack_line - 1 - line_len); // one byte kept for the line's end
        std::memcpy(stack_line + line_len, p, n);
        line_len += n;
    };
    if (have_summary) {
        put(prefix, prefix_len);
        put(summary, std::strlen(summary));
        put("\n", 1);
    }
    const char* line = lines;
    for (size_t i = 0; i < count; ++i) {
        const size_t len = std::strlen(line);
        put(prefix, prefix_len);
        if (category) put(category, std::strlen(category));
        put(": ", 2);
        put(line, len);
        if (on_stack)
            stack_line[line_len++] = '\n';
        else
            heap_line.push_back('\n');
        line += len + 1;
    }
    const std::string_view out =
        on_stack ? std::string_view(stack_line, line_len) : std::string_view(heap_line);

    s.line_counts[lvl] += count;

    const bool echo = s.echo == 1 && (lvl < 2 || s.echo_all == 1);

    if (s.file) {
        if (lvl != 0 && async) {
            std::lock_guard<std::mutex> queue_lock(s.queue_mutex);
            // The writer only ever sleeps on an empty queue, so only the first line after a
            // swap needs to wake it; later ones would cost a system call each for nothing.
            const bool was_empty = s.pending.empty();
            s.pending.append(out.data(), out.size());
            if (!s.writer_started) {
                s.writer_started = true;
                try {
                    std::thread(log_writer_thread).detach();
                } catch (...) {
                    // No thread: the lines wait for the next error line or flush_log_now.
                    s.writer_started = false;
                }
            }
            if (was_empty) s.writer_cv.notify_one();
        } else {
            if (lvl < 2) {
                flush = true;
                s.flush_counter = 0;
            } else if (++s.flush_counter >= kSyncFlushEvery) {
                flush = true;
                s.flush_counter = 0;
            }
            flush_log(s, &out, flush);
        }
    }
    if (echo) platform::write_stderr(out.data(), out.size());
}

} // namespace

void log_message_v(int level, const char* category, const char* format, va_list args) {
    if (!g_opened.load(std::memory_order_acquire)) auto_open();
    if (!log_enabled(level)) return;

    char text[kFormatBuffer];
    size_t len = 0;
    if (format) {
        int n = std::vsnprintf(text, sizeof text, format, args);
        len = n < 0 ? 0 : (static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
    }
    text[len] = '\0';
    fold_line_breaks(text, len);
    cut_message(text, len);
    write_record(static_cast<unsigned>(level), category, format, text, 1);
}

void log_text(int level, const char* category, const char* kind, const char* text) {
    if (!g_opened.load(std::memory_order_acquire)) auto_open();
    if (!log_enabled(level)) return;
    char line[kFormatBuffer];
    size_t len = text ? std::min(std::strlen(text), sizeof line - 1) : 0;
    if (len) std::memcpy(line, text, len);
    line[len] = '\0';
    fold_line_breaks(line, len);
    cut_message(line, len);
    write_record(static_cast<unsigned>(level), category, kind ? kind : "", line, 1);
}

void log_lines(int level, const char* category, const char* kind, const char* first,
               const std::string& rest) {
    if (!g_opened.load(std::memory_order_acquire)) auto_open();
    if (!log_enabled(level)) return;
    // Each line through the message rules on its own, then the record as one unit. (A local
    // text, not a thread-local one: the runtime's static TLS block has no room to spare when it
    // is loaded late with dlopen, and records of several lines are rare.)
    std::string lines;
    size_t count = 0;
    char line[kFormatBuffer];
    auto add = [&](const char* b, size_t len) {
        len = std::min(len, sizeof line - 1);
        std::memcpy(line, b, len);
        line[len] = '\0';
        fold_line_breaks(line, len);
        len = cut_message(line, len);
        lines.append(line, len);
        lines.push_back('\0');
        ++count;
    };
    add(first ? first : "", first ? std::strlen(first) : 0);
    for (size_t at = 0; at < rest.size();) {
        size_t end = rest.find('\n', at);
        if (end == std::string::npos) end = rest.size();
        add(rest.data() + at, end - at);
        at = end + 1;
    }
    write_record(static_cast<unsigned>(level), category, kind ? kind : "", lines.data(), count);
}

double log_seconds() {
    if (!g_opened.load(std::memory_order_acquire)) return 0.0;
    LogState& s = state();
    return static_cast<double>(ticks() - s.origin) / static_cast<double>(s.frequency);
}

void flush_log_now() {
    LogState& s = state();
    std::lock_guard<std::recursive_mutex> log_lock(s.log_mutex);
    flush_log(s, nullptr, true);
}

std::array<uint64_t, 5> log_line_counts() {
    LogState& s = state();
    std::lock_guard<std::recursive_mutex> log_lock(s.log_mutex);
    return s.line_counts;
}

std::string log_file_path() {
    LogState& s = state();
    std::lock_guard<std::recursive_mutex> log_lock(s.log_mutex);
    return s.path;
}

void set_log_tick_source(LogTickFn fn, uint64_t ticks_per_second) {
    g_tick_freq.store(ticks_per_second, std::memory_order_relaxed);
    g_tick_fn.store(fn, std::memory_order_release);
}

} // namespace zelk
