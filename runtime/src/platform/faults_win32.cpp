// The fault chain on Windows: one vectored exception handler, first in the system's list,
// walks the ordered handler list (fault_chain.cpp).
#include "platform/fault_chain.h"
#include "platform/faults.h"

#include <atomic>
#include <cstddef>

#include <windows.h>

namespace zelk::platform {
namespace {

// Stack kept for the handlers when the thread's own stack overflows.
constexpr ULONG kFaultStackGuarantee = 64 * 1024;

thread_local bool t_has_stack = false;

// Register slots of the context record, in the order of FaultReg.
#define QORN_CTX(field) offsetof(CONTEXT, field)
constexpr size_t kCtxOffset[kRegCount] = {
    QORN_CTX(Rax), QORN_CTX(Rbx), QORN_CTX(Rcx), QORN_CTX(Rdx), QORN_CTX(Rsi), QORN_CTX(Rdi),
    QORN_CTX(Rbp), QORN_CTX(Rsp), QORN_CTX(R8),  QORN_CTX(R9),  QORN_CTX(R10), QORN_CTX(R11),
    QORN_CTX(R12), QORN_CTX(R13), QORN_CTX(R14), QORN_CTX(R15), QORN_CTX(Rip), QORN_CTX(EFlags),
};
#undef QORN_CTX

struct KindRow {
    DWORD code;
    FaultKind kind;
};
// Only these codes enter the chain; everything else (C++ exceptions, debugger events) passes.
constexpr KindRow kKinds[] = {
    {EXCEPTION_ACCESS_VIOLATION, FaultKind::access_violation},
    {STATUS_GUARD_PAGE_VIOLATION, FaultKind::access_violation},
    {EXCEPTION_IN_PAGE_ERROR, FaultKind::bus_error},
    {EXCEPTION_SINGLE_STEP, FaultKind::single_step},
    {EXCEPTION_BREAKPOINT, FaultKind::breakpoint},
};

AccessKind access_of(ULONG_PTR flag) {
    return flag == 8 ? AccessKind::execute : flag == 1 ? AccessKind::write : AccessKind::read;
}

LONG CALLBACK dispatch(EXCEPTION_POINTERS* ep) {
    const EXCEPTION_RECORD* rec = ep->ExceptionRecord;
    const KindRow* row = nullptr;
    for (const KindRow& k : kKinds)
        if (k.code == rec->ExceptionCode) row = &k;
    if (!row) return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT* ctx = ep->ContextRecord;
    FaultInfo info;
    info.kind = row->kind;
    info.code = static_cast<int>(rec->ExceptionCode);
    info.native = ctx;
    const DWORD64 rip_at_fault = ctx->Rip;
    if (row->kind == FaultKind::access_violation || row->kind == FaultKind::bus_error) {
        if (rec->NumberParameters >= 2) {
            info.access = access_of(rec->ExceptionInformation[0]);
            // A general-protection fault (a non-canonical address) reports all ones.
            info.address = static_cast<uint64_t>(rec->ExceptionInformation[1]);
        }
    } else {
        if (row->kind == FaultKind::breakpoint) {
            // Windows reports int3 at the instruction; handlers expect to resume after it.
            ctx->Rip += 1;
        }
        info.address = static_cast<uint64_t>(ctx->Rip);
    }
    if (fault_chain::run_handlers(info)) return EXCEPTION_CONTINUE_EXECUTION;
    fault_chain::report_unhandled(info);
    ctx->Rip = rip_at_fault;
    return EXCEPTION_CONTINUE_SEARCH;
}

} // namespace

bool fault_chain::install_dispatcher() {
    return AddVectoredExceptionHandler(1, dispatch) != nullptr;
}

uint64_t fault_reg(const FaultInfo& info, FaultReg reg) {
    if (!info.native || reg < 0 || reg >= kRegCount) return 0;
    const auto* base = static_cast<const unsigned char*>(info.native) + kCtxOffset[reg];
    if (reg == kRegFlags) return *reinterpret_cast<const DWORD*>(base);
    return *reinterpret_cast<const DWORD64*>(base);
}

void set_fault_reg(FaultInfo& info, FaultReg reg, uint64_t value) {
    if (!info.native || reg < 0 || reg >= kRegCount) return;
    auto* base = static_cast<unsigned char*>(info.native) + kCtxOffset[reg];
    if (reg == kRegFlags)
        *reinterpret_cast<DWORD*>(base) = static_cast<DWORD>(value);
    else
        *reinterpret_cast<DWORD64*>(base) = value;
}

bool ensure_fault_stack() {
    if (t_has_stack) return true;
    ULONG size = kFaultStackGuarantee;
    t_has_stack = SetThreadStackGuarantee(&size) != 0;
    // Wine may refuse the call; the handlers then run on what the stack has left.
    if (!t_has_stack) t_has_stack = true;
    return true;
}

void release_fault_stack() {} // the guarantee belongs to the thread's own stack

} // namespace zelk::platform
