// The fault chain on POSIX: SIGSEGV, SIGBUS and SIGTRAP share one SA_SIGINFO dispatcher on an
// alternate stack, which walks the ordered handler list (fault_chain.cpp).
#include "platform/fault_chain.h"
#include "platform/faults.h"

#include <atomic>
#include <csignal>
#include <cstring>
#include <mutex>
#include <vector>

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

namespace zelk::platform {
namespace {

constexpr size_t kFaultStackSize = 64 * 1024;

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGTRAP};
struct sigaction g_previous[3];

// 0: no fault stack yet, 1: one the thread had already, 2: one of ours (given back at its end).
thread_local uint8_t t_has_stack = 0;

// Register slots of the system's context record, in the order of FaultReg.
constexpr int kGregIndex[kRegCount] = {
    REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_R8,
    REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_EFL,
};

// Page-fault error code bits.
constexpr uint64_t kErrWrite = 0x2;
constexpr uint64_t kErrFetch = 0x10;

int signal_slot(int sig) {
    for (int i = 0; i < 3; ++i)
        if (kSignals[i] == sig) return i;
    return -1;
}

void pass_on(int sig, siginfo_t* si, void* uc) {
    int slot = signal_slot(sig);
    const struct sigaction& prev = g_previous[slot];
    if ((prev.sa_flags & SA_SIGINFO) && prev.sa_sigaction) {
        prev.sa_sigaction(sig, si, uc);
        return;
    }
    if (!(prev.sa_flags & SA_SIGINFO) && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN) {
        prev.sa_handler(sig);
        return;
    }
    // Default action: let the fault happen again without us (a trap is raised explicitly,
    // because the instruction after it would not trap again).
    signal(sig, SIG_DFL);
    if (sig == SIGTRAP) raise(sig);
}

void dispatch(int sig, siginfo_t* si, void* uc_raw) {
    auto* uc = static_cast<ucontext_t*>(uc_raw);
    FaultInfo info;
    info.signal = sig;
    info.code = si->si_code;
    info.native = uc;
    info.address = reinterpret_cast<uint64_t>(si->si_addr);
    if (sig == SIGTRAP) {
        info.kind = si->si_code == TRAP_TRACE ? FaultKind::single_step : FaultKind::breakpoint;
        info.address = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    } else {
        info.kind = sig == SIGBUS ? FaultKind::bus_error : FaultKind::access_violation;
        // A general-protection fault (a non-canonical address) comes without an address.
        if (si->si_code == SI_KERNEL && info.address == 0) info.address = kNonCanonicalAddress;
        uint64_t err = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]);
        info.access = (err & kErrFetch)   ? AccessKind::execute
                      : (err & kErrWrite) ? AccessKind::write
                                          : AccessKind::read;
    }
    if (fault_chain::run_handlers(info)) return;
    fault_chain::report_unhandled(info);
    pass_on(sig, si, uc_raw);
}

} // namespace

bool fault_chain::install_dispatcher() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = dispatch;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    bool ok = true;
    for (int i = 0; i < 3; ++i)
        ok = sigaction(kSignals[i], &sa, &g_previous[i]) == 0 && ok;
    return ok;
}

uint64_t fault_reg(const FaultInfo& info, FaultReg reg) {
    if (!info.native || reg < 0 || reg >= kRegCount) return 0;
    auto* uc = static_cast<const ucontext_t*>(info.native);
    return static_cast<uint64_t>(uc->uc_mcontext.gregs[kGregIndex[reg]]);
}

void set_fault_reg(FaultInfo& info, FaultReg reg, uint64_t value) {
    if (!info.native || reg < 0 || reg >= kRegCount) return;
    auto* uc = static_cast<ucontext_t*>(info.native);
    uc->uc_mcontext.gregs[kGregIndex[reg]] = static_cast<greg_t>(value);
}

namespace {

// Fault stacks are kept for the next thread: a host thread that ends gives its stack back once
// it has turned it off (release_fault_stack), so a game that starts threads again and again maps
// no new ones (and leaks none). No thread-local state is added for this: the library keeps its
// initial-exec thread-local block small enough to be loaded late.
struct FaultStacks {
    std::mutex mutex;
    std::vector<void*> free; // the guard page's address; the stack follows it
};
FaultStacks& g_fault_stacks = *new FaultStacks; // never destroyed: threads end during exit
constexpr size_t kKeptFaultStacks = 16;

size_t page_size() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

void* take_fault_stack() {
    {
        std::lock_guard<std::mutex> lock(g_fault_stacks.mutex);
        if (!g_fault_stacks.free.empty()) {
            void* mapping = g_fault_stacks.free.back();
            g_fault_stacks.free.pop_back();
            return mapping;
        }
    }
    const size_t page = page_size();
    void* mem =
        mmap(nullptr, kFaultStackSize + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) return nullptr;
    mprotect(mem, page, PROT_NONE); // guard below the stack
    return mem;
}

// Back to the pool, or unmapped when it is full.
void give_back_fault_stack(void* mapping) {
    {
        std::lock_guard<std::mutex> lock(g_fault_stacks.mutex);
        if (g_fault_stacks.free.size() < kKeptFaultStacks) {
            g_fault_stacks.free.push_back(mapping);
            return;
        }
    }
    munmap(mapping, kFaultStackSize + page_size());
}

} // namespace

// One call gives the thread our stack and tells what it had before: a thread we made has none,
// and one that had a stack of its own gets it back.
bool ensure_fault_stack() {
    if (t_has_stack) return true;
    void* mem = take_fault_stack();
    if (!mem) return false;
    stack_t ss;
    ss.ss_sp = static_cast<char*>(mem) + page_size();
    ss.ss_size = kFaultStackSize;
    ss.ss_flags = 0;
    stack_t before{};
    if (sigaltstack(&ss, &before) != 0) {
        // Refused while the thread runs on a stack it has (a handler calls this).
        give_back_fault_stack(mem);
        stack_t current;
        if (sigaltstack(nullptr, &current) != 0 || (current.ss_flags & SS_DISABLE) || !current.ss_sp)
            return false;
        t_has_stack = 1;
        return true;
    }
    if (!(before.ss_flags & SS_DISABLE) && before.ss_sp) {
        before.ss_flags &= ~SS_ONSTACK;
        sigaltstack(&before, nullptr);
        give_back_fault_stack(mem);
        t_has_stack = 1;
        return true;
    }
    t_has_stack = 2;
    return true;
}

void release_fault_stack() {
    if (t_has_stack != 2) return;
    // One call turns it off and names it; refused while a handler runs on it.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    stack_t current;
    if (sigaltstack(&off, &current) != 0 || !current.ss_sp) return;
    t_has_stack = 0;
    give_back_fault_stack(static_cast<char*>(current.ss_sp) - page_size());
}

} // namespace zelk::platform
