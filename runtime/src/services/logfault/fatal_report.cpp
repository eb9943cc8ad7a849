/*
 * Formats a guest's fatal error once and sends that text to both the report file and stderr, with
 * a short line in the log, before ending the process.
 */
#include "services/logfault/fatal_report.h"

#include "core/log.h"
#include "guest/title_info.h"

#include <cstdio>
#include <cstdlib>

namespace zelk::services {

// The low 9 bits are the module and the next 13 the description: 0x4A2 gives module 162,
// description 2. Text beyond 511 characters is cut off.
std::string fatal_report_text(uint32_t result, const char* command, uint32_t policy) {
    const TitleInfo& title = title_info();
    char text[512];
    std::snprintf(text, sizeof text,
                  "The game raised a fatal error.\n"
                  "result: 0x%X (module %u, description %u)\n"
                  "command: %s\n"
                  "policy: %u\n"
                  "title: %016llX %s %s\n",
                  result, result & 0x1FF, (result >> 9) & 0x1FFF, command, policy,
                  static_cast<unsigned long long>(title.program_id), title.name.c_str(),
                  title.display_version.c_str());
    return text;
}

void report_guest_fatal(uint32_t result, const char* command, uint32_t policy) {
    const std::string text = fatal_report_text(result, command, policy);
    log_message(LOG_ERROR, "fatal", "guest fatal error 0x%X (%s): see %s", result, command, kFatalReportFile);
    // If the file cannot be opened, the report still reaches stderr.
    if (std::FILE* f = std::fopen(kFatalReportFile, "wb")) {
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    std::fputs(text.c_str(), stderr);
    // Both flushes must come before _Exit, which need not write out buffered output.
    flush_log_now();
    std::fflush(nullptr);
    // Guest threads are still running: skip the static destructors they might be using.
    std::_Exit(kGuestFatalExitCode);
}

} // namespace zelk::services
