// The crash report text. Everything here runs inside signal handlers: fixed buffers, reads of
// memory through the kernel copy (an unreadable guest context or frame link is absent, never
// dereferenced), the host symbol table that was published before the handler was installed.
#include "diag/crash_report.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include <velorecomp/ctx>

#include "core/build_info.h"
#include "diag/hitch_log.h"
#include "diag/host_symbols.h"
#include "diag/thread_samples.h"
#include "guest/guest_interface.h"
#include "guest/heap.h"
#include "guest/memory_regions.h"
#include "guest/write_watch.h"
#include "kernel/kthread.h"
#include "platform/thread_info.h"

namespace zelk {
namespace {

struct CodeName {
    uint32_t code;
    const char* name; // null: the fail-fast message, else "FAIL FAST"
};
// A code missing from this table prints as the bare number. A null name gives way to the caller's
// message, so 0xC0000409 prints that message in the parentheses, or FAIL FAST when there is none.
constexpr CodeName kNamedCodes[] = {
    {0xC0000374u, "HEAP CORRUPTION"},
    {0xC0000409u, nullptr},
    {0xC0000417u, nullptr},
    {kGuestTrapException, "GUEST TRAP"},
    {kGuestUnimplException, "UNTRANSLATED INSTRUCTION"},
    {kGuestBreakException, "GUEST BREAK (svcBreak)"},
};

struct AccessWord {
    platform::AccessKind access;
    const char* word;
};
constexpr AccessWord kAccessWords[] = {
    {platform::AccessKind::read, "reading"},
    {platform::AccessKind::write, "writing"},
    {platform::AccessKind::execute, "executing"},
};

constexpr size_t kHostFrames = 32;
constexpr size_t kGuestLinks = 24;

std::mutex g_hint_mutex;
char g_general_hint[1024];

// Scratch of the one thread that reports (the crash guard lets one in at a time).
GuestContext g_ctx_copy;
uint64_t g_frames[kHostFrames];
double g_frame_intervals[diag::kFrameTimesScratch];
char g_addr_text[512];

void put_address(ReportText& out, uint64_t address) {
    describe_host_address(address, g_addr_text, sizeof g_addr_text);
    out.put(g_addr_text);
}

std::atomic<CrashSection> g_gpu_section{nullptr};

// The guest-memory and write-watch describers take only try-locks but build strings: a fault
// inside the C library (the allocator's own lock held) leaves them out rather than risk a hang.
bool fault_in_c_library(uint64_t host_address) {
    // Matches by file name prefix: libc.so.6 counts, libcrypto.so does not.
    const char* module = lookup_host_module(host_address).module;
    return strncmp(module, "libc.so", 7) == 0 || strncmp(module, "libc-", 5) == 0;
}

// event.address is the code that faulted and decides whether describing is allowed;
// event.fault_address is the memory it touched and is what gets described.
void fault_address_lines(ReportText& out, const platform::CrashEvent& event) {
    if (fault_in_c_library(event.address)) {
        out.put("  guest memory: not described (the fault is inside the C library)\n");
        return;
    }
    out.put(mem::describe_guest_address(event.fault_address).c_str());
    out.put(mem::ww::describe_write_watch(event.fault_address).c_str());
}

struct FilesWalk {
    ReportText* out;
    size_t count = 0;
};

void put_file(const char* entry, void* user) {
    auto& walk = *static_cast<FilesWalk*>(user);
    walk.out->put("  ").put(entry).nl();
    ++walk.count;
}

void recent_files_lines(ReportText& out) {
    out.put("last files opened (oldest first):\n");
    FilesWalk walk{&out};
    const diag::RecentFilesVisitor visit = diag::recent_files_visitor();
    // With no visitor registered the walk is skipped and the list reads as (none); a visitor that
    // returns false prints (busy) instead.
    if (visit && !visit(put_file, &walk)) {
        out.put("  (busy)\n");
        return;
    }
    if (walk.count == 0) out.put("  (none)\n");
}

GuestContext g_thread_ctx; // one listed thread's context at a time

// The context belongs to the listed thread, so it is copied with crash_read_memory; an unreadable
// one prints lr=- like a thread that has none.
void put_thread(uint64_t tid, const char* name, void* user) {
    auto& out = *static_cast<ReportText*>(user);
    out.put("  ").put(*name ? name : "(unnamed)").put(" tid=").dec(tid);
    uint64_t guest_id = 0;
    GuestContext* context = nullptr;
    if (!kernel::find_host_thread(tid, &guest_id, &context)) context = nullptr;
    out.put(" guest_tid=").dec(guest_id).put(" lr=");
    if (context &&
        platform::crash_read_memory(reinterpret_cast<uint64_t>(context), &g_thread_ctx, sizeof g_thread_ctx))
        out.put("0x").hex(g_thread_ctx.x[30]);
    else
        out.put("-");
    out.nl();
}

void guest_registers(ReportText& out, const GuestContext* ctx) {
    if (!ctx) {
        out.put("guest registers: (no guest context on this thread)\n");
        out.put("guest frame chain (x29): (none)\n");
        return;
    }
    out.put("guest registers:");
    for (int i = 0; i < 31; ++i) {
        out.put(i % 3 == 0 ? "\n  " : "   ").put("x");
        out.dec(static_cast<uint64_t>(i)).put(i < 10 ? " " : "").put(" ").hex_fixed(ctx->x[i], 16);
    }
    out.nl();
    out.put("  sp ").hex_fixed(ctx->sp, 16).put("   tpidr ").hex_fixed(ctx->tpidr, 16);
    out.put("   tpidrro ").hex_fixed(ctx->tpidrro, 16).nl();
    out.put("guest frame chain (x29): lr=0x").hex(ctx->x[30]);
    // An AArch64 frame record holds the caller's x29 first and the saved return address second, so
    // x29 leads from frame to frame.
    uint64_t link = ctx->x[29];
    for (size_t i = 0; i < kGuestLinks && link; ++i) {
        uint64_t record[2];
        if (!platform::crash_read_memory(link, record, sizeof record)) break;
        if (record[1]) out.put(" <- 0x").hex(record[1]);
        // The stack grows down, so a caller's record lies higher. Stopping at an equal or lower
        // link ends the chain at 0 and keeps a damaged one from looping: from 0x1000, 0x1040 goes
        // on and 0x0ff0 stops.
        if (record[0] <= link) break;
        link = record[0];
    }
    out.nl();
}

} // namespace

// Appends at most max characters and cuts silently when the buffer is full, leaving room for the
// terminator: a capacity of 8 holds 7 characters. Later calls then add nothing, so the end of a
// long report is lost first.
ReportText& ReportText::put(const char* text, size_t max) {
    for (size_t i = 0; text[i] && i < max && len_ + 1 < cap_; ++i)
        buf_[len_++] = text[i];
    buf_[len_] = 0;
    return *this;
}

// Finds the shortest width, at least one digit: 0x1f0 takes 3 and 0 takes 1. Testing digits < 16
// first keeps the shift below 64, where it would be undefined.
ReportText& ReportText::hex(uint64_t value) {
    int digits = 1;
    while (digits < 16 && (value >> (4 * digits)))
        ++digits;
    return hex_fixed(value, digits);
}

// Keeps the lowest digits and pads with zeros: 0x1234 gives 34 for 2 digits and 001234 for 6.
// digits must not exceed 16, the room in text.
ReportText& ReportText::hex_fixed(uint64_t value, int digits, bool upper) {
    const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[17];
    for (int i = 0; i < digits; ++i)
        text[i] = set[(value >> (4 * (digits - 1 - i))) & 0xf];
    text[digits] = 0;
    return put(text);
}

// Fills the text from its end, since the lowest digit comes out first. The largest 64-bit value
// needs 20 digits plus the terminator, and the loop runs once even for 0.
ReportText& ReportText::dec(uint64_t value) {
    char text[21];
    int n = 20;
    text[n] = 0;
    do {
        text[--n] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    return put(text + n);
}

// Rounds halves to even: 2.5 with 0 digits gives 2, and 3.5 gives 4. digits is held to the range 0
// to 3.
ReportText& ReportText::fixed(double value, int digits) {
    if (value != value) return put("nan");
    if (value < 0) {
        put("-");
        value = -value;
    }
    if (value > 1e18) return put("inf");
    digits = digits < 0 ? 0 : digits > 3 ? 3 : digits;
    uint64_t scale = 1;
    for (int i = 0; i < digits; ++i)
        scale *= 10;
    // A double times at most 1000 fits the 64-bit mantissa of the x87 long double, so the
    // fraction, and with it the rounding, is exact there.
    const long double scaled = static_cast<long double>(value) * static_cast<long double>(scale);
    uint64_t whole = static_cast<uint64_t>(scaled);
    const long double rest = scaled - static_cast<long double>(whole);
    // Rounding comes before the split into whole and fraction, so a carry reaches the whole part:
    // 1.9996 with 3 digits scales to 1999.6, becomes 2000 and prints 2.000.
    if (rest > 0.5L || (rest == 0.5L && (whole & 1))) ++whole;
    dec(whole / scale);
    if (digits == 0) return *this;
    put(".");
    char text[4] = {};
    uint64_t part = whole % scale;
    // Filled from the right so that leading zeros stay: a part of 5 with 2 digits prints 05.
    for (int i = digits - 1; i >= 0; --i, part /= 10)
        text[i] = static_cast<char>('0' + part % 10);
    return put(text);
}

void set_general_hint(const char* text) {
    std::lock_guard<std::mutex> lock(g_hint_mutex);
    if (!text) text = "";
    size_t n = strnlen(text, sizeof g_general_hint - 1);
    memcpy(g_general_hint, text, n);
    g_general_hint[n] = 0;
}

void append_likely_causes(ReportText& out) {
    static char memory[256];
    static char general[1024];
    mem::copy_likely_cause(memory, sizeof memory);
    // Waiting here could hang when the crashed thread holds the mutex, so the text is copied
    // whether or not the lock was taken. Without it the copy may mix old and new text, and the
    // forced terminator keeps it bounded.
    bool locked = g_hint_mutex.try_lock();
    memcpy(general, g_general_hint, sizeof general);
    general[sizeof general - 1] = 0;
    if (locked) g_hint_mutex.unlock();
    if (memory[0]) out.put("LIKELY CAUSE: ").put(memory).nl();
    if (general[0]) out.put("LIKELY CAUSE: ").put(general).nl();
}

namespace {
thread_local char t_work[256];
} // namespace

// Null clears the text, and a longer one is cut to 255 characters. It needs no lock, since each
// thread writes its own copy and the report shows that of the thread building it.
void set_crash_work(const char* text) {
    size_t i = 0;
    for (; text && text[i] && i + 1 < sizeof t_work; ++i)
        t_work[i] = text[i];
    t_work[i] = 0;
}

// The caller must hold the one-reporter guard of the crash handler, since this fills the shared
// scratch buffers. The first line carries the code, address and thread; the long lists come last,
// so they are what a full buffer cuts.
void build_crash_report(const platform::CrashEvent& event, const char* fail_fast_message, ReportText& out) {
    const char* thread = platform::current_thread_name();
    if (!thread || !*thread) thread = "unregistered";
    const GuestContext* ctx = nullptr;
    // ctx stays null when the thread has no context or it cannot be read, and guest_registers then
    // says there is none.
    if (GuestContext* live = current_guest_ctx())
        if (platform::crash_read_memory(reinterpret_cast<uint64_t>(live), &g_ctx_copy, sizeof g_ctx_copy))
            ctx = &g_ctx_copy;

    out.put("HOST EXCEPTION 0x").hex_fixed(event.code, 8, true);
    for (const CodeName& c : kNamedCodes)
        if (c.code == event.code)
            out.put(" (").put(c.name ? c.name : fail_fast_message ? fail_fast_message : "FAIL FAST").put(")");
    out.put(" at host address 0x").hex(event.address).put(" on thread ").put(thread);
    out.put(" (tid ").dec(platform::current_thread_id()).put(")\n");
    out.put("  in ");
    put_address(out, event.address);
    out.nl();
    const char* build = build_string();
    if (build && *build) out.put("  build: ").put(build).nl();
    if (t_work[0]) out.put("  work: ").put(t_work).nl();

    if (event.code == platform::kCodeAccessViolation && event.has_access) {
        const char* word = "accessing";
        for (const AccessWord& a : kAccessWords)
            if (a.access == event.access) word = a.word;
        out.put("  ").put(word).put(" address 0x").hex(event.fault_address).nl();
        platform::CrashPage page;
        if (platform::crash_query_page(event.fault_address, &page)) {
            out.put("  host page: base=0x").hex(page.base).put(" size=0x").hex(page.size);
            out.put(" allocation=0x").hex(page.allocation).put(" state=0x").hex(page.state);
            out.put(" protect=0x")
                .hex(page.protect)
                .put(" allocation_protect=0x")
                .hex(page.allocation_protect);
            out.put(" type=0x").hex(page.type).nl();
        } else {
            out.put("  host page: query failed\n");
        }
        fault_address_lines(out, event);
    }
    if (CrashSection gpu = g_gpu_section.load(std::memory_order_acquire)) gpu(out);

    size_t frames = platform::walk_host_stack(event, g_frames, kHostFrames);
    // The faulting address is tried first. Only codes whose top four bits are 0xE go on to the
    // stack frames: 0xE0000001 does, 0xC0000409 does not.
    uint64_t last = guest_function_of_host(event.address);
    // A guest exception is raised from runtime code: its guest function is the nearest lifted frame.
    for (size_t i = 0; !last && (event.code >> 28) == 0xE && i < frames; ++i)
        last = guest_function_of_host(g_frames[i]);
    if (last)
        out.put("last guest function entered: f_").hex(last).nl();
    else
        out.put("last guest function entered: (unknown: fault address is not inside lifted code)\n");

    guest_registers(out, ctx);

    out.put("host call stack (innermost first):\n");
    for (size_t i = 0; i < frames; ++i) {
        out.put("  ");
        put_address(out, g_frames[i]);
        out.nl();
    }
    if (frames == 0) out.put("  (none)\n");

    out.put("guest call stack (innermost first):");
    uint64_t previous = 0;
    bool any = false;
    for (size_t i = 0; i < frames; ++i) {
        uint64_t g = guest_function_of_host(g_frames[i]);
        // Frames outside lifted code are skipped and repeats of the last printed function merge:
        // frames A, A, runtime, A, B print A and B. Direct recursion therefore shows once.
        if (!g || g == previous) continue;
        out.put(" f_").hex(g);
        previous = g;
        any = true;
    }
    out.put(any ? "\n" : " (none)\n");

    out.put("threads:\n");
    platform::crash_each_thread(put_thread, &out);
    recent_files_lines(out);
    diag::write_frame_times(out, 30, g_frame_intervals, diag::kFrameTimesScratch);
}

// The section runs inside the crash handler, so it must keep to the same limits as the rest of the
// report; null leaves it out.
void set_crash_gpu_section(CrashSection section) {
    g_gpu_section.store(section, std::memory_order_release);
}

} // namespace zelk
