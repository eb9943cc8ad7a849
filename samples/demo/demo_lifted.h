#pragma once
// The demo's "lifted" guest functions: C++ bodies with the guest ABI, as the recompiler would
// emit them for the functions of the demo's six modules.
#include <velorecomp/ctx>

#include <cstddef>
#include <cstdint>

// The host body of a demo function by its name; null when the demo has none.
GuestFn demo_lifted_body(const char* name);
// Stands at the rtld module's base: the guest entry. It runs rtld_start.
void demo_rtld_entry(GuestContext* ctx);
// For functions without a body of their own: a guest trap naming the address.
void demo_unlifted(GuestContext* ctx);
// Guest address of a demo function by name, 0 when absent.
uint64_t demo_symbol(const char* name);
