// Times every call the title's guest code makes into the runtime. Linked into a copy of the demo
// title with the linker's --wrap for each export of the guest interface (bench/CMakeLists.txt), so
// that the demo's calls reach these wrappers first and the real exports through __real_*; the
// runtime's own calls are not touched. Only the outermost call of a thread is timed (a host
// function that calls back into guest code would count its guest work twice), and call_indirect
// only to host functions (HLE thunks): a call into lifted code is the game's own work.
//
// When the title ends, the report goes to the file named by QORN_GUEST_CALL_TIMES, one line each:
// "longest" (the longest call of the run) and "longest_unrequested" (the longest of the calls that
// do not wait because the guest asked to: an SVC that sleeps, waits for objects, a lock, a
// condition or an address), "calls" (how many were timed), then "long" for every such unrequested
// call of 5 ms or more. A call is "<ms> <kind> <svc, address or id> <start>", its start in ms from
// the runtime's entry.
#include <qorn/entry.h>
#include <velorecomp/ctx>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

extern "C" {
void __real_call_indirect(GuestContext* ctx, uint64_t guest_address);
void __real_guest_svc(GuestContext* ctx, uint32_t svc);
void __real_host_import(GuestContext* ctx, uint32_t import_id);
uint64_t __real_guest_mrs(GuestContext* ctx, uint32_t sysreg);
void __real_guest_msr(GuestContext* ctx, uint32_t sysreg, uint64_t value);
int __real_qorn_rt_main(int argc, char** argv, const ExeDescriptor* descriptor);
}

namespace {

using Clock = std::chrono::steady_clock;

struct Call {
    double ms = -1, at_ms = 0;
    const char* kind = "none";
    uint64_t what = 0;
};

struct Record {
    std::mutex mutex;
    Clock::time_point start = Clock::now();
    Call any, unrequested;
    uint64_t calls = 0;
    std::vector<Call> long_calls; // unrequested, of 5 ms and more
};
Record& record() {
    static Record r;
    return r;
}

thread_local int t_depth = 0;

// The SVCs whose wait the guest asks for: SleepThread, WaitSynchronization, ArbitrateLock,
// WaitProcessWideKeyAtomic, WaitForAddress (the set the runtime's own accounting calls waits).
bool requested_wait(uint32_t svc) {
    return svc == 0x0B || svc == 0x18 || svc == 0x1A || svc == 0x1C || svc == 0x34;
}

void note(const Call& c, bool requested) {
    Record& r = record();
    std::lock_guard lock(r.mutex);
    ++r.calls;
    if (c.ms > r.any.ms) r.any = c;
    if (requested) return;
    if (c.ms > r.unrequested.ms) r.unrequested = c;
    if (c.ms >= 5.0 && r.long_calls.size() < 100000) r.long_calls.push_back(c);
}

// Runs the call, timing it when it is the thread's outermost one.
template <class F> auto timed(const char* kind, uint64_t what, bool requested, F&& call) {
    if (t_depth > 0) return call();
    ++t_depth;
    struct Leave {
        const char* kind;
        uint64_t what;
        bool requested;
        Clock::time_point begin = Clock::now();
        ~Leave() {
            const Clock::time_point start = record().start;
            using ms = std::chrono::duration<double, std::milli>;
            note({ms(Clock::now() - begin).count(), ms(begin - start).count(), kind, what}, requested);
            --t_depth;
        }
    } leave{kind, what, requested};
    return call();
}

void write_report() {
    const char* path = std::getenv("QORN_GUEST_CALL_TIMES");
    if (!path || !*path) return;
    std::FILE* f = std::fopen(path, "w");
    if (!f) return;
    Record& r = record();
    std::lock_guard lock(r.mutex);
    auto line = [f](const char* name, const Call& c) {
        std::fprintf(f, "%s %.3f %s 0x%llx %.1f\n", name, std::max(c.ms, 0.0), c.kind,
                     static_cast<unsigned long long>(c.what), c.at_ms);
    };
    line("longest", r.any);
    line("longest_unrequested", r.unrequested);
    std::fprintf(f, "calls %llu\n", static_cast<unsigned long long>(r.calls));
    for (const Call& c : r.long_calls)
        line("long", c);
    std::fclose(f);
}

constexpr uint64_t kHleFirst = 0x7400000000ull, kHleEnd = 0x7500000000ull;

} // namespace

extern "C" {

void __wrap_call_indirect(GuestContext* ctx, uint64_t a) {
    if (a < kHleFirst || a >= kHleEnd) return __real_call_indirect(ctx, a);
    timed("call", a, false, [&] { __real_call_indirect(ctx, a); });
}
void __wrap_guest_svc(GuestContext* ctx, uint32_t n) {
    timed("svc", n, requested_wait(n), [&] { __real_guest_svc(ctx, n); });
}
void __wrap_host_import(GuestContext* ctx, uint32_t id) {
    timed("import", id, false, [&] { __real_host_import(ctx, id); });
}
uint64_t __wrap_guest_mrs(GuestContext* ctx, uint32_t r) {
    return timed("mrs", r, false, [&] { return __real_guest_mrs(ctx, r); });
}
void __wrap_guest_msr(GuestContext* ctx, uint32_t r, uint64_t v) {
    timed("msr", r, false, [&] { __real_guest_msr(ctx, r, v); });
}
int __wrap_qorn_rt_main(int argc, char** argv, const ExeDescriptor* descriptor) {
    record(); // the clock starts at the runtime's entry, as its log does
    const int code = __real_qorn_rt_main(argc, argv, descriptor);
    write_report();
    return code;
}

} // extern "C"
