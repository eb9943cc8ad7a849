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
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    char exe[MAX_PATH] = {};
    GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string cmd = std::string("\"") + exe + "\" --gtest_catch_exceptions=0 --gtest_filter=" +
                      test->test_suite_name() + "." + test->name();
    std::fflush(nullptr);
    SetEnvironmentVariableA("QORN_CHILD_CASE", id.c_str());
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    BOOL started = CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    SetEnvironmentVariableA("QORN_CHILD_CASE", nullptr);
    if (!started) return r;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    if (code == 0xC0000005u)
        r.signal = SIGSEGV;
    else if (code >= 0xC0000000u)
        r.signal = SIGABRT;
    else
        r.code = static_cast<int>(code);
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

} // namespace qorn_test
