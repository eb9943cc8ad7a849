// Thread placement by thread id on Windows: OpenThread for the handle, then the same calls
// as for our own threads. Priorities are Windows' own levels (no nice mapping).
#include "platform/thread_sched.h"
#include "platform/win32_text.h"

#include <windows.h>

#include <tlhelp32.h>

namespace zelk::platform {
namespace {

// Holds one handle for the length of a call: the constructor opens it and the destructor closes it
// on each return path. h is null when OpenThread fails, so callers test it before use and can read
// the reason from GetLastError at that point.
struct ThreadHandle {
    HANDLE h;
    explicit ThreadHandle(uint64_t tid, DWORD access)
        : h(OpenThread(access, FALSE, static_cast<DWORD>(tid))) {}
    ~ThreadHandle() {
        if (h) CloseHandle(h);
    }
};

// Keeps ordinary levels within -2..2 and lets 15 and above through as time critical: 7 becomes 2,
// -15 becomes -2, 20 becomes THREAD_PRIORITY_TIME_CRITICAL.
int clamp_priority(int p) {
    if (p >= 15) return THREAD_PRIORITY_TIME_CRITICAL;
    return p < -2 ? -2 : p > 2 ? 2 : p;
}

} // namespace

uint64_t process_affinity_mask() {
    DWORD_PTR process = 0, system = 0;
    return GetProcessAffinityMask(GetCurrentProcess(), &process, &system) ? process : 0;
}

int usable_processor_count() {
    // Both masks read 0 when the process has threads in more than one processor group.
    DWORD_PTR process = 0, system = 0;
    // Counts the set bits of the mask, so 0xF0 gives 4. A failed call or a zero mask falls through
    // to the count over all groups.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process)
        return __builtin_popcountll(static_cast<uint64_t>(process));
    const DWORD n = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    return n ? static_cast<int>(n) : 1;
}

int set_process_affinity_mask(uint64_t mask) {
    // Here and in the thread setters below, 0 means success and other values are Windows error
    // codes.
    if (!mask) return ERROR_INVALID_PARAMETER;
    return SetProcessAffinityMask(GetCurrentProcess(), static_cast<DWORD_PTR>(mask))
               ? 0
               : static_cast<int>(GetLastError());
}

int set_thread_affinity(uint64_t tid, uint64_t mask) {
    ThreadHandle t(tid, THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION);
    if (!t.h) return static_cast<int>(GetLastError());
    // GetLastError is evaluated before t is destroyed, so the CloseHandle in its destructor cannot
    // disturb the code returned.
    return SetThreadAffinityMask(t.h, static_cast<DWORD_PTR>(mask)) ? 0 : static_cast<int>(GetLastError());
}

uint64_t thread_affinity(uint64_t tid) {
    ThreadHandle t(tid, THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION);
    if (!t.h) return 0;
    // SetThreadAffinityMask returns the previous mask, so it serves as the reader: the process
    // mask is set for a moment, then the old one is put back. This is why a read needs
    // THREAD_SET_INFORMATION. A return of 0 means the call failed, and then there is nothing to
    // restore.
    DWORD_PTR old = SetThreadAffinityMask(t.h, static_cast<DWORD_PTR>(process_affinity_mask()));
    if (old) SetThreadAffinityMask(t.h, old);
    return old;
}

int nice_for_priority(int windows_priority) {
    return clamp_priority(windows_priority);
}

int set_thread_priority(uint64_t tid, int windows_priority) {
    ThreadHandle t(tid, THREAD_SET_INFORMATION);
    if (!t.h) return static_cast<int>(GetLastError());
    return SetThreadPriority(t.h, clamp_priority(windows_priority)) ? 0 : static_cast<int>(GetLastError());
}

int set_thread_idle(uint64_t tid) {
    ThreadHandle t(tid, THREAD_SET_INFORMATION);
    if (!t.h) return static_cast<int>(GetLastError());
    // Bypasses clamp_priority, which would turn THREAD_PRIORITY_IDLE (-15) into -2.
    return SetThreadPriority(t.h, THREAD_PRIORITY_IDLE) ? 0 : static_cast<int>(GetLastError());
}

int thread_priority(uint64_t tid) {
    ThreadHandle t(tid, THREAD_QUERY_INFORMATION);
    if (!t.h) return 0;
    int p = GetThreadPriority(t.h);
    // 0 is also the normal level, so a failed read looks like a thread of normal priority.
    return p == THREAD_PRIORITY_ERROR_RETURN ? 0 : p;
}

std::vector<uint64_t> process_thread_ids() {
    std::vector<uint64_t> out;
    // A thread snapshot covers the whole system whatever process id is passed, hence the owner
    // test in the loop.
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    THREADENTRY32 te{};
    // Thread32First fails unless dwSize is set beforehand.
    te.dwSize = sizeof te;
    const DWORD pid = GetCurrentProcessId();
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te))
        if (te.th32OwnerProcessID == pid) out.push_back(te.th32ThreadID);
    CloseHandle(snap);
    return out;
}

std::string os_thread_name(uint64_t tid) {
    using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    // Looked up once, at run time, because older Windows releases do not export it; a null result
    // is kept too, and each later call then returns an empty name.
    static const auto get_description = reinterpret_cast<GetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (!get_description) return {};
    ThreadHandle t(tid, THREAD_QUERY_LIMITED_INFORMATION);
    PWSTR text = nullptr;
    if (!t.h || FAILED(get_description(t.h, &text)) || !text) return {};
    std::string out = narrow(text);
    // The system allocated this text for the caller; out holds its own converted copy by now.
    LocalFree(text);
    return out;
}

bool set_os_thread_name_of(uint64_t tid, const char* name) {
    using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    static const auto set_description = reinterpret_cast<SetDescription>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (!set_description || !name) return false;
    ThreadHandle t(tid, THREAD_SET_LIMITED_INFORMATION);
    if (!t.h) return false;
    wchar_t wide[64] = {};
    MultiByteToWideChar(CP_UTF8, 0, name, -1, wide, 63);
    return SUCCEEDED(set_description(t.h, wide));
}

void cpu_relax() {
    YieldProcessor();
}

} // namespace zelk::platform
