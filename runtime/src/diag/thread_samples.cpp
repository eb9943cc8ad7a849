/*
 * Collects a picture of the other threads and turns it into report text. Sampling stops one thread
 * after another and stores plain values, so the text is built later from copies, with no sampled
 * thread held. The recent-files report runs both steps and then appends the file list from a
 * source that another layer registers. That source and the crash-time visitor are the shared state
 * here, held as atomic function pointers that may still be null.
 */
#include "diag/thread_samples.h"

#include "diag/host_symbols.h"
#include "diag/processor_load.h"
#include "platform/thread_info.h"
#include "platform/thread_sampler.h"
#include "platform/thread_stats.h"

#include <atomic>
#include <cstdio>

namespace zelk::diag {
namespace {

// X29, X30 and SP sit together in the guest context: 8 bytes each from offset 0xE8.
constexpr size_t kGuestFpOffset = 29 * 8;
// Applies to one thread at a time, so waits add up: ten threads that use up the whole time cost
// about two seconds.
constexpr uint32_t kStopTimeoutMs = 200;
constexpr size_t kLineMax = 255;

// Null until the file layer registers. The release store pairs with the acquire load, so what the
// registering thread wrote before is visible to the reader.
std::atomic<RecentFilesSource> g_recent_files{nullptr};
std::atomic<RecentFilesVisitor> g_recent_visitor{nullptr};

// snprintf returns the length it wanted, not what it stored. A 300-byte result leaves 255
// characters in the buffer, so 255 are appended and then the newline. On a format error nothing is
// added, not even the newline.
void append_line(std::string& text, const char* fmt, auto... args) {
    char line[kLineMax + 1];
    int n = std::snprintf(line, sizeof line, fmt, args...);
    if (n < 0) return;
    text.append(line, static_cast<size_t>(n) < kLineMax ? static_cast<size_t>(n) : kLineMax);
    text += '\n';
}

} // namespace

std::vector<ThreadSample> sample_threads() {
    ThreadSnapshot snapshot = snapshot_threads();
    uint64_t self = platform::current_thread_id();
    uint64_t pid = platform::self_process_id();
    std::vector<ThreadSample> out;
    for (const ThreadSnapshotEntry& t : snapshot) {
        // A thread that stopped itself could not go on to read the result.
        if (t.thread_id == self) continue;
        ThreadSample s;
        s.name = t.name;
        s.tid = static_cast<uint32_t>(t.thread_id);
        s.guest_tid = t.guest_id;
        s.guest_context = t.context;
        uint64_t user_ns = 0, system_ns = 0;
        // If the times cannot be read they stay 0, and the listing shows 0 ms.
        if (platform::read_task_times("/proc", pid, t.thread_id, &user_ns, &system_ns)) {
            s.cpu_user_ms = user_ns / 1000000;
            s.cpu_kernel_ms = system_ns / 1000000;
        }
        uint64_t regs[3] = {}; // x29, x30, sp
        // Without a guest context nothing is copied: the address is null, and has_guest_registers
        // stays false below.
        const void* from = t.context ? static_cast<const char*>(t.context) + kGuestFpOffset : nullptr;
        platform::ThreadStopSample stop;
        platform::ThreadStopResult r = platform::sample_stopped_thread(
            t.thread_id, kThreadSampleFrames, from, regs, sizeof regs, kStopTimeoutMs, &stop);
        // Any other result, a timeout included, becomes state 0.
        s.state = r == platform::ThreadStopResult::sampled      ? 2
                  : r == platform::ThreadStopResult::no_context ? 1
                                                                : 0;
        if (s.state == 2) {
            // Keeps the copy below inside frames, which has room for 48.
            s.host_frame_count =
                stop.frame_count < kThreadSampleFrames ? stop.frame_count : kThreadSampleFrames;
            for (size_t i = 0; i < s.host_frame_count; ++i)
                s.frames[i] = stop.frames[i];
            if (t.context) {
                s.has_guest_registers = true;
                s.guest_fp = regs[0];
                s.guest_lr = regs[1];
                s.guest_sp = regs[2];
            }
        }
        out.push_back(std::move(s));
    }
    // Closed after the loop because the entries are used by reference throughout it.
    close_thread_snapshot(snapshot);
    return out;
}

std::string describe_threads(const std::vector<ThreadSample>& samples) {
    std::string text;
    for (const ThreadSample& s : samples) {
        append_line(text, "thread %s tid=%lu guest_tid=%llu", s.name.c_str(),
                    static_cast<unsigned long>(s.tid), static_cast<unsigned long long>(s.guest_tid));
        append_line(text, "  cpu: user %llu ms, kernel %llu ms",
                    static_cast<unsigned long long>(s.cpu_user_ms),
                    static_cast<unsigned long long>(s.cpu_kernel_ms));
        if (s.state == 1) {
            append_line(text, "  (could not read thread context)");
            continue;
        }
        if (s.state == 0) {
            append_line(text, "  (could not suspend)");
            continue;
        }
        if (s.has_guest_registers)
            append_line(text, "  guest: lr=%016llx sp=%016llx fp=%016llx",
                        static_cast<unsigned long long>(s.guest_lr),
                        static_cast<unsigned long long>(s.guest_sp),
                        static_cast<unsigned long long>(s.guest_fp));
        else
            append_line(text, "  guest: (no guest context)");
        // Guest functions behind the host frames, with neighbouring repeats folded. Frames that
        // map to 0x100, 0x100, 0, 0x200 give "f_100 <- f_200". A frame without a guest function
        // leaves previous alone, so 0x100, 0, 0x100 gives one entry.
        std::string chain;
        uint64_t previous = 0;
        for (uint64_t i = 0; i < s.host_frame_count; ++i) {
            uint64_t guest = guest_function_of_host(s.frames[i]);
            if (!guest || guest == previous) continue;
            char name[24];
            std::snprintf(name, sizeof name, "f_%llx", static_cast<unsigned long long>(guest));
            if (!chain.empty()) chain += " <- ";
            chain += name;
            previous = guest;
        }
        // append_line cuts at 255 bytes, so a long chain loses its tail; the numbered host frames
        // below are still complete.
        if (!chain.empty()) append_line(text, "  guest call stack: %s", chain.c_str());
        for (uint64_t i = 0; i < s.host_frame_count; ++i)
            append_line(text, "  #%zu %s", static_cast<size_t>(i),
                        describe_host_address(s.frames[i]).c_str());
    }
    return text;
}

void describe_recent_files(std::string& text) {
    text += describe_threads(sample_threads());
    text += "last files opened (oldest first):\n";
    // Loaded once, so the null test and the call use the same pointer.
    RecentFilesSource source = g_recent_files.load(std::memory_order_acquire);
    std::vector<std::string> files = source ? source() : std::vector<std::string>{};
    if (files.empty()) text += "  (none)\n";
    for (const std::string& f : files)
        append_line(text, "  %s", f.c_str());
}

void set_recent_files_source(RecentFilesSource source) {
    g_recent_files.store(source, std::memory_order_release);
}
void set_recent_files_visitor(RecentFilesVisitor visitor) {
    g_recent_visitor.store(visitor, std::memory_order_release);
}
// Null until a visitor is set, so the caller has to test it.
RecentFilesVisitor recent_files_visitor() {
    return g_recent_visitor.load(std::memory_order_acquire);
}

} // namespace zelk::diag
