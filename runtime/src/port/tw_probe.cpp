/*
 * Finds which guest memory words move while the game prints text, and which code writes them.
 * Entry hooks log callers and changed words. A background thread samples heap objects, or picks an
 * address and hands it to the write watch, which makes pages read-only and records the faulting
 * writes. The configuration chooses the hooks and the thread, and the two choices are independent.
 * There is one write watch for the whole process, used in the order begin, protect, end. Shut-down
 * stops and joins the threads first, then removes the hooks and closes a watch that is still open.
 */
#include "port/tw_probe.h"

#include "core/config.h"
#include "core/log.h"
#include "diag/host_symbols.h"
#include "guest/address_space.h"
#include "guest/guest_interface.h"
#include "guest/heap.h"
#include "guest/hook_registry.h"
#include "platform/clock.h"
#include "platform/faults.h"
#include "platform/thread_info.h"
#include "platform/vmem.h"
#include "port/menu_patch.h"
#include "port/stop_wait.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace zelk::port {
namespace {

constexpr const char* kCat = "qorn.twprobe";
// Hits past the 256th are counted but not stored. At most four addresses are watched at once.
constexpr int kHitCapacity = 256, kSlots = 4;

// --- Threads: each waits on the stop flag so the shut-down ends it at once --------------------

struct Threads {
    StopWait sleeper;
    std::mutex mutex; // the thread list
    std::vector<std::thread> running;
};
Threads& threads() {
    // Allocated and not freed, so static destruction at exit can't pull the list and its lock from
    // under a running thread.
    static Threads* t = new Threads();
    return *t;
}
// False tells the calling thread to end; callers return or leave their loop on it.
bool nap_ms(double ms) {
    return threads().sleeper.nap(ms);
}
bool stopping() {
    return threads().sleeper.stopped();
}
// The thread keeps the `name` pointer itself, so it must outlive the thread; the callers here pass
// literals. The lock covers the append because stop_tw_probe swaps the same list out.
template <typename F> void start(const char* name, F body) {
    Threads& t = threads();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.running.emplace_back([name, body] {
        platform::set_current_thread_name(name);
        body();
    });
}

// --- Guest reads ----------------------------------------------------------------------------

bool heap_address(uint64_t a, uint64_t align) {
    return a >= mem::kHeapRegionBase && a < mem::kHeapRegionBase + mem::heap_size() && a % align == 0;
}
uint64_t word_or0(uint64_t a) {
    return read_u64_or0(a);
}
// A failed read looks the same as a stored zero, so a sampled word that becomes unreadable shows
// up as a change to 0.
uint32_t u32_or0(uint64_t a) {
    uint32_t v = 0;
    return read_u32(a, &v) ? v : 0;
}

std::atomic<TextDrawReader> g_text_draw{nullptr};
// With no reader set this gives an empty TextDraw, and the users below skip a zero buffer or
// object.
TextDraw last_text_draw() {
    const TextDrawReader r = g_text_draw.load();
    return r ? r() : TextDraw{};
}

// `probe_s` is the delay before the work begins and `probe_ms` the sampling time. `vtables` holds
// offsets from `base`, not addresses. `watch` 1 watches text box counts, 2 watches the byte offset
// `field` in the last drawn box, and other values sample the heap.
struct ProbeOptions {
    uint64_t base = 0;
    double probe_s = 0, probe_ms = 4000;
    std::vector<uint64_t> vtables;
    int watch = 0;
    uint64_t field = 274;
};

// --- Caller table and the hooks ---------------------------------------------------------------

std::mutex g_table_mutex;
std::vector<CallerEntry> g_table;
// Budgets that keep the hooks from flooding the log. The update and print16 hooks share the second
// one.
std::atomic<int> g_writer_lines{0}, g_tw_lines{0};

// The words as they stood at the previous logged update: 352 bytes of the object and 64 bytes of
// each of two blocks reached from it. The addresses are kept too, since values from different
// objects must not be compared.
struct UpdateSnapshot {
    uint64_t object = 0, a = 0, b = 0;
    uint32_t words[88] = {}, a_words[16] = {}, b_words[16] = {};
};
UpdateSnapshot& update_snapshot() {
    return thread_block<UpdateSnapshot>();
}
// Objects of the latest update call and of the latest logged one. tw_print16_hook logs only while
// the two match.
std::atomic<uint64_t> g_last_update{0}, g_last_logged{0};

// Appends each word that differs from the snapshot, then refreshes the snapshot; with `compare`
// false it only refreshes. For example, word 2 becoming 0x1f with letter 'a' adds " a+8=1f". Once
// the line reaches `limit` the remaining words keep their old snapshot, so their changes can still
// appear in a later line.
void diff_words(uint64_t address, uint32_t* snapshot, int count, bool compare, char letter, std::string& line,
                size_t limit) {
    for (int i = 0; i < count && line.size() < limit; ++i) {
        const uint32_t w = u32_or0(address + 4 * uint64_t(i));
        if (compare && w != snapshot[i]) {
            char piece[40];
            if (letter)
                std::snprintf(piece, sizeof piece, " %c+%x=%x", letter, i * 4, w);
            else
                std::snprintf(piece, sizeof piece, " +%x=%x", i * 4, w);
            line += piece;
        }
        snapshot[i] = w;
    }
}

// --- Write watch ------------------------------------------------------------------------------

struct WriteWatch {
    std::atomic<uint64_t> address[kSlots] = {}, page[kSlots] = {};
    std::atomic<bool> armed{false};
    std::atomic<uint32_t> hits{0};
    WatchHit stored[kHitCapacity];
    int handler = 0;
};
WriteWatch& watch() {
    static WriteWatch* w = new WriteWatch();
    return *w;
}
// The page this thread has opened for one write. It is per thread because the single-step trap
// arrives on the thread that faulted.
thread_local uint64_t t_waiting_page = 0;

// Works in two steps. A write to a protected page faults: the hit is noted, the page is opened and
// the thread is set to single-step. The write then runs again and succeeds, and the trap after it
// closes the page for the next write.
platform::FaultAction tw_write_watch_handler(platform::FaultInfo& info, void*) {
    using platform::FaultAction;
    WriteWatch& w = watch();
    if (info.kind == platform::FaultKind::single_step) {
        // A step this handler did not ask for belongs to someone else, so it is passed on.
        if (!t_waiting_page) return FaultAction::continue_search;
        // After the watch has ended the page must stay writable, because nothing would handle its
        // next fault.
        if (w.armed.load())
            platform::vmem_protect(t_waiting_page, platform::kPageSize, platform::PageProt::read);
        t_waiting_page = 0;
        platform::set_single_step(info, false);
        return FaultAction::resume;
    }
    if (info.kind != platform::FaultKind::access_violation || info.access != platform::AccessKind::write)
        return FaultAction::continue_search;
    // Rounds down to the page start: with 4 KiB pages, 0x12345678 gives 0x12345000.
    const uint64_t page = info.address & ~(platform::kPageSize - 1);
    int slot = -1;
    // The address test keeps a free slot, whose page is 0, from matching.
    for (int i = 0; i < kSlots && slot < 0; ++i)
        if (w.page[i].load() == page && w.address[i].load()) slot = i;
    if (slot < 0) return FaultAction::continue_search;
    const uint64_t a = w.address[slot].load();
    // Other writes to the same page fault as well. They are let through in the same way but not
    // recorded.
    if (info.address >= a && info.address < a + 2) {
        // The atomic increment gives each writer its own index, so two threads that fault together
        // don't fill the same entry.
        const uint32_t n = w.hits.fetch_add(1);
        if (n < kHitCapacity) {
            const GuestContext* ctx = current_guest_ctx();
            w.stored[n] = {platform::fault_reg(info, platform::kRegRip), info.address,
                           ctx ? ctx->current_function : 0, ctx ? ctx->x[30] : 0};
        }
    }
    // The page must be writable before the thread resumes, or the same instruction would fault
    // again at once.
    platform::vmem_protect(page, platform::kPageSize, platform::PageProt::read_write);
    t_waiting_page = page;
    platform::set_single_step(info, true);
    return FaultAction::resume;
}

void log_hits(const std::vector<WatchHit>& hits, uint32_t total) {
    for (size_t i = 0; i < hits.size(); ++i)
        log_message(LOG_INFO, kCat, "watch hit %d: write 0x%llx by %s, guest fn 0x%llx, x30 0x%llx", int(i),
                    static_cast<unsigned long long>(hits[i].address),
                    describe_host_address(hits[i].instruction).c_str(),
                    static_cast<unsigned long long>(hits[i].guest_function),
                    static_cast<unsigned long long>(hits[i].guest_x30));
    log_message(LOG_INFO, kCat, "watch: %d writes", int(total));
}

// --- Heap probe -------------------------------------------------------------------------------

struct Record {
    uint64_t address, second;
    size_t words;
    int parent;
    std::vector<uint32_t> base, last;
    std::vector<int> changes, rises, falls;
    std::vector<float> first_ms, last_ms;
};

// Polls the boxes for 10 s, takes the one whose buffer count changed most often, and write-watches
// the counts of up to four of its buffers for 8 s.
void watch_text_box_counts(const std::vector<uint64_t>& boxes) {
    std::vector<int> changes(boxes.size());
    std::vector<uint32_t> last(boxes.size(), 0xFFFFFFFF);
    std::vector<std::set<uint64_t>> buffers(boxes.size());
    const double end = probe_clock_ms() + 10000;
    while (probe_clock_ms() < end && nap_ms(2)) {
        for (size_t i = 0; i < boxes.size(); ++i) {
            const uint64_t buffer = word_or0(boxes[i] + 0x148);
            if (!heap_address(buffer, 4)) continue;
            buffers[i].insert(buffer);
            const uint32_t count = u32_or0(buffer + 0x98);
            // `last` starts at 0xFFFFFFFF, so the first ordinary count read is itself a change and
            // is part of the five required below.
            if (count != last[i]) ++changes[i], last[i] = count;
        }
    }
    size_t best = 0;
    for (size_t i = 1; i < boxes.size(); ++i)
        if (changes[i] > changes[best]) best = i;
    if (boxes.empty() || changes[best] < 5) {
        log_message(LOG_INFO, kCat, "watch: no TextBox buffer count changed (best %d)",
                    boxes.empty() ? 0 : changes[best]);
        return;
    }
    log_message(LOG_INFO, kCat, "watch: TextBox 0x%llx: count changed %d times, %zu buffers",
                static_cast<unsigned long long>(boxes[best]), changes[best], buffers[best].size());
    std::vector<uint64_t> counts;
    for (uint64_t b : buffers[best]) {
        if (counts.size() == kSlots) break;
        counts.push_back(b + 0x98);
        log_message(LOG_INFO, kCat, "watch: buffer 0x%llx, count at 0x%llx",
                    static_cast<unsigned long long>(b), static_cast<unsigned long long>(b + 0x98));
    }
    if (!begin_write_watch(counts)) return;
    int done = 0, failed = 0;
    unsigned long error = 0;
    const double stop = probe_clock_ms() + 8000;
    while (probe_clock_ms() < stop && watch().hits.load() < kHitCapacity && nap_ms(30)) {
        // Protects again on each round, so a page that has become writable in the meantime is
        // covered again. The totals add up over the rounds: two buffers and 100 rounds give 200
        // protects if none fails.
        const int n = protect_watched_pages(&error);
        done += n, failed += int(counts.size()) - n;
    }
    log_message(LOG_INFO, kCat, "watch: %d protects, %d failed (error %lu)", done, failed, error);
    uint32_t total = 0;
    const std::vector<WatchHit> hits = end_write_watch(&total);
    log_hits(hits, total);
}

void tw_heap_probe(ProbeOptions o) {
    const double started = probe_clock_ms();
    while (probe_clock_ms() < started + o.probe_s * 1000)
        if (!nap_ms(20)) return;
    // The binary search during the scan needs the offsets in order.
    std::sort(o.vtables.begin(), o.vtables.end());
    const double walk_start = probe_clock_ms();
    std::vector<std::pair<uint64_t, uint64_t>> regions;
    std::vector<Record> records;
    uint64_t scanned = 0;
    const uint64_t heap_end = mem::kHeapRegionBase + mem::heap_size();
    for (uint64_t at = mem::kHeapRegionBase; at < heap_end && !stopping();) {
        platform::VmemRegion r;
        if (!platform::vmem_query(at, &r) || r.size == 0) break;
        const uint64_t end = std::min(r.base + r.size, heap_end);
        // The scan reads memory directly, so it must skip pages that are uncommitted, guarded or
        // without access.
        if (r.state == platform::PageState::committed && !r.guard && r.prot != platform::PageProt::none) {
            regions.push_back({at, end});
            scanned += end - at;
            for (uint64_t p = at; p + 8 <= end; p += 8) {
                const uint64_t w = *reinterpret_cast<const uint64_t*>(p);
                // The first test keeps the subtraction from wrapping below zero. The 2048 bytes
                // required up to the region's end are the 512 words sampled for each object.
                if (w > o.base && std::binary_search(o.vtables.begin(), o.vtables.end(), w - o.base) &&
                    end - p >= 2048)
                    records.push_back({p, w - o.base, 512, -1, {}, {}, {}, {}, {}, {}, {}});
            }
        }
        at = end;
    }
    log_message(LOG_INFO, kCat, "heap scanned (%.0f MiB in %.0f ms): %zu objects",
                double(scanned) / (1 << 20), probe_clock_ms() - walk_start, records.size());
    if (records.size() > 4000) records.resize(4000);
    if (o.watch == 1) {
        std::vector<uint64_t> boxes;
        // Only objects whose offset is in `vtables` were recorded, so this list is empty if the
        // setting leaves 0x1FC9990 out.
        for (const Record& r : records)
            if (r.second == 0x1FC9990) boxes.push_back(r.address);
        watch_text_box_counts(boxes);
        return;
    }
    const auto inside = [&](uint64_t a, uint64_t reach) {
        for (const auto& [s, e] : regions)
            if (a >= s && a + reach <= e) return true;
        return false;
    };
    std::set<uint64_t> seen;
    const size_t objects = records.size();
    // The bound is fixed beforehand because the loop appends to `records`, and the pointed-to
    // blocks are not searched in turn. Elements are reached by index since an append may move
    // them. Word 0 is skipped as it is the vtable pointer.
    for (size_t i = 0; i < objects; ++i)
        for (size_t k = 1; k < 256; ++k) {
            const uint64_t w = word_or0(records[i].address + 8 * k);
            // `seen` makes a block shared by several objects appear once, under the first parent
            // that points to it.
            if (heap_address(w, 8) && seen.insert(w).second && inside(w, 1024))
                records.push_back({w, records[i].address + 8 * k, 256, int(i), {}, {}, {}, {}, {}, {}, {}});
        }
    log_message(LOG_INFO, kCat, "%zu objects and %zu pointed-to blocks", objects, records.size() - objects);
    for (Record& r : records) {
        r.base.resize(r.words);
        for (size_t k = 0; k < r.words; ++k)
            r.base[k] = u32_or0(r.address + 4 * k);
        r.last = r.base;
        r.changes.assign(r.words, 0), r.rises.assign(r.words, 0), r.falls.assign(r.words, 0);
        r.first_ms.assign(r.words, 0), r.last_ms.assign(r.words, 0);
    }
    const double watch_start = probe_clock_ms();
    while (probe_clock_ms() < watch_start + o.probe_ms && nap_ms(2)) {
        const float now = float(probe_clock_ms() - watch_start);
        for (Record& r : records)
            for (size_t k = 0; k < r.words; ++k) {
                const uint32_t v = u32_or0(r.address + 4 * k);
                if (v == r.last[k]) continue;
                if (r.changes[k]++ == 0) r.first_ms[k] = now;
                // Direction comes from the signed 32-bit difference, so a step from 0xFFFFFFFF to
                // 1 counts as a rise of 2.
                r.last_ms[k] = now;
                (int32_t(v - r.last[k]) > 0 ? r.rises[k] : r.falls[k]) += 1;
                r.last[k] = v;
            }
    }
    int lines = 0;
    std::set<size_t> blocks_named;
    for (size_t i = 0; i < records.size() && lines < 3000; ++i) {
        const Record& r = records[i];
        for (size_t k = 0; k < r.words && lines < 3000; ++k) {
            if (!field_change_reported(r.changes[k], r.rises[k], r.falls[k])) continue;
            log_message(LOG_INFO, kCat,
                        "obj 0x%llx (vt 0x%llx) +0x%zx: %d changes (%d up, %d down) %u -> %u (f %.3f -> "
                        "%.3f) at %.0f..%.0f ms",
                        static_cast<unsigned long long>(r.address), static_cast<unsigned long long>(r.second),
                        k * 4, r.changes[k], r.rises[k], r.falls[k], r.base[k], r.last[k],
                        double(std::bit_cast<float>(r.base[k])), double(std::bit_cast<float>(r.last[k])),
                        double(r.first_ms[k]), double(r.last_ms[k]));
            ++lines;
            // The parent is named once for each block, after the block's first reported field.
            if (r.parent >= 0 && blocks_named.insert(i).second) {
                const Record& p = records[size_t(r.parent)];
                log_message(
                    LOG_INFO, kCat, "  (block 0x%llx is pointed to by parent 0x%llx vt 0x%llx at +0x%llx)",
                    static_cast<unsigned long long>(r.address), static_cast<unsigned long long>(p.address),
                    static_cast<unsigned long long>(p.second),
                    static_cast<unsigned long long>(r.second - p.address));
            }
        }
    }
    log_message(LOG_INFO, kCat, "done");
}

// Follows the last text draw for up to 20 s to find a live box, then write-watches one field of it
// for 3 s.
void watch_last_text_box(ProbeOptions o) {
    if (!nap_ms(o.probe_s * 1000)) return;
    const double end = probe_clock_ms() + 20000;
    uint64_t box = 0;
    uint32_t previous = 0xFFFFFFFF;
    int changes = 0;
    std::set<uint64_t> buffers;
    while (probe_clock_ms() < end) {
        if (!nap_ms(1)) return;
        const TextDraw d = last_text_draw();
        if (!d.buffer) continue;
        const uint32_t count = u32_or0(d.buffer + 0x98);
        if (count == previous) continue;
        previous = count;
        box = d.object;
        ++changes;
        if (buffers.size() <= 3) buffers.insert(d.buffer);
        // Stops early after four count changes across at least two buffers; otherwise the last box
        // seen when time runs out is used.
        if (changes > 3 && buffers.size() > 1) break;
    }
    if (!box) {
        log_message(LOG_INFO, kCat, "watch: no text draw seen");
        return;
    }
    log_message(LOG_INFO, kCat, "watch: TextBox 0x%llx (vtable 0x%llx), %zu buffers, %d count changes seen",
                static_cast<unsigned long long>(box), static_cast<unsigned long long>(word_or0(box)),
                buffers.size(), changes);
    log_message(LOG_INFO, kCat, "watch: TextBox 0x%llx + 0x%llx", static_cast<unsigned long long>(box),
                static_cast<unsigned long long>(o.field));
    unsigned long error = 0;
    const bool began = begin_write_watch({box + o.field});
    // One address is watched, so this is 0 or 1 and the log can give the failures as `1 - done`.
    const int done = began ? protect_watched_pages(&error) : 0;
    const double stop = probe_clock_ms() + 3000;
    while (probe_clock_ms() < stop && watch().hits.load() < kHitCapacity && nap_ms(5)) {
    }
    // Disarmed before logging, so a write in progress no longer closes the page again.
    watch().armed.store(false);
    log_message(LOG_INFO, kCat, "watch: %d protects, %d failed (error %lu)", done, 1 - done, error);
    uint32_t total = 0;
    const std::vector<WatchHit> hits = end_write_watch(&total);
    log_hits(hits, total);
}

void print_caller_report() {
    if (!nap_ms(55000)) return;
    // Taking the table empties it, so each round reports only the calls since the round before.
    // The first round covers everything since the hooks went in.
    for (int i = 0; i < 120 && nap_ms(1000); ++i)
        for (const CallerEntry& e : take_caller_table())
            log_message(LOG_INFO, kCat,
                        "print callers: %llx < %llx < %llx: %llu calls, %llu chars, last len %u",
                        static_cast<unsigned long long>(e.ret[0]), static_cast<unsigned long long>(e.ret[1]),
                        static_cast<unsigned long long>(e.ret[2]), static_cast<unsigned long long>(e.calls),
                        static_cast<unsigned long long>(e.chars), e.last_len);
}

std::vector<uint32_t> g_hooks;

} // namespace

void set_last_text_draw_reader(TextDrawReader reader) {
    g_text_draw.store(reader);
}

// Fractions of a millisecond are kept: at 10 MHz, 25,005,000 ticks give 2500.5.
double probe_clock_ms() {
    return double(platform::perf_counter()) * 1000.0 / double(platform::perf_frequency());
}

// Offsets are hexadecimal with or without "0x". A piece that doesn't start with a number is
// dropped, so "0x10,zz,20" gives 0x10 and 0x20.
std::vector<uint64_t> parse_vtable_offsets(const std::string& text) {
    std::vector<uint64_t> out;
    for (const std::string& piece : split_commas(text)) {
        char* stop = nullptr;
        const uint64_t v = std::strtoull(piece.c_str(), &stop, 16);
        if (stop != piece.c_str()) out.push_back(v);
    }
    return out;
}

// Keeps fields that mostly move one way, as a counter does, and drops those that swing back and
// forth. Nine rises and three falls are reported, eight and three are not, and fewer than three
// changes are never enough.
bool field_change_reported(int changes, int rises, int falls) {
    if (changes < 3) return false;
    return !(rises > 0 && falls > 0 && rises < 3 * falls && falls < 3 * rises);
}

// Counts calls by their three nearest return addresses. At entry x30 holds the first; x29 still
// points to the caller's frame record, which holds the previous frame pointer and, 8 bytes on, the
// next return address.
int32_t tw_writer_hook(GuestContext* ctx, uint64_t, void*) {
    uint64_t ret[3] = {ctx->x[30], 0, 0};
    const uint64_t fp = ctx->x[29];
    if (heap_address(fp, 8)) {
        ret[1] = word_or0(fp + 8);
        const uint64_t next = word_or0(fp);
        // The stack grows downwards, so an older frame must lie higher. This stops the walk at the
        // end of the chain or at a bad link.
        if (next > fp && next % 8 == 0) ret[2] = word_or0(next + 8);
    }
    const uint32_t len = uint32_t(ctx->x[2]);
    if (len >= 60 && ctx->x[0] && g_writer_lines.load() < 150) {
        g_writer_lines.fetch_add(1);
        char head[64];
        std::snprintf(head, sizeof head, "%.1f writer len %u x3 %u:", probe_clock_ms(), len,
                      uint32_t(ctx->x[3]));
        std::string line = head;
        const uint64_t tags = word_or0(ctx->x[0] + 0x58);
        if (heap_address(tags, 4)) {
            std::snprintf(head, sizeof head, " | tagproc %llx:", static_cast<unsigned long long>(tags));
            line += head;
            for (int i = 0; i < 32 && line.size() < 880; ++i) {
                std::snprintf(head, sizeof head, " %x", u32_or0(tags + 4 * uint64_t(i)));
                line += head;
            }
        }
        if (line.size() > 900) line.resize(900);
        log_text(LOG_INFO, kCat, "typewriter probe writer line", line.c_str());
    }
    std::lock_guard<std::mutex> lock(g_table_mutex);
    for (CallerEntry& e : g_table)
        if (std::equal(ret, ret + 3, e.ret)) {
            ++e.calls, e.chars += len, e.last_len = len;
            return 0;
        }
    // With 200 callers in the table new ones are left out, while known ones go on counting until
    // the table is taken.
    if (g_table.size() < 200) g_table.push_back({{ret[0], ret[1], ret[2]}, 1, len, len});
    return 0;
}

// The swap keeps the lock short, so hooks don't wait while the report is written.
std::vector<CallerEntry> take_caller_table() {
    std::lock_guard<std::mutex> lock(g_table_mutex);
    std::vector<CallerEntry> out;
    out.swap(g_table);
    return out;
}

int32_t tw_update_hook(GuestContext* ctx, uint64_t, void*) {
    const uint64_t object = ctx->x[0];
    // Stored before the filter below, so that tw_print16_hook can tell when an update of another
    // object came in between.
    g_last_update.store(object);
    if (last_text_draw().object != object || object == 0 || g_tw_lines.load() > 600) return 0;
    UpdateSnapshot& s = update_snapshot();
    // The first update of a new object only fills the snapshot, and its line lists no object
    // words.
    const bool same = s.object == object;
    char head[48];
    std::snprintf(head, sizeof head, "%.1f upd:", probe_clock_ms());
    std::string line = head;
    diff_words(object, s.words, 88, same, 0, line, 900);
    const uint64_t record = word_or0(object + 0x138);
    if (heap_address(record, 4)) {
        const uint64_t a = word_or0(record), b = word_or0(record + 8);
        // The blocks are compared only if the pointer is also unchanged. Their higher limit leaves
        // them room after a long list of object words.
        if (heap_address(a, 4)) diff_words(a, s.a_words, 16, same && a == s.a, 'a', line, 980), s.a = a;
        if (heap_address(b, 4)) diff_words(b, s.b_words, 16, same && b == s.b, 'b', line, 980), s.b = b;
    }
    s.object = object;
    g_last_logged.store(object);
    if (line.size() > 1024) line.resize(1024);
    log_text(LOG_INFO, kCat, "typewriter probe update line", line.c_str());
    g_tw_lines.fetch_add(1);
    return 0;
}

int32_t tw_print16_hook(GuestContext* ctx, uint64_t, void*) {
    if (g_last_update.load() != g_last_logged.load() || g_last_logged.load() == 0 || g_tw_lines.load() > 600)
        return 0;
    float f = 0;
    // x4 is read as a float only when it looks like a heap pointer; otherwise 0 is logged.
    if (heap_address(ctx->x[4], 4)) read_guest(ctx->x[4], &f, 4);
    log_message(LOG_INFO, kCat, "%.1f print16: len %u w3 %u x4 %llx (%f) x5 %llx", probe_clock_ms(),
                uint32_t(ctx->x[2]), uint32_t(ctx->x[3]), static_cast<unsigned long long>(ctx->x[4]),
                double(f), static_cast<unsigned long long>(ctx->x[5]));
    g_tw_lines.fetch_add(1);
    return 0;
}

// Fills the slots and installs the handler but protects nothing: protect_watched_pages must
// follow. Addresses after the fourth are ignored. False means that no handler is in place, and the
// pages must then not be protected.
bool begin_write_watch(const std::vector<uint64_t>& addresses) {
    WriteWatch& w = watch();
    if (!platform::install_fault_dispatcher()) return false;
    w.hits.store(0);
    for (int i = 0; i < kSlots; ++i) {
        const uint64_t a = i < int(addresses.size()) ? addresses[size_t(i)] : 0;
        w.page[i].store(a & ~(platform::kPageSize - 1));
        // The address goes in after the page because a nonzero address is what makes the slot
        // count for the handler.
        w.address[i].store(a);
    }
    w.handler = platform::add_fault_handler(true, tw_write_watch_handler, nullptr);
    w.armed.store(w.handler != 0);
    return w.handler != 0;
}

// Returns how many pages were protected and may be called repeatedly. `error` is written only on a
// failure, so the caller must set it beforehand.
int protect_watched_pages(unsigned long* error) {
    WriteWatch& w = watch();
    int done = 0;
    for (int i = 0; i < kSlots; ++i) {
        if (!w.address[i].load()) continue;
        if (platform::vmem_protect(w.page[i].load(), platform::kPageSize, platform::PageProt::read))
            ++done;
        else
            *error = platform::vmem_last_error();
    }
    return done;
}

std::vector<WatchHit> end_write_watch(uint32_t* total) {
    WriteWatch& w = watch();
    w.armed.store(false);
    for (int i = 0; i < kSlots; ++i) {
        // The page is opened before its slot is cleared. In the other order a write in between
        // would fault without matching a slot.
        if (w.address[i].load())
            platform::vmem_protect(w.page[i].load(), platform::kPageSize, platform::PageProt::read_write);
        w.address[i].store(0);
        w.page[i].store(0);
    }
    // A writer between its fault and its single step still finds its page waiting; give it time
    // to finish before the handler goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (w.handler) platform::remove_fault_handler(w.handler);
    w.handler = 0;
    *total = w.hits.load();
    // The total may exceed the entries returned: 300 writes give a total of 300 and 256 entries.
    return std::vector<WatchHit>(w.stored, w.stored + std::min<uint32_t>(*total, kHitCapacity));
}

void install_tw_probe(uint64_t base) {
    const int64_t hooks = get_int("qorn", "tw_hooks", 0);
    if (hooks == 2) {
        // Both entry points feed the same hook and caller table, so the report doesn't tell them
        // apart.
        for (uint64_t offset : {0x568880, 0x566E80})
            if (const uint32_t id = add_entry_hook(base + offset, tw_writer_hook, nullptr))
                g_hooks.push_back(id);
        start("qorn.twcallers", print_caller_report);
        log_message(LOG_INFO, kCat, "print-caller hooks on");
    } else if (hooks == 1) {
        if (const uint32_t id = add_entry_hook(base + 0x59C320, tw_update_hook, nullptr))
            g_hooks.push_back(id);
        if (const uint32_t id = add_entry_hook(base + 0x568880, tw_print16_hook, nullptr))
            g_hooks.push_back(id);
        log_message(LOG_INFO, kCat, "typewriter hooks on");
    }
    ProbeOptions o;
    o.base = base;
    o.probe_s = get_double("qorn", "tw_probe", 0);
    // Written this way round so that a NaN setting also leaves the probe off.
    if (!(o.probe_s > 0)) return;
    o.probe_ms = get_double("qorn", "tw_probe_ms", 4000);
    o.vtables = parse_vtable_offsets(get_string("qorn", "tw_probe_vt", "0x1fc9990,0x213d4f8"));
    o.watch = int(get_int("qorn", "tw_probe_watch", 0));
    o.field = uint64_t(get_int("qorn", "tw_probe_off", 274));
    if (o.watch == 2)
        start("qorn.twwatch", [o] { watch_last_text_box(o); });
    else
        start("qorn.twprobe", [o] { tw_heap_probe(o); });
    log_message(LOG_INFO, kCat, "typewriter probe at %.1f s for %.0f ms", o.probe_s, o.probe_ms);
}

void stop_tw_probe() {
    Threads& t = threads();
    std::vector<std::thread> running;
    // The stop flag comes first so that sleeping threads wake. The list is then swapped out under
    // its lock and joined without it.
    t.sleeper.stop();
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        running.swap(t.running);
    }
    for (std::thread& th : running)
        if (th.joinable()) th.join();
    // The hooks go after the joins, when print_caller_report can no longer be reading their table.
    for (uint32_t id : g_hooks)
        remove_hook(id);
    g_hooks.clear();
    // end_write_watch sets the handler to 0, so this closes only a watch that its thread did not
    // end.
    if (watch().handler) {
        uint32_t total = 0;
        end_write_watch(&total);
    }
}

} // namespace zelk::port
