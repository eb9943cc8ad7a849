#pragma once
// The 256-entry SVC table, the console's SVC names, unknown-SVC reporting and the per-thread
// SVC counters. The handlers live with their own areas; register_svc_handlers fills the table.
#include <velorecomp/ctx>

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zelk::kernel {

using SvcHandler = void (*)(GuestContext*);

inline constexpr uint32_t kSvcNotImplemented = 0x4201;

void register_svc(uint32_t number, SvcHandler handler);
// Fills the table once per process and logs how many entries it has.
void register_svc_handlers();
// The handler of a number below 256, or null.
SvcHandler svc_handler(uint32_t number);
const char* svc_name(uint32_t number);
void log_unknown_svc(GuestContext* ctx, uint32_t number, uint64_t pc);

// The calling thread's 256 counters, made (zeroed, listed process-wide) at its first SVC.
std::atomic<uint64_t>* thread_svc_counters();
uint64_t svc_calls_total();
uint64_t svc_count_for(uint32_t number);
size_t svc_unknown_kinds();

} // namespace zelk::kernel
