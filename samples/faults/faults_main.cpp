// The fault title's executable: C++ bodies for its module functions as the recompiler would
// emit them (named "f_<guest address>", keeping the guest frame records the AArch64 code keeps),
// the unwind rows its build derived from the modules, and the hand-over to qorn_rt_main.
// nnMain -> f1 -> f2 -> f3; f3 loads X19..X28 with constants and carries out the [faults] mode.
#include <qorn/entry.h>

#include "core/config.h"
#include "guest/guest_call_chain.h"
#include "platform/process.h"

#include <cstdio>
#include <string>
#include <string_view>

#include "demo_module_symbols.h"
#include "faults.h"
#include "faults_unwind.h"
#include "sample_module.h"

namespace faults {
namespace {

struct ModeName {
    const char* name;
    Mode mode;
};
constexpr ModeName kModes[] = {
    {"none", Mode::none},
    {"read", Mode::read},
    {"write", Mode::write},
    {"execute", Mode::execute},
    {"recursion", Mode::recursion},
    {"trap", Mode::trap},
    {"untranslated", Mode::untranslated},
    {"svc_break", Mode::svc_break},
    {"exit_process", Mode::exit_process},
    {"deadlock", Mode::deadlock},
    {"presents_stop", Mode::presents_stop},
    {"heap_growth", Mode::heap_growth},
};

uint64_t g_heap = 0;

} // namespace

// What f3 loads into X19..X28 (modules/frames.S): each register's number twice, in hex digits.
constexpr uint64_t kCalleeSavedConstants[10] = {0x1919, 0x2020, 0x2121, 0x2222, 0x2323,
                                                0x2424, 0x2525, 0x2626, 0x2727, 0x2828};

namespace {} // namespace

Mode mode() {
    static const Mode m = [] {
        const std::string name = zelk::get_string("faults", "mode", "none");
        for (const ModeName& row : kModes)
            if (name == row.name) return row.mode;
        std::fprintf(stderr, "faults: unknown [faults] mode '%s': idling\n", name.c_str());
        return Mode::none;
    }();
    return m;
}

bool is_crash(Mode m) {
    return m != Mode::none && m != Mode::deadlock && m != Mode::presents_stop && m != Mode::heap_growth;
}
uint64_t heap_base() {
    return g_heap;
}

uint32_t start_guest_thread(GuestContext* ctx, uint64_t role, uint64_t stack_top) {
    if (svc(ctx, 0x08, {0, FAULTS_GUEST_faults_thread, role, stack_top, 44, static_cast<uint64_t>(-2)}) != 0)
        return 0;
    const uint32_t handle = static_cast<uint32_t>(ctx->x[1]);
    return svc(ctx, 0x09, {handle}) == 0 ? handle : 0;
}

} // namespace faults

using namespace faults;

// The lifted bodies. Each sets the function it is in, keeps the frame record its prologue
// makes, and calls on with X30 at the instruction after its call.
extern "C" {

__attribute__((noinline)) void FAULTS_HOST_f3(GuestContext* ctx) {
    ctx->current_function = FAULTS_GUEST_f3;
    push_frame(ctx, 96);
    for (int r = 19; r <= 28; ++r)
        store64(ctx->sp + 16 + 8 * (r - 19), ctx->x[r]);
    for (int r = 19; r <= 28; ++r)
        ctx->x[r] = kCalleeSavedConstants[r - 19]; // the mov x19..x28 lines
    ctx->x[30] = FAULTS_GUEST_f3_act_return;       // blr x8
    std::printf("faults: guest call chain at f3's call:\n%s", zelk::guest_call_chain(*ctx, 10).c_str());
    std::fflush(stdout);
    memory_act(ctx, mode());
    f3_act(ctx, mode());
    for (int r = 19; r <= 28; ++r)
        ctx->x[r] = load64(ctx->sp + 16 + 8 * (r - 19));
    pop_frame(ctx, 96);
}

__attribute__((noinline)) void FAULTS_HOST_f2(GuestContext* ctx) {
    ctx->current_function = FAULTS_GUEST_f2;
    push_frame(ctx, 48);
    store64(ctx->sp + 16, ctx->x[0]);
    store64(ctx->sp + 24, ctx->x[1]);
    ctx->x[30] = FAULTS_GUEST_f2_return;
    FAULTS_HOST_f3(ctx);
    ctx->current_function = FAULTS_GUEST_f2;
    pop_frame(ctx, 48);
}

__attribute__((noinline)) void FAULTS_HOST_f1(GuestContext* ctx) {
    ctx->current_function = FAULTS_GUEST_f1;
    push_frame(ctx, 32);
    store64(ctx->sp + 16, ctx->x[0]);
    ctx->x[30] = FAULTS_GUEST_f1_return;
    FAULTS_HOST_f2(ctx);
    ctx->current_function = FAULTS_GUEST_f1;
    pop_frame(ctx, 32);
}

__attribute__((noinline)) void FAULTS_HOST_nnMain(GuestContext* ctx) {
    ctx->current_function = FAULTS_GUEST_nnMain;
    push_frame(ctx, 16);
    if (svc(ctx, 0x01, {0, 0x4000000}) != 0) { // SetHeapSize: 64 MiB for stacks and shared words
        std::fprintf(stderr, "faults: SetHeapSize failed\n");
        ctx->x[0] = 1;
        pop_frame(ctx, 16);
        return;
    }
    g_heap = ctx->x[1];
    std::printf("faults: pid %d, mode %s\n", zelk::platform::process_id(),
                zelk::get_string("faults", "mode", "none").c_str());
    std::fflush(stdout);
    const Mode m = mode();
    if (m == Mode::recursion) {
        start_guest_thread(ctx, kRoleRecurse, g_heap + 0x1000000);
        for (;;)
            svc(ctx, 0x0B, {1000000000}); // the thread ends the process
    }
    if (!is_crash(m)) run_watch_mode(ctx, m);
    ctx->x[30] = FAULTS_GUEST_nnMain_return;
    ctx->x[0] = kWildAddress;
    FAULTS_HOST_f1(ctx);
    ctx->current_function = FAULTS_GUEST_nnMain;
    ctx->x[0] = 0;
    pop_frame(ctx, 16);
}

// Calls itself with a large host frame, as deep guest recursion does, until the stack runs out.
__attribute__((noinline)) void FAULTS_HOST_faults_recurse(GuestContext* ctx) {
    ctx->current_function = FAULTS_GUEST_faults_recurse;
    push_frame(ctx, 16);
    volatile char locals[4096];
    locals[0] = static_cast<char>(ctx->x[0]);
    ctx->x[0] += 1;
    ctx->x[30] = FAULTS_GUEST_faults_recurse_return;
    if (ctx->x[0] < (1ull << 40)) FAULTS_HOST_faults_recurse(ctx); // the stack ends long before
    ctx->x[0] += static_cast<uint64_t>(locals[0]);                 // keeps the call from being a tail call
    pop_frame(ctx, 16);
}

__attribute__((noinline)) void FAULTS_HOST_faults_thread(GuestContext* ctx) {
    ctx->current_function = FAULTS_GUEST_faults_thread;
    push_frame(ctx, 16);
    ctx->x[30] = FAULTS_GUEST_faults_thread_return;
    const uint64_t role = ctx->x[0];
    if ((role & ~0xFFull) == kRoleRecurse) {
        ctx->x[0] = 0;
        FAULTS_HOST_faults_recurse(ctx);
    } else {
        thread_role(ctx, role);
    }
    ctx->current_function = FAULTS_GUEST_faults_thread;
    pop_frame(ctx, 16);
}

__attribute__((noinline)) void FAULTS_HOST_rtld_start(GuestContext* ctx) {
    ctx->current_function = FAULTS_GUEST_rtld_start;
    FAULTS_HOST_nnMain(ctx); // "b nnMain": a tail call, X30 stays the entry's
}

} // extern "C"

namespace {

constexpr const char* kModuleNames[6] = {"rtld", "main", "sdk", "subsdk0", "subsdk1", "subsdk2"};
constexpr uint64_t kModuleSpan = 0x100000;
const LiftedUnwind* const kUnwind[6] = {&faults_unwind::k_rtld_unwind,    &faults_unwind::k_main_unwind,
                                        &faults_unwind::k_sdk_unwind,     &faults_unwind::k_subsdk0_unwind,
                                        &faults_unwind::k_subsdk1_unwind, &faults_unwind::k_subsdk2_unwind};

void empty_body(GuestContext*) {}
void unlifted(GuestContext* ctx) {
    guest_trap("fault title: function without a body", ctx->current_function);
}

GuestFn body_of(std::string_view name) {
    if (name == "rtld_start") return FAULTS_HOST_rtld_start;
    if (name == "nnMain") return FAULTS_HOST_nnMain;
    if (name == "f1") return FAULTS_HOST_f1;
    if (name == "f2") return FAULTS_HOST_f2;
    if (name == "f3") return FAULTS_HOST_f3;
    if (name == "faults_recurse") return FAULTS_HOST_faults_recurse;
    if (name == "faults_thread") return FAULTS_HOST_faults_thread;
    if (name.ends_with("_stub")) return empty_body;
    return nullptr;
}

SampleModule g_modules[6];

uint64_t module_base(const char* name) {
    return sample_module_base(kDemoModuleBases, name);
}

void build_module(size_t position) {
    const char* name = kModuleNames[position];
    SampleModule& m = g_modules[position];
    for (const DemoModuleSymbol& s : kDemoModuleSymbols) {
        if (std::string_view(s.module) != name) continue;
        GuestFn body = body_of(s.name);
        m.add(s.name, s.guest, body ? body : unlifted);
    }
    m.finish(name, position, module_base(name), kModuleSpan,
             position == 0 ? FAULTS_HOST_rtld_start : nullptr);
    m.record.unwind = kUnwind[position];
}

} // namespace

int main(int argc, char** argv) {
    return run_sample_title(argc, argv, g_modules, build_module);
}
