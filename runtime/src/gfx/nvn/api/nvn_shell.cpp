// The NVN shell over the HLE thunk layer: every table row gets its thunk at start-up; a row is
// a logging stub until its implementation is bound.
#include "gfx/nvn/api/nvn_shell.h"

#include "core/config.h"
#include "core/log.h"
#include "gfx/nvn/api/nvn_object.h"
#include "gfx/nvn/api/nvn_proc_table.h"
#include "guest/hle_thunks.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_map>

namespace zelk::nvn {
namespace {

// Gives the game an address for each NVN entry point it asks for by name and handles calls to
// those without an implementation. install_nvn_shell gives every table row a thunk, a logging stub
// for all but the two loader rows, and keeps its address in this state. register_nvn_proc checks
// an implementation's signature and passes it to bind_nvn_proc, which installs the shell if needed
// and then repoints the thunk. nvn_proc_address looks in the table, then in the extra map, then
// answers with a stub or null. unknown_nvn_proc counts and logs stub calls, and the statistics
// functions read those counters.
struct ShellState {
    std::atomic<bool> implemented[kNvnProcCount] = {};
    std::atomic<uint64_t> stub_calls[kNvnProcCount] = {};
    uint64_t row_address[kNvnProcCount] = {}; // written once before installed is published
    std::atomic<uint64_t> stub_total{0};
    std::atomic<uint64_t> unlisted_total{0};
    std::atomic<bool> installed{false};
    std::mutex shell_mutex;
    std::mutex extra_mutex;
    // Names outside the table with their implementations; a thunk is requested for one only when
    // nvn_proc_address is asked for it.
    std::unordered_map<std::string, GuestFn> extra;
    std::mutex unlisted_mutex;
    // Calls per name outside the table. The names are not known in advance, so this is a locked
    // map and not an array of atomics.
    std::unordered_map<std::string, uint64_t> unlisted;
};

// Built on first use, so a registration made during static initialisation still finds it
// constructed.
ShellState& state() {
    static ShellState s;
    return s;
}

// p and S are 64-bit values in integer registers, as l is.
char fold(char c) {
    return c == 'p' || c == 'S' ? 'l' : c;
}

bool classes_match(const NvnProcRow& row, char ret, const char* args) {
    // Return classes must agree after folding, except that these two rows, void in the table, also
    // accept a pointer result.
    bool ret_ok =
        fold(ret) == fold(row.ret) || (ret == 'p' && row.ret == 'v' &&
                                       (std::strcmp(row.name, "nvnMemoryPoolBuilderGetMemory") == 0 ||
                                        std::strcmp(row.name, "nvnCommandBufferGetMemoryCallbackData") == 0));
    if (!ret_ok) return false;
    const char* a = args ? args : "";
    const char* b = row.args;
    for (; *a && *b; ++a, ++b)
        if (fold(*a) != fold(*b)) return false;
    // Both lists must end together: pS matches ll, but pi against pil stops with l left over and
    // fails.
    return *a == 0 && *b == 0;
}

int64_t log_first_limit() {
    return nvn_log_first_calls();
}

} // namespace

bool nvn_shell_installed() {
    return state().installed.load(std::memory_order_acquire);
}

// Double-checked: the acquire load lets later callers skip the lock, and the second check under
// the lock stops two first callers from both registering the rows.
void install_nvn_shell() {
    ShellState& s = state();
    if (s.installed.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(s.shell_mutex);
    if (s.installed.load(std::memory_order_relaxed)) return;
    for (size_t i = 0; i < kNvnProcCount; ++i) {
        const char* name = nvn_proc_row(i).name;
        GuestFn fn = unknown_nvn_proc;
        if (std::strcmp(name, "nvnBootstrapLoader") == 0) fn = nvn_bootstrap_loader;
        if (std::strcmp(name, "nvnDeviceGetProcAddress") == 0) fn = nvn_device_get_proc_address;
        s.row_address[i] = register_hle_function(name, fn);
    }
    s.implemented[nvn_proc_index("nvnBootstrapLoader")].store(true, std::memory_order_relaxed);
    s.implemented[nvn_proc_index("nvnDeviceGetProcAddress")].store(true, std::memory_order_relaxed);
    // Released last, so a thread that sees installed as true also sees every row_address and the
    // two implemented flags.
    s.installed.store(true, std::memory_order_release);
    log_message(LOG_INFO, "nvn",
                "NVN shell installed: %zu entry points (2 implemented, %zu logging stubs), %zu object sizes",
                kNvnProcCount, kNvnProcCount - 2, static_cast<size_t>(37));
}

bool bind_nvn_proc(const char* name, GuestFn fn) {
    int32_t i = nvn_proc_index(name);
    if (i < 0 || !fn) return false;
    // The shell goes in first; installing it after this binding would register the logging stub
    // over fn.
    install_nvn_shell();
    register_hle_function(name, fn);
    state().implemented[i].store(true, std::memory_order_release);
    return true;
}

bool register_nvn_proc(const char* name, GuestFn fn, char ret, const char* args) {
    int32_t i = nvn_proc_index(name);
    if (i < 0) {
        log_message(LOG_ERROR, "nvn", "implementation of %s: not an NVN entry point of the table",
                    name ? name : "(null)");
        return false;
    }
    const NvnProcRow& row = nvn_proc_row(static_cast<size_t>(i));
    if (row.args[0] != '?' && !classes_match(row, ret, args)) {
        log_message(LOG_ERROR, "nvn", "implementation of %s has classes %c(%s) but the table says %c(%s)",
                    name, ret, args ? args : "", row.ret, row.args);
        return false;
    }
    return bind_nvn_proc(name, fn);
}

bool register_nvn_extra(const char* name, GuestFn fn) {
    // Table names are refused here, because nvn_proc_address finds the row first and would never
    // reach the extra entry.
    if (!name || !fn || nvn_proc_index(name) >= 0) return false;
    ShellState& s = state();
    std::lock_guard<std::mutex> lock(s.extra_mutex);
    s.extra[name] = fn;
    return true;
}

// Exactly these two spellings count; Null or an empty text selects the stub.
bool unknown_mode_from_text(const std::string& text) {
    return text == "null" || text == "NULL";
}

bool unknown_nvn_mode() {
    static const bool null_mode = unknown_mode_from_text(get_string("nvn", "unknown", "stub"));
    return null_mode;
}

uint64_t nvn_proc_address(const char* name) {
    if (!name || !*name) return 0;
    install_nvn_shell();
    ShellState& s = state();
    // A row's thunk keeps its address when its implementation is bound.
    if (int32_t row = nvn_proc_index(name); row >= 0) return s.row_address[row];
    GuestFn extra = nullptr;
    {
        // The function is copied out so the lock is released before the thunk is registered.
        std::lock_guard<std::mutex> lock(s.extra_mutex);
        auto it = s.extra.find(name);
        if (it != s.extra.end()) extra = it->second;
    }
    if (extra) return register_hle_function(name, extra);
    // A name without the nvn prefix gets null in either mode, while nvnFoo gets a stub unless the
    // mode is null.
    if (std::strncmp(name, "nvn", 3) != 0 || unknown_nvn_mode()) {
        log_message(LOG_WARN, "nvn", "NVN proc %s requested: not in the table, answering null", name);
        return 0;
    }
    static std::once_flag notice;
    std::call_once(notice, [] {
        log_message(
            LOG_INFO, "nvn",
            "NVN functions the game asks for by name that the table does not have get a logging stub; a "
            "call to one is logged as UNKNOWN NVN PROC (names at trace level)");
    });
    if (log_enabled(LOG_TRACE))
        log_message(LOG_TRACE, "nvn", "NVN proc requested by name: %s (not in the table): logging stub",
                    name);
    // Registered under the requested name, which unknown_nvn_proc reads back through
    // current_hle_name to count and log each name apart.
    return register_hle_function(name, unknown_nvn_proc);
}

namespace {

void answer_proc(GuestContext* ctx, const char* what, uint64_t name_address) {
    const char* name = reinterpret_cast<const char*>(name_address);
    uint64_t address = nvn_proc_address(name);
    // x30 holds the return address, so the calling instruction is 4 bytes before it.
    if (log_enabled(LOG_DEBUG))
        log_message(LOG_DEBUG, "nvn", "%s(\"%s\") -> 0x%llx, caller=0x%llx", what, name ? name : "(null)",
                    static_cast<unsigned long long>(address),
                    static_cast<unsigned long long>(ctx->x[30] - 4));
    ctx->x[0] = address;
}

} // namespace

void nvn_bootstrap_loader(GuestContext* ctx) {
    answer_proc(ctx, "nvnBootstrapLoader", ctx->x[0]);
}
// The name is the second argument here, so it is in x1, not x0.
void nvn_device_get_proc_address(GuestContext* ctx) {
    answer_proc(ctx, "nvnDeviceGetProcAddress", ctx->x[1]);
}

void nvn_noop_proc(GuestContext* ctx) {
    end_of_call(ctx);
}
void nvn_zero_proc(GuestContext* ctx) {
    ctx->x[0] = 0;
    end_of_call(ctx);
}

std::string format_stub_args(const char* letters, const GuestContext* ctx) {
    std::string out;
    char piece[65];
    // With no known classes there is nothing to decode, so all eight integer argument registers
    // are shown raw.
    if (letters[0] == '?') {
        for (int r = 0; r < 8; ++r) {
            std::snprintf(piece, sizeof piece, "%sx%d=0x%llx", r ? " " : "", r,
                          static_cast<unsigned long long>(ctx->x[r]));
            out += piece;
        }
        return out;
    }
    // Integer and vector arguments are numbered apart, as in the AArch64 calling convention: for
    // pfi with x0=0x10, v0=1.5 and x1=5 the text is p=0x10 f=1.5 i=5.
    int next_x = 0, next_v = 0;
    for (const char* l = letters; *l; ++l) {
        const bool vector = *l == 'f' || *l == 'd';
        int& next = vector ? next_v : next_x;
        const int reg = next++;
        // Only eight registers of each kind carry arguments; a later one is on the stack and is
        // shown without its value.
        if (reg >= 8) {
            std::snprintf(piece, sizeof piece, "stack");
        } else if (*l == 'f') {
            uint32_t bits = static_cast<uint32_t>(ctx->v[reg].lo);
            float f;
            std::memcpy(&f, &bits, sizeof f);
            std::snprintf(piece, sizeof piece, "f=%g", static_cast<double>(f));
        } else if (*l == 'd') {
            double d;
            std::memcpy(&d, &ctx->v[reg].lo, sizeof d);
            std::snprintf(piece, sizeof piece, "d=%g", d);
        } else if (*l == 'i') {
            std::snprintf(piece, sizeof piece, "i=%d", static_cast<int32_t>(ctx->x[reg]));
        } else {
            std::snprintf(piece, sizeof piece, "%c=0x%llx", *l, static_cast<unsigned long long>(ctx->x[reg]));
        }
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

void unknown_nvn_proc(GuestContext* ctx) {
    ShellState& s = state();
    const char* name = current_hle_name();
    if (!name) name = "?";
    const int32_t row = nvn_proc_index(name);
    uint64_t call = 0;
    if (row >= 0) {
        call = s.stub_calls[row].fetch_add(1, std::memory_order_relaxed) + 1;
        s.stub_total.fetch_add(1, std::memory_order_relaxed);
    } else {
        s.unlisted_total.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard<std::mutex> lock(s.unlisted_mutex);
        call = ++s.unlisted[name];
    }
    const unsigned long long caller = ctx->x[30] - 4;
    const int64_t limit = log_first_limit();
    // With a limit of 3, calls 1 to 3 are logged here; from call 4 a table row shows only at trace
    // level and an unlisted name is just counted.
    if (static_cast<int64_t>(call) <= limit) {
        if (row >= 0)
            log_message(LOG_INFO, "nvn", "STUB %s(%s) returns 0, caller=0x%llx, call #%llu", name,
                        format_stub_args(nvn_proc_row(row).args, ctx).c_str(), caller,
                        static_cast<unsigned long long>(call));
        else
            log_message(
                LOG_WARN, "nvn",
                "UNKNOWN NVN PROC %s(x0=0x%llx x1=0x%llx x2=0x%llx x3=0x%llx) returns 0, caller=0x%llx, call "
                "#%llu",
                name, static_cast<unsigned long long>(ctx->x[0]), static_cast<unsigned long long>(ctx->x[1]),
                static_cast<unsigned long long>(ctx->x[2]), static_cast<unsigned long long>(ctx->x[3]),
                caller, static_cast<unsigned long long>(call));
    } else if (row >= 0 && log_enabled(LOG_TRACE)) {
        log_message(LOG_TRACE, "nvn", "STUB %s(%s) caller=0x%llx call #%llu", name,
                    format_stub_args(nvn_proc_row(row).args, ctx).c_str(), caller,
                    static_cast<unsigned long long>(call));
    }
    // Both result registers are cleared, so a caller expecting an integer, pointer or
    // floating-point result reads zero. The arguments have to be formatted before x0 is
    // overwritten.
    ctx->x[0] = 0;
    ctx->v[0].lo = 0;
    ctx->v[0].hi = 0;
}

size_t count_implemented_procs() {
    size_t n = 0;
    for (const auto& f : state().implemented)
        n += f.load(std::memory_order_relaxed) ? 1 : 0;
    return n;
}

bool nvn_proc_implemented(size_t row) {
    return row < kNvnProcCount && state().implemented[row].load(std::memory_order_relaxed);
}

uint64_t stub_call_total() {
    return state().stub_total.load(std::memory_order_relaxed);
}
uint64_t unlisted_call_total() {
    return state().unlisted_total.load(std::memory_order_relaxed);
}

// A row stubbed earlier but bound since is left out, although its calls stay in stub_total.
size_t stub_rows_called() {
    ShellState& s = state();
    size_t n = 0;
    for (size_t i = 0; i < kNvnProcCount; ++i)
        if (s.stub_calls[i].load(std::memory_order_relaxed) &&
            !s.implemented[i].load(std::memory_order_relaxed))
            ++n;
    return n;
}

// Includes rows bound since their stub calls, with the flag to tell them apart. Rows with equal
// counts come in no fixed order.
std::vector<CalledProc> called_procs() {
    ShellState& s = state();
    std::vector<CalledProc> out;
    for (size_t i = 0; i < kNvnProcCount; ++i) {
        uint64_t c = s.stub_calls[i].load(std::memory_order_relaxed);
        if (c) out.push_back({i, c, s.implemented[i].load(std::memory_order_relaxed)});
    }
    std::sort(out.begin(), out.end(),
              [](const CalledProc& a, const CalledProc& b) { return a.stub_calls > b.stub_calls; });
    return out;
}

std::string format_proc_statistics() {
    char line[160];
    std::snprintf(line, sizeof line, "%zu entry points, %zu implemented; stub calls %llu (%zu distinct)\n",
                  kNvnProcCount, count_implemented_procs(),
                  static_cast<unsigned long long>(stub_call_total()), stub_rows_called());
    std::string out = line;
    out += "Most called stubs\n";
    size_t shown = 0;
    for (const CalledProc& c : called_procs()) {
        // Skipped before shown is counted, so bound rows use up none of the 12 places.
        if (c.implemented) continue;
        if (shown++ == 12) break;
        std::snprintf(line, sizeof line, "%8llu  %s\n", static_cast<unsigned long long>(c.stub_calls),
                      nvn_proc_row(c.row).name);
        out += line;
    }
    if (shown == 0) out += "none called\n";
    return out;
}

} // namespace zelk::nvn
