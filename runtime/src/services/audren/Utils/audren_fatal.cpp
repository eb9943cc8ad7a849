/*
 * Reports to standard error first, then to the log, flushing each because abort need not write out
 * buffered text.
 */
#include "services/audren/Utils/audren_fatal.h"

#include "core/log.h"

#include <cstdio>
#include <cstdlib>

namespace zelk::audren {

void audren_fatal(const char* message, const char* source, int line) {
    std::fprintf(stderr, "audren fatal: %s (%s:%d)\n", message, source, line);
    std::fflush(stderr);
    log_message(LOG_ERROR, "audren", "fatal: %s (%s:%d)", message, source, line);
    flush_log_now();
    std::abort();
}

} // namespace zelk::audren
