#pragma once
// Runs a part of a test in a child process of its own: cases that end the process, or that set
// process-wide state read once (fault modes, settings). POSIX forks. Windows has no fork: the test
// program runs again with only the current test selected and the case's name in the environment,
// and that run carries out the body when it reaches the same call (the test's set-up before it
// runs again, as it would in a forked copy).
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace qorn_test {

struct ChildExit {
    int code = -1;  // the exit code, when the child exited
    int signal = 0; // what ended it otherwise (an access violation on Windows reads as SIGSEGV)
};

#ifdef _WIN32
namespace detail {

inline ChildExit exit_of(DWORD code) {
    ChildExit r;
    if (code == 0xC0000005u)
        r.signal = SIGSEGV;
    else if (code >= 0xC0000000u)
        r.signal = SIGABRT;
    else
        r.code = static_cast<int>(code);
    return r;
}

// The test program again, with only the current test selected and the case's name in the
// environment; a null handle when it could not start.
inline HANDLE start_rerun(const std::string& id) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    char exe[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string cmd = std::string("\"") + exe +
                      "\" --gtest_catch_exceptions=0 --gtest_filter=" + test->test_suite_name() + "." +
                      test->name();
    std::fflush(nullptr);
    SetEnvironmentVariableA("QORN_CHILD_CASE", id.c_str());
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableA("QORN_CHILD_CASE", nullptr);
    if (!started) {
        std::fprintf(stderr, "child case %s: CreateProcess failed (%lu)\n", id.c_str(), GetLastError());
        return nullptr;
    }
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

} // namespace detail
#endif

// Whether this process is the child run of case `id`. Always false on POSIX, where the child is
// a forked copy; on Windows a test whose child needs more than the state before the call (a
// scratch folder made by the parent, say) checks this first and takes that state from the
// environment.
inline bool is_child_run(const std::string& id) {
#ifdef _WIN32
    const char* want = std::getenv("QORN_CHILD_CASE");
    return want && id == want;
#else
    (void)id;
    return false;
#endif
}

// body ends the child with _exit(code); returning from it exits 0.
inline ChildExit run_child_case(const std::string& id, const std::function<void()>& body) {
    ChildExit r;
#ifdef _WIN32
    if (const char* want = std::getenv("QORN_CHILD_CASE")) {
        if (id != want) return ChildExit{0, 0}; // another case of the same test: the parent runs it
        // An access violation nobody handles ends the process at once with its code (no debugger).
        SetUnhandledExceptionFilter([](EXCEPTION_POINTERS* e) -> LONG {
            TerminateProcess(GetCurrentProcess(), e->ExceptionRecord->ExceptionCode);
            return EXCEPTION_EXECUTE_HANDLER;
        });
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    HANDLE process = detail::start_rerun(id);
    if (!process) return r;
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    // An exception status reads as a signal: say which, so a rare death names its cause.
    if (code >= 0xC0000000u)
        std::fprintf(stderr, "child case %s: ended with status 0x%08lx\n", id.c_str(), code);
    r = detail::exit_of(code);
#else
    (void)id; // a forked child runs the body where it is
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return r;
    if (WIFEXITED(status))
        r.code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        r.signal = WTERMSIG(status);
#endif
    return r;
}

// A child started by start_child_case that runs beside the test until it is killed: for cases
// that end a process at a moment of the test's choosing (a crash in the middle of a write).
class RunningChild {
  public:
    RunningChild() = default;
    RunningChild(const RunningChild&) = delete;
    RunningChild& operator=(const RunningChild&) = delete;
    RunningChild(RunningChild&& o) noexcept { swap(o); }
    RunningChild& operator=(RunningChild&& o) noexcept {
        swap(o);
        return *this;
    }
    ~RunningChild() { kill_and_wait(); }

    bool started() const {
#ifdef _WIN32
        return process_ != nullptr;
#else
        return pid_ > 0;
#endif
    }

    // Ends the child at once (SIGKILL; TerminateProcess on Windows) unless it already ended, and
    // reaps it. `killed` in the result tells which of the two happened.
    ChildExit kill_and_wait(bool* killed = nullptr) {
        ChildExit r;
        if (killed) *killed = false;
#ifdef _WIN32
        if (!process_) return r;
        if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
            TerminateProcess(process_, kKilledCode);
            if (killed) *killed = true;
        }
        WaitForSingleObject(process_, INFINITE);
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        CloseHandle(process_);
        process_ = nullptr;
        r = detail::exit_of(code);
        if (code == kKilledCode) r = ChildExit{-1, 9}; // reads as SIGKILL, which Windows does not name
#else
        if (pid_ <= 0) return r;
        ::kill(pid_, SIGKILL);
        int status = 0;
        if (waitpid(pid_, &status, 0) == pid_) {
            if (WIFEXITED(status))
                r.code = WEXITSTATUS(status);
            else if (WIFSIGNALED(status))
                r.signal = WTERMSIG(status);
            if (killed) *killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        }
        pid_ = 0;
#endif
        return r;
    }

  private:
    friend RunningChild start_child_case(const std::string& id, const std::function<void()>& body);
#ifdef _WIN32
    static constexpr DWORD kKilledCode = 0x4B494C4C; // what TerminateProcess leaves as the exit code
    HANDLE process_ = nullptr;
    void swap(RunningChild& o) noexcept {
        std::swap(process_, o.process_);
    }
#else
    pid_t pid_ = 0;
    void swap(RunningChild& o) noexcept {
        std::swap(pid_, o.pid_);
    }
#endif
};

// Starts body in a child and returns at once. body should not return (it runs until killed); if
// it does, the child exits 0. On Windows the child is the test program run again (see
// is_child_run): there this call runs body and never returns.
inline RunningChild start_child_case(const std::string& id, const std::function<void()>& body) {
    RunningChild c;
#ifdef _WIN32
    if (is_child_run(id)) {
        body();
        std::fflush(nullptr);
        _exit(0);
    }
    c.process_ = detail::start_rerun(id);
#else
    (void)id;
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    c.pid_ = pid;
#endif
    return c;
}

} // namespace qorn_test
