#pragma once
// The crash handler: every host-side way the process can die (faults no other handler takes,
// illegal instructions, arithmetic faults, abort, std::terminate, pure virtual calls, the
// guest interface's fatal exceptions) ends here with one plain-text report written to the
// crash report file, the log and standard error, and the process ends with the exit code.
// The launcher shows the rest of a first line that begins "LIKELY CAUSE: ".
#include <cstdint>
#include <string>

namespace zelk {

struct CrashOptions {
    const char* report_path = nullptr; // null: crash_report_path()
    bool terminate = true;
    uint32_t exit_code = 4;
    void (*callback)(const char* report, uint64_t user_value) = nullptr;
    uint64_t user_value = 0;
};
using CrashHandlerOptions = CrashOptions;

// Stores the options (copied) every time; installs the handlers on the first call.
void install_crash_handler(const CrashOptions& options);

// The executable's path without its extension, followed by "_crash.txt".
std::string crash_report_path();
std::string current_crash_report_path();

// Hint slots; null or empty clears. The memory hint is the heap's likely-cause slot.
void set_likely_cause(const char* text);
void set_memory_likely_cause(const char* text);
// "LIKELY CAUSE: <hint>\n" per non-empty slot, the memory hint first.
std::string likely_cause_text();

// Reports a fatal condition the runtime detected itself, as an exception with that code
// (0xC0000409 fail fast, 0xE000000x guest exceptions); ends the process when terminate is set.
void report_fail_fast(const char* message, uint32_t code);

// The report for an exception on the calling thread, without writing it (tests, other reports).
std::string describe_current_exception(uint32_t code, uint64_t address);

} // namespace zelk
