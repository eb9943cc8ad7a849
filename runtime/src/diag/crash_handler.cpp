// The crash handler's triggers and the writing of the report. The report is built into static
// buffers and written with plain descriptor writes before anything that could wait (the log,
// the callback); a watcher thread, woken on every trigger, ends the process 10 s later in case
// one of those waits on a lock the crashed thread holds.
#include "diag/crash_handler.h"

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "core/config.h"
#include "core/log.h"
#include "diag/crash_report.h"
#include "guest/guest_interface.h"
#include "guest/heap.h"
#include "platform/crash_signals.h"
#include "platform/sync.h"
#include "platform/thread_info.h"

// The pure virtual call of the crash test. The classes have external linkage: with every class
// derived from Abstract in sight (an anonymous namespace), the compiler proved the only
// override empty and dropped the call, and the test kind went on.
namespace zelk::crash_test {
struct Abstract {
    Abstract();
    virtual ~Abstract() = default;
    virtual void run() = 0;
};
struct Concrete : Abstract {
    void run() override;
};

Abstract* volatile g_pure_target = nullptr;
// Calling the pure function from the base constructor reaches __cxa_pure_virtual.
__attribute__((noinline)) void call_run(Abstract* a) {
    g_pure_target = a;
    g_pure_target->run();
}
Abstract::Abstract() {
    call_run(this);
}
void Concrete::run() {
    g_pure_target = nullptr;
}
} // namespace zelk::crash_test

namespace zelk {
namespace {

constexpr size_t kReportSize = 64 * 1024;

struct CrashState {
    std::mutex mutex; // options and path; the handlers read them without it
    std::atomic<bool> terminate{true};
    std::atomic<uint32_t> exit_code{4};
    std::atomic<void (*)(const char*, uint64_t)> callback{nullptr};
    std::atomic<uint64_t> user_value{0};
    std::string given_path;
    char path[1024] = {}; // the resolved report path; empty when it does not fit
    bool installed = false;
    std::atomic<uint64_t> owner{0};
    int watcher = -1;
};

CrashState& state() {
    static CrashState* s = new CrashState; // lives past static destruction: handlers run late
    return *s;
}

char g_body[kReportSize];
char g_final[kReportSize + 2048];
char g_line[2048];

void signal_watcher() {
    int fd = state().watcher;
    if (fd >= 0) platform::event_fd_signal(fd);
}

// One thread reports at a time; a second failure on the reporting thread ends the process.
void enter_crash_handling() {
    CrashState& s = state();
    uint64_t me = platform::current_thread_id();
    for (;;) {
        uint64_t expected = 0;
        if (s.owner.compare_exchange_strong(expected, me)) return;
        if (expected == me) {
            static const char kText[] = "zelk: second exception inside the crash handler, terminating\n";
            platform::crash_write(platform::kCrashStderr, kText, sizeof kText - 1);
            platform::crash_exit(static_cast<int>(s.exit_code.load()));
        }
        platform::crash_sleep_ms(50);
    }
}

void leave_crash_handling() {
    state().owner.store(0);
}

void log_report(const char* text, size_t size) {
    // Every line at level 0 under "crash"; this may wait on the log's lock (the watcher runs).
    size_t start = 0;
    for (size_t i = 0; i <= size; ++i) {
        if (i < size && text[i] != '\n') continue;
        if (i > start || i < size) {
            size_t n = i - start;
            if (n >= sizeof g_line) n = sizeof g_line - 1;
            memcpy(g_line, text + start, n);
            g_line[n] = 0;
            if (i < size || n > 0) log_message(LOG_ERROR, "crash", "%s", g_line);
        }
        start = i + 1;
    }
    flush_log_now();
}

void write_crash_report(const char* body, size_t body_size) {
    ReportText final_text(g_final, sizeof g_final);
    append_likely_causes(final_text);
    if (final_text.size()) final_text.nl();
    final_text.put(body, body_size);
    CrashState& s = state();
    if (s.path[0]) {
        int fd = platform::crash_open_truncate(s.path);
        platform::crash_write(fd, final_text.data(), final_text.size());
        platform::crash_close(fd);
    }
    platform::crash_write(platform::kCrashStderr, final_text.data(), final_text.size());
    log_report(final_text.data(), final_text.size());
    if (auto cb = s.callback.load()) cb(final_text.data(), s.user_value.load());
}

// Enter, report, end (or leave when the caller keeps the process).
void report(const platform::CrashEvent& event, const char* message) {
    signal_watcher();
    enter_crash_handling();
    ReportText body(g_body, sizeof g_body);
    build_crash_report(event, message, body);
    write_crash_report(body.data(), body.size());
    if (state().terminate.load()) platform::crash_exit(static_cast<int>(state().exit_code.load()));
    leave_crash_handling();
}

void on_crash_signal(const platform::CrashEvent& event) {
    // glibc's heap and fortify checks end in abort: every SIGABRT is this one trigger.
    report(event, event.code == platform::kCodeFailFast
                      ? "ABORT (abort(), or std::terminate: an uncaught C++ exception)"
                      : nullptr);
}

__attribute__((noinline)) void fail_fast_here(const char* message, uint32_t code, uint64_t address) {
    platform::CrashEvent event;
    event.code = code;
    event.address = address;
    report(event, message);
}

[[noreturn]] void on_terminate() {
    fail_fast_here("STD::TERMINATE (an uncaught C++ exception, or one leaving a noexcept function)",
                   platform::kCodeFailFast, reinterpret_cast<uint64_t>(__builtin_return_address(0)));
    std::abort();
}

void on_guest_exception(uint32_t code) {
    fail_fast_here(nullptr, code, reinterpret_cast<uint64_t>(__builtin_return_address(0)));
}

void watcher_main(int fd) {
    platform::set_current_thread_name("crash watcher");
    platform::event_fd_wait(fd);
    platform::crash_sleep_ms(10000);
    platform::crash_exit(static_cast<int>(state().exit_code.load()));
}

volatile int g_sink_int = 0;

// A write to the null page. The store is volatile and out of line: through a plain pointer the
// compiler may drop a store it can prove nothing reads (it did, and the test kind went on).
__attribute__((noinline)) void write_null_page() {
    volatile int* volatile target = nullptr;
    *target = 1;
    asm volatile("" ::: "memory");
}

void run_crash_test(std::string kind) {
    platform::set_current_thread_name("crash test");
    int64_t after = get_int("test", "crash_after_s", 30);
    after = after < 0 ? 0 : after > 86400 ? 86400 : after;
    platform::crash_sleep_ms(static_cast<uint32_t>(after * 1000));
    log_message(LOG_WARN, "crash", "[test] crash_kind = %s: failing now", kind.c_str());
    flush_log_now();
    if (kind == "heap") {
        // A double free: glibc's heap check notices it and aborts.
        void* p = malloc(64);
        g_sink_int = static_cast<int>(reinterpret_cast<uintptr_t>(p) & 1);
        free(p);
        free(*const_cast<void* volatile*>(&p));
        for (int i = 0; i < 64; ++i)
            free(malloc(64));
    } else if (kind == "abort") {
        std::abort();
    } else if (kind == "terminate") {
        std::thread t([] { throw std::runtime_error("[test] crash_kind = terminate"); });
        t.join();
    } else if (kind == "purecall") {
        crash_test::Concrete c;
    } else if (kind == "invalid_parameter") {
        // The fortified copy notices the short buffer and aborts.
        char buf[4];
        const char* volatile src = "too long for the buffer";
        __builtin___strcpy_chk(buf, src, sizeof buf);
        g_sink_int = buf[0];
    } else if (kind == "null_write") {
        write_null_page();
    }
    log_message(LOG_WARN, "crash", "[test] crash_kind = %s: the process went on", kind.c_str());
}

} // namespace

std::string crash_report_path() {
    char exe[1024];
    if (!platform::executable_path(exe, sizeof exe)) return {};
    std::string p = exe;
    size_t slash = p.find_last_of("/\\");
    size_t dot = p.find_last_of('.');
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) p.resize(dot);
    return p + "_crash.txt";
}

std::string current_crash_report_path() {
    CrashState& s = state();
    std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
    if (!s.given_path.empty()) return s.given_path;
    return crash_report_path();
}

void install_crash_handler(const CrashOptions& options) {
    CrashState& s = state();
    std::string test_kind;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        s.terminate.store(options.terminate);
        s.exit_code.store(options.exit_code);
        s.callback.store(options.callback);
        s.user_value.store(options.user_value);
        s.given_path = options.report_path ? options.report_path : "";
        std::string path = s.given_path.empty() ? crash_report_path() : s.given_path;
        if (path.size() < sizeof s.path) {
            memcpy(s.path, path.c_str(), path.size() + 1);
        } else {
            s.path[0] = 0;
        }
        if (s.installed) return;
        if (options.terminate && s.watcher < 0) {
            s.watcher = platform::event_fd_create();
            if (s.watcher >= 0) std::thread(watcher_main, s.watcher).detach();
        }
        platform::crash_probe_open();
        platform::install_crash_signals(on_crash_signal);
        std::set_terminate(on_terminate);
        set_guest_exception_sink(on_guest_exception);
        s.installed = true;
        test_kind = get_string("test", "crash_kind", "");
    }
    log_message(LOG_DEBUG, "diag", "crash handler installed, report %s", s.path);
    if (!test_kind.empty()) std::thread(run_crash_test, test_kind).detach();
}

void set_likely_cause(const char* text) {
    set_general_hint(text);
}
void set_memory_likely_cause(const char* text) {
    mem::set_likely_cause(text);
}

std::string likely_cause_text() {
    char buf[1400];
    ReportText out(buf, sizeof buf);
    append_likely_causes(out);
    return std::string(out.data(), out.size());
}

void report_fail_fast(const char* message, uint32_t code) {
    fail_fast_here(message, code, reinterpret_cast<uint64_t>(__builtin_return_address(0)));
}

std::string describe_current_exception(uint32_t code, uint64_t address) {
    platform::CrashEvent event;
    event.code = code;
    event.address = address;
    enter_crash_handling();
    ReportText body(g_body, sizeof g_body);
    build_crash_report(event, nullptr, body);
    std::string text(body.data(), body.size());
    leave_crash_handling();
    return text;
}

} // namespace zelk

// Our own pure-call handler, so the report names the call.
extern "C" void __cxa_pure_virtual() {
    zelk::report_fail_fast("PURE VIRTUAL CALL (an object used while or after it was destroyed)", 0xC0000409u);
    std::abort();
}
