/*
 * Formats printf-style text through fixed stack buffers; what does not fit is cut, and a
 * formatting error adds nothing.
 */
#include "diag/text_append.h"

#include <cstdarg>
#include <cstdio>

namespace zelk::diag {

void append_piece(std::string& out, size_t limit, const char* format, ...) {
    char buf[1024];
    if (limit > sizeof buf) limit = sizeof buf;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(buf, limit, format, args);
    va_end(args);
    // vsnprintf returns the uncut length, so with a limit of 8 a text of 20 characters appends 7.
    if (n > 0) out.append(buf, static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit - 1);
}

std::string format_text(const char* format, ...) {
    char buf[4096];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return n > 0 ? std::string(buf,
                               static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1)
                 : std::string();
}

} // namespace zelk::diag
