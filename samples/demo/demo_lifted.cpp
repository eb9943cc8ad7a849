// Lifted bodies of the demo's module functions. Each follows its C source in modules/: calls
// between modules go through call_indirect with X30 set, as recompiled calls do, and the
// system tick comes from the guest's counter register.
#include "demo_lifted.h"

#include <cstring>

#if DEMO_HAVE_MODULES
#include "demo_module_symbols.h"
#endif

namespace {

// Calls a guest function with up to two arguments and returns its X0.
uint64_t call_guest(GuestContext* ctx, const char* name, uint64_t a0 = 0, uint64_t a1 = 0) {
    uint64_t saved_lr = ctx->x[30];
    ctx->x[0] = a0;
    ctx->x[1] = a1;
    ctx->x[30] = ctx->current_function; // returns into the caller
    call_indirect(ctx, demo_symbol(name));
    ctx->x[30] = saved_lr;
    return ctx->x[0];
}

void rtld_start(GuestContext* ctx) { ctx->x[0] = call_guest(ctx, "nnMain"); }

void nn_main(GuestContext* ctx) {
    const int32_t main_state = 3; // the initial value of main.c's main_state
    int32_t value = static_cast<int32_t>(call_guest(ctx, "subsdk0_value"));
    int32_t sum = static_cast<int32_t>(call_guest(ctx, "sdk_add", static_cast<uint32_t>(main_state), static_cast<uint32_t>(value)));
    int32_t tick = static_cast<int32_t>(call_guest(ctx, "sdk_tick"));
    ctx->x[0] = static_cast<uint32_t>(sum + tick);
}

void sdk_add(GuestContext* ctx) {
    ctx->x[0] = static_cast<uint32_t>(static_cast<int32_t>(ctx->x[0]) + static_cast<int32_t>(ctx->x[1]));
}

void sdk_tick(GuestContext* ctx) { ctx->x[0] = guest_mrs(ctx, VELORECOMP_SYSREG_CNTPCT_EL0); }

template <int N>
void subsdk_value(GuestContext* ctx) {
    ctx->x[0] = N + 1; // no optional hook is linked: *subsdkN_table, the table's second entry
}

struct Body {
    const char* name;
    GuestFn fn;
};
constexpr Body kBodies[] = {
    {"rtld_start", rtld_start},         {"nnMain", nn_main},
    {"sdk_add", sdk_add},               {"sdk_tick", sdk_tick},
    {"subsdk0_value", subsdk_value<0>}, {"subsdk1_value", subsdk_value<1>},
    {"subsdk2_value", subsdk_value<2>},
};

} // namespace

GuestFn demo_lifted_body(const char* name) {
    for (const Body& b : kBodies)
        if (std::strcmp(b.name, name) == 0) return b.fn;
    return nullptr;
}

void demo_rtld_entry(GuestContext* ctx) { rtld_start(ctx); }

void demo_unlifted(GuestContext* ctx) { guest_trap("demo: function without a lifted body", ctx->current_function); }

uint64_t demo_symbol(const char* name) {
#if DEMO_HAVE_MODULES
    for (const DemoModuleSymbol& s : kDemoModuleSymbols)
        if (std::strcmp(s.name, name) == 0) return s.guest;
#else
    (void)name;
#endif
    return 0;
}
