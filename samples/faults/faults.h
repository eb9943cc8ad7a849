#pragma once
// The fault title's pieces shared by its two sources: guest memory words, the frame records
// the lifted bodies keep on the guest stack, system calls, and the modes.
#include <velorecomp/ctx>

#include <cstdint>
#include <cstring>
#include <initializer_list>

namespace faults {

inline uint64_t load64(uint64_t at) {
    uint64_t v;
    std::memcpy(&v, reinterpret_cast<const void*>(at), 8);
    return v;
}
inline void store64(uint64_t at, uint64_t v) {
    std::memcpy(reinterpret_cast<void*>(at), &v, 8);
}

// "stp x29, x30, [sp, #-size]!; mov x29, sp" and its undoing "ldp x29, x30, [sp], #size".
inline void push_frame(GuestContext* ctx, uint64_t size) {
    ctx->sp -= size;
    store64(ctx->sp, ctx->x[29]);
    store64(ctx->sp + 8, ctx->x[30]);
    ctx->x[29] = ctx->sp;
}
inline void pop_frame(GuestContext* ctx, uint64_t size) {
    ctx->x[29] = load64(ctx->sp);
    ctx->x[30] = load64(ctx->sp + 8);
    ctx->sp += size;
}

// An svc instruction: arguments in X0.., the result in W0.
inline uint32_t svc(GuestContext* ctx, uint32_t number, std::initializer_list<uint64_t> args) {
    int i = 0;
    for (uint64_t a : args)
        ctx->x[i++] = a;
    guest_svc(ctx, number);
    return static_cast<uint32_t>(ctx->x[0]);
}

// What the title does, from [faults] mode.
enum class Mode {
    none, // idles (a [test] crash_kind run fails on the runtime's own thread)
    read, // f3 reads, writes or jumps to an address nothing is mapped at
    write,
    execute,
    recursion,     // a guest thread calls itself until its host stack runs out
    trap,          // guest_trap from f3
    untranslated,  // guest_unimpl from f3
    svc_break,     // svcBreak from f3
    exit_process,  // svcExitProcess from f3: the game ends the process itself
    deadlock,      // two guest threads each wait for the guest mutex the other holds
    presents_stop, // frames for a while, then none while the game's threads keep working
    heap_growth,   // the heap grows by 64 MiB a second, every page touched
};
Mode mode();
bool is_crash(Mode m);

// The act f3 carries out (its "blr x8"): the crash kinds and the exit SVC. The memory faults
// happen inside the body that calls this (the fault's host address is then f3's own); the others
// are calls.
[[gnu::always_inline]] inline void memory_act(GuestContext* ctx, Mode m) {
    if (m == Mode::read) ctx->x[1] = *reinterpret_cast<volatile const uint64_t*>(ctx->x[0]);
    if (m == Mode::write) *reinterpret_cast<volatile uint64_t*>(ctx->x[0]) = 1;
    if (m == Mode::execute) reinterpret_cast<void (*)()>(ctx->x[0])();
}
void f3_act(GuestContext* ctx, Mode m);
// nnMain's part for the watching modes; never returns.
[[noreturn]] void run_watch_mode(GuestContext* ctx, Mode m);
// A guest thread's work, by its role (X0 at entry).
void thread_role(GuestContext* ctx, uint64_t role);

// Thread roles (the low byte is the thread's index).
constexpr uint64_t kRoleRecurse = 0xFA170100u;
constexpr uint64_t kRoleDeadlock = 0xFA170200u;
constexpr uint64_t kRoleWorker = 0xFA170300u;

// Guest memory nothing is mapped at: above the 4 GiB that bad-pointer answering covers.
constexpr uint64_t kWildAddress = 0x5A5A00000000ull;

// Starts a guest thread at the thread entry with the role; returns its handle (0 on failure).
uint32_t start_guest_thread(GuestContext* ctx, uint64_t role, uint64_t stack_top);
// The heap SetHeapSize gave nnMain (0 before).
uint64_t heap_base();

} // namespace faults
