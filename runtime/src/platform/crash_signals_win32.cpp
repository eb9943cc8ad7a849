// Crash capture on Windows: the fault chain's unhandled hook sees access violations and traps;
// an unhandled-exception filter sees the rest (illegal instructions, divides, stack overflow,
// fail-fast). Memory is read with ReadProcessMemory (a bad address fails instead of faulting),
// pages are queried with VirtualQuery, threads listed by a Toolhelp snapshot, and stacks walked
// with RtlVirtualUnwind from the context record.
#include "platform/crash_signals.h"
#include "platform/crash_signals_os.h"

#include <cstring>

#include <windows.h>

#include <tlhelp32.h>

namespace zelk::platform {
namespace {

const CONTEXT* context_of(const void* native) {
    return static_cast<const CONTEXT*>(native);
}

// The table follows the order of the FaultReg values, the same order as the POSIX side's register
// list: reorder one and each lookup returns the wrong register. A value outside the range reads as
// 0.
uint64_t context_reg(const CONTEXT* c, FaultReg reg) {
    const DWORD64 regs[kRegCount] = {c->Rax, c->Rbx, c->Rcx, c->Rdx, c->Rsi, c->Rdi,
                                     c->Rbp, c->Rsp, c->R8,  c->R9,  c->R10, c->R11,
                                     c->R12, c->R13, c->R14, c->R15, c->Rip, c->EFlags};
    return reg >= 0 && reg < kRegCount ? regs[reg] : 0;
}

// Codes the fault chain does not carry.
LONG WINAPI on_unhandled_exception(EXCEPTION_POINTERS* ep) {
    const DWORD code = ep->ExceptionRecord->ExceptionCode;
    if (code == EXCEPTION_ACCESS_VIOLATION || code == EXCEPTION_BREAKPOINT || code == EXCEPTION_SINGLE_STEP)
        return EXCEPTION_CONTINUE_SEARCH; // already reported through the chain's hook
    CrashEvent event;
    // Other codes pass through unchanged, since the report already uses Windows numbers.
    // has_access stays false: no data address comes with these events.
    event.code = code == EXCEPTION_INT_DIVIDE_BY_ZERO ? kCodeIntegerDivide : code;
    event.native = ep->ContextRecord;
    event.address = reinterpret_cast<uint64_t>(ep->ExceptionRecord->ExceptionAddress);
    crash_signals_os::deliver_to_sink(event);
    // Reached only when the sink returns: the system then goes on with its default handling.
    return EXCEPTION_CONTINUE_SEARCH;
}

// Takes the context by value, because each step overwrites it with the caller's registers and the
// event's own record must stay intact. The walk ends at a zero Rip, a full buffer or an unreadable
// stack.
size_t unwind_from(CONTEXT ctx, uint64_t* out, size_t capacity) {
    size_t k = 0;
    while (k < capacity && ctx.Rip) {
        // Stored before unwinding, so the starting instruction is kept even if the next step
        // fails.
        out[k++] = ctx.Rip;
        DWORD64 image = 0;
        RUNTIME_FUNCTION* fn = RtlLookupFunctionEntry(ctx.Rip, &image, nullptr);
        if (!fn) {
            // A leaf function: the return address is on top of the stack.
            DWORD64 ret = 0;
            // With Rsp 0x8000 the return address is read there and Rsp becomes 0x8008, as a ret
            // would do. A jump to an address without code takes this path too, so its caller is
            // still found.
            if (!crash_read_memory(ctx.Rsp, &ret, sizeof ret)) break;
            ctx.Rip = ret;
            ctx.Rsp += 8;
            continue;
        }
        void* handler_data = nullptr;
        DWORD64 frame = 0;
        // Rewrites ctx to the calling frame, which drives the next round; handler_data and frame
        // are required outputs that the walk ignores.
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, image, ctx.Rip, fn, &ctx, &handler_data, &frame, nullptr);
    }
    return k;
}

} // namespace

bool crash_signals_os::install_fatal_handlers() {
    // The process has one such filter, so a later call elsewhere replaces this one.
    // install_crash_signals stores the sink first, so the filter has a receiver from the start.
    SetUnhandledExceptionFilter(on_unhandled_exception);
    return true;
}

uint64_t crash_reg(const CrashEvent& event, FaultReg reg) {
    return event.native ? context_reg(context_of(event.native), reg) : 0;
}

int crash_open_truncate(const char* path) {
    HANDLE h = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    // Handles are multiples of four: the value fits an int and never collides with 2.
    return static_cast<int>(reinterpret_cast<intptr_t>(h));
}

void crash_write(int fd, const char* data, size_t size) {
    if (fd < 0) return;
    // Descriptor 2 is no handle value but stands for standard error; other descriptors are handles
    // from crash_open_truncate turned back.
    HANDLE h = fd == kCrashStderr ? GetStdHandle(STD_ERROR_HANDLE)
                                  : reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd));
    while (size > 0) {
        DWORD n = 0;
        // WriteFile takes a 32-bit count, so large data goes in pieces: 0x18000000 bytes become
        // 0x10000000 and then 0x8000000.
        DWORD want = size > 0x10000000 ? 0x10000000 : static_cast<DWORD>(size);
        if (!WriteFile(h, data, want, &n, nullptr) || n == 0) return;
        data += n;
        size -= n;
    }
}

void crash_close(int fd) {
    if (fd > 2) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd)));
}

bool crash_probe_open() {
    return true;
}

bool crash_read_memory(uint64_t address, void* out, size_t size) {
    // The sum check rejects a range that wraps: address 0xFFFFFFFFFFFFFFF8 with size 16 gives 8,
    // which is below the address.
    if (size > 4096 || address + size < address) return false;
    if (size == 0) return true;
    SIZE_T got = 0;
    return ReadProcessMemory(GetCurrentProcess(), reinterpret_cast<const void*>(address), out, size, &got) &&
           got == size;
}

bool crash_query_page(uint64_t address, CrashPage* out) {
    MEMORY_BASIC_INFORMATION mbi{};
    // The fields need no translation, as the report uses these same numbers. For a free region
    // only base, size and state carry meaning.
    if (!VirtualQuery(reinterpret_cast<const void*>(address), &mbi, sizeof mbi)) return false;
    *out = CrashPage{reinterpret_cast<uint64_t>(mbi.BaseAddress),
                     mbi.RegionSize,
                     reinterpret_cast<uint64_t>(mbi.AllocationBase),
                     mbi.State,
                     mbi.Protect,
                     mbi.AllocationProtect,
                     mbi.Type};
    return true;
}

bool crash_module_at(uint64_t address, char* path, size_t size, uint64_t* base) {
    HMODULE module = nullptr;
    // The flags make the call read its argument as an address instead of a name and leave the
    // reference count alone, so no FreeLibrary may follow.
    if (size == 0 || !GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                             GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                         reinterpret_cast<LPCSTR>(address), &module))
        return false;
    const DWORD n = GetModuleFileNameA(module, path, static_cast<DWORD>(size));
    if (n == 0 || n >= size) return false;
    *base = reinterpret_cast<uint64_t>(module);
    return true;
}

void crash_each_thread(void (*visit)(uint64_t tid, const char* name, void* user), void* user) {
    // The snapshot lists the threads of the whole system whatever process id is passed, hence the
    // owner check below.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 te{};
    // Thread32First fails unless the size is set beforehand.
    te.dwSize = sizeof te;
    const DWORD pid = GetCurrentProcessId();
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == pid) visit(te.th32ThreadID, "", user);
    CloseHandle(snap);
}

size_t walk_host_stack(const CrashEvent& event, uint64_t* out, size_t capacity) {
    CONTEXT ctx{};
    if (event.native) {
        ctx = *context_of(event.native);
        return unwind_from(ctx, out, capacity);
    }
    RtlCaptureContext(&ctx);
    uint64_t scratch[160];
    size_t n = unwind_from(ctx, scratch, 160);
    // Frame 0 is this function. For frames A, B, C, D the copy starts at B, or at C when
    // event.address equals C; a lone frame is kept.
    size_t first = n > 1 ? 1 : 0; // without a context: the caller of this function
    return crash_signals_os::copy_frames(scratch, n, first, event.address, out, capacity);
}

size_t walk_host_stack_with(const CrashEvent& event, uint64_t*, size_t, uint64_t* out, size_t capacity) {
    return walk_host_stack(event, out, capacity); // the Windows walk keeps no shared buffer
}

[[noreturn]] void crash_exit(int code) {
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(code));
    __builtin_unreachable();
}

void crash_sleep_ms(uint32_t ms) {
    Sleep(ms);
}

bool executable_path(char* out, size_t size) {
    if (size == 0) return false;
    DWORD n = GetModuleFileNameA(nullptr, out, static_cast<DWORD>(size));
    // A path that does not fit returns n equal to size, so a cut path counts as failure.
    return n > 0 && n < size;
}

} // namespace zelk::platform
