#pragma once
// What happens when the guest throws a fatal error: a report file, then the process ends with
// exit code 5.
#include <cstdint>
#include <string>

namespace zelk::services {

inline constexpr int kGuestFatalExitCode = 5;
inline constexpr const char* kFatalReportFile = "fatal_report.txt";

// The report's text: the result with its module and description, the command that threw it
// and the title.
std::string fatal_report_text(uint32_t result, const char* command, uint32_t policy);

// Logs the error, writes the report to "fatal_report.txt" in the working folder, flushes the
// log and ends the process with exit code 5. Does not return.
[[noreturn]] void report_guest_fatal(uint32_t result, const char* command, uint32_t policy);

} // namespace zelk::services
