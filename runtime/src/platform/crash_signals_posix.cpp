// The crash handler's system side on POSIX. Everything reached from a signal uses only calls
// that POSIX lists as async-signal-safe (open, read, write, close, _exit, nanosleep) or raw
// system calls; the stack walk uses the unwinder of the C++ runtime, warmed up at install so
// that it allocates nothing later.
#include "platform/crash_signals.h"
#include "platform/crash_signals_os.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

namespace zelk::platform {
namespace {

int g_probe[2] = {-1, -1};

constexpr int kGreg[kRegCount] = {
    REG_RAX, REG_RBX, REG_RCX, REG_RDX, REG_RSI, REG_RDI, REG_RBP, REG_RSP, REG_R8,
    REG_R9,  REG_R10, REG_R11, REG_R12, REG_R13, REG_R14, REG_R15, REG_RIP, REG_EFL,
};

struct SignalCode {
    int signal;
    uint32_t code;
};
constexpr SignalCode kSignalCodes[] = {
    {SIGILL, kCodeIllegalInstruction},
    {SIGFPE, kCodeIntegerDivide},
    {SIGABRT, kCodeFailFast},
};

uint64_t greg(const void* native, int index) {
    return static_cast<uint64_t>(static_cast<const ucontext_t*>(native)->uc_mcontext.gregs[index]);
}

void deliver(CrashEvent& event, int sig) {
    crash_signals_os::deliver_to_sink(event);
    // The sink returned (it ends the process when it terminates): take the default course.
    signal(sig, SIG_DFL);
    if (sig == SIGABRT) raise(sig);
}

void on_signal(int sig, siginfo_t* si, void* uc) {
    CrashEvent event;
    for (const SignalCode& c : kSignalCodes)
        if (c.signal == sig) event.code = c.code;
    event.native = uc;
    event.address = sig == SIGABRT ? greg(uc, REG_RIP) : reinterpret_cast<uint64_t>(si->si_addr);
    deliver(event, sig);
}

struct Walk {
    uint64_t* out;
    size_t capacity;
    size_t count;
};

_Unwind_Reason_Code collect(_Unwind_Context* ctx, void* arg) {
    auto* w = static_cast<Walk*>(arg);
    int before = 0;
    uint64_t ip = _Unwind_GetIPInfo(ctx, &before);
    if (w->count >= w->capacity) return _URC_END_OF_STACK;
    // A return address points after its call; a signal frame's address is the instruction itself.
    w->out[w->count++] = ip;
    (void)before;
    return _URC_NO_REASON;
}

size_t raw_walk(uint64_t* out, size_t capacity) {
    Walk w{out, capacity, 0};
    _Unwind_Backtrace(collect, &w);
    return w.count;
}

// Reads our own memory through the kernel: no shared state, so any thread's signal handler may
// use it, with or without the crash handler. False only when the kernel answered that the
// address is not readable (EFAULT); *known tells whether the kernel could answer at all.
bool read_own_memory(uint64_t address, void* out, size_t size, bool* known = nullptr) {
    struct iovec local = {out, size};
    struct iovec remote = {reinterpret_cast<void*>(address), size};
    const int saved = errno;
    const ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    const bool answered = n == static_cast<ssize_t>(size) || errno == EFAULT;
    errno = saved;
    if (known) *known = answered;
    return n == static_cast<ssize_t>(size);
}

constexpr size_t kWalkScratch = 160;
// Used only by the thread that owns the crash guard (no per-thread storage: the runtime may
// be loaded late, where static TLS is scarce).
uint64_t t_scratch[kWalkScratch];

uint64_t parse_hex(const char*& p) {
    uint64_t v = 0;
    for (;; ++p) {
        char c = *p;
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return v;
        v = v * 16 + static_cast<uint64_t>(d);
    }
}

uint32_t page_protect(const char* perms) {
    bool r = perms[0] == 'r', w = perms[1] == 'w', x = perms[2] == 'x';
    if (x) return w ? 0x40 : r ? 0x20 : 0x10;
    if (w) return 0x04;
    return r ? 0x02 : 0x01;
}

} // namespace

bool crash_signals_os::install_fatal_handlers() {
    uint64_t warm[4];
    raw_walk(warm, 4); // the unwinder's first use allocates its caches: not in a signal
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = on_signal;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    bool ok = true;
    for (const SignalCode& c : kSignalCodes)
        ok = sigaction(c.signal, &sa, nullptr) == 0 && ok;
    return ok;
}

uint64_t crash_reg(const CrashEvent& event, FaultReg reg) {
    return event.native ? greg(event.native, kGreg[reg]) : 0;
}

int crash_open_truncate(const char* path) {
    return open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

void crash_write(int fd, const char* data, size_t size) {
    while (fd >= 0 && size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void crash_close(int fd) {
    if (fd > 2) close(fd);
}

bool crash_probe_open() {
    if (g_probe[0] >= 0) return true;
    return pipe2(g_probe, O_CLOEXEC | O_NONBLOCK) == 0;
}

bool crash_read_memory(uint64_t address, void* out, size_t size) {
    if (g_probe[0] < 0 || size > 4096) return false;
    if (address + size < address) return false;
    if (size == 0) return true;
    // The kernel copies from our address space: an unreadable range answers EFAULT.
    ssize_t n = write(g_probe[1], reinterpret_cast<const void*>(address), size);
    if (n <= 0) return false;
    ssize_t got = read(g_probe[0], out, static_cast<size_t>(n));
    return n == static_cast<ssize_t>(size) && got == n;
}

// Calls visit(line) for each line of /proc/self/maps, in address order, until it returns true.
// Signal-safe: no allocation, the buffers are the caller's; false when the file cannot be read.
template <class Visit>
bool visit_maps_lines(char* buf, size_t buf_size, char* line, size_t line_size, Visit visit) {
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    size_t len = 0;
    bool stop = false;
    while (!stop) {
        ssize_t n = read(fd, buf, buf_size);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n && !stop; ++i) {
            if (buf[i] != '\n') {
                if (len + 1 < line_size) line[len++] = buf[i];
                continue;
            }
            line[len] = 0;
            len = 0;
            stop = visit(static_cast<const char*>(line));
        }
    }
    close(fd);
    return true;
}

bool crash_query_page(uint64_t address, CrashPage* out) {
    static char buf[8192];
    static char line[512];
    bool found = false;
    visit_maps_lines(buf, sizeof buf, line, sizeof line, [&](const char* p) {
        uint64_t begin = parse_hex(p);
        ++p;
        uint64_t end = parse_hex(p);
        ++p;
        const char* perms = p;
        // As the region query answers: from the address's page to the end of the run of
        // pages alike, with the allocation's start where there is one.
        const uint64_t page = address & ~uint64_t{0xFFF};
        if (address < begin) {
            // The gap before this mapping: free pages.
            *out = CrashPage{page, begin - page, 0, 0x10000, 0x01, 0, 0};
            found = true;
            return true;
        }
        if (address >= end) return false;
        const char* path = strchr(perms, '/');
        // Code files (libraries, the executable) count as images, other files as mapped.
        bool image = path && (strstr(path, ".so") != nullptr || perms[2] == 'x');
        uint32_t type = perms[3] == 's' ? 0x40000u : path ? (image ? 0x1000000u : 0x40000u) : 0x20000u;
        *out = CrashPage{page, end - page, begin, 0x1000, page_protect(perms), page_protect(perms), type};
        found = true;
        return true;
    });
    return found;
}

bool crash_module_at(uint64_t address, char* path, size_t size, uint64_t* base) {
    if (size == 0) return false;
    // On the caller's stack: freeze reports and the crash handler may ask at once.
    char buf[4096];
    char line[512];
    char first_path[512]; // the file of the last mapping at file offset 0
    uint64_t first_begin = 0;
    first_path[0] = 0;
    bool found = false;
    visit_maps_lines(buf, sizeof buf, line, sizeof line, [&](const char* p) {
        // "begin-end perms offset dev inode path"
        const uint64_t begin = parse_hex(p);
        ++p;
        const uint64_t end = parse_hex(p);
        const char* at = strchr(p, ' ');
        if (at) at = strchr(at + 1, ' ');
        if (!at) return false;
        ++at;
        const uint64_t offset = parse_hex(at);
        const char* file = strchr(at, '/');
        if (file && offset == 0) {
            first_begin = begin;
            strncpy(first_path, file, sizeof first_path - 1);
            first_path[sizeof first_path - 1] = 0;
        }
        if (address < begin) return true; // the lines go up: no later one holds it
        if (address >= end) return false;
        if (!file) return true;
        found = true;
        *base = strcmp(first_path, file) == 0 ? first_begin : begin - offset;
        strncpy(path, file, size - 1);
        path[size - 1] = 0;
        return true;
    });
    return found;
}

void crash_each_thread(void (*visit)(uint64_t tid, const char* name, void* user), void* user) {
    int dir = open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return;
    alignas(8) static char ents[4096];
    for (;;) {
        long n = syscall(SYS_getdents64, dir, ents, sizeof ents);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<struct dirent64*>(ents + off);
            off += d->d_reclen;
            if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
            uint64_t tid = 0;
            for (const char* c = d->d_name; *c; ++c)
                tid = tid * 10 + static_cast<uint64_t>(*c - '0');
            char path[64] = "/proc/self/task/";
            size_t pl = strlen(path);
            size_t nl = strnlen(d->d_name, 20);
            memcpy(path + pl, d->d_name, nl);
            memcpy(path + pl + nl, "/comm", 6);
            char name[32] = {};
            int fd = open(path, O_RDONLY | O_CLOEXEC);
            if (fd >= 0) {
                ssize_t r = read(fd, name, sizeof name - 1);
                if (r > 0 && name[r - 1] == '\n') name[r - 1] = 0;
                close(fd);
            }
            visit(tid, name, user);
        }
    }
    close(dir);
}

size_t walk_host_stack(const CrashEvent& event, uint64_t* out, size_t capacity) {
    return walk_host_stack_with(event, t_scratch, kWalkScratch, out, capacity);
}

size_t walk_host_stack_with(const CrashEvent& event, uint64_t* t_scratch, size_t scratch_capacity,
                            uint64_t* out, size_t capacity) {
    size_t n = 0;
    size_t first = 1; // without a context: the caller of this function
    if (event.native) {
        uint64_t rip = greg(event.native, REG_RIP);
        // The unwinder reads the code at an address without unwind tables (to recognise a
        // signal return), so a jump into unmapped memory would fault inside the report. Walk
        // from the return address on top of the stack instead, as if the jump had returned:
        // the interrupted context is rewritten for the walk and then restored.
        uint8_t code = 0;
        uint64_t ret = 0;
        auto* gregs =
            const_cast<ucontext_t*>(static_cast<const ucontext_t*>(event.native))->uc_mcontext.gregs;
        bool known = false;
        const bool unreadable = !read_own_memory(rip, &code, 1, &known) && known;
        if (unreadable && read_own_memory(greg(event.native, REG_RSP), &ret, 8) && ret && capacity > 1 &&
            read_own_memory(ret, &code, 1)) {
            const greg_t saved_rip = gregs[REG_RIP], saved_rsp = gregs[REG_RSP];
            gregs[REG_RIP] = static_cast<greg_t>(ret);
            gregs[REG_RSP] = static_cast<greg_t>(saved_rsp + 8);
            n = raw_walk(t_scratch, scratch_capacity);
            gregs[REG_RIP] = saved_rip;
            gregs[REG_RSP] = saved_rsp;
            out[0] = rip;
            for (size_t i = 0; i < n; ++i)
                if (t_scratch[i] == ret) {
                    size_t k = 1;
                    for (size_t j = i; j < n && k < capacity; ++j)
                        if (t_scratch[j]) out[k++] = t_scratch[j];
                    return k;
                }
        } else if (!unreadable) {
            n = raw_walk(t_scratch, scratch_capacity);
        }
        // Skip the handler's own frames up to the interrupted instruction (the signal frame).
        first = n;
        for (size_t i = 0; i < n; ++i)
            if (t_scratch[i] == rip) {
                first = i;
                break;
            }
        if (first == n) {
            // The unwinder could not pass the failing frame (say a jump to address 0): the
            // instruction and the return address on top of the stack.
            size_t k = 0;
            if (k < capacity) out[k++] = rip;
            ret = 0;
            if (k < capacity && crash_read_memory(greg(event.native, REG_RSP), &ret, 8) && ret)
                out[k++] = ret;
            return k;
        }
    } else {
        n = raw_walk(t_scratch, scratch_capacity);
    }
    // Without a context the event's address is a return address on this stack: the frames
    // above it are the crash handler's own.
    return crash_signals_os::copy_frames(t_scratch, n, first, event.native ? 0 : event.address, out,
                                         capacity);
}

[[noreturn]] void crash_exit(int code) {
    _exit(code);
}

void crash_sleep_ms(uint32_t ms) {
    struct timespec ts {
        static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L
    };
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

bool executable_path(char* out, size_t size) {
    if (size == 0) return false;
    ssize_t n = readlink("/proc/self/exe", out, size - 1);
    if (n <= 0 || static_cast<size_t>(n) >= size - 1) return false;
    out[n] = 0;
    return true;
}

} // namespace zelk::platform
