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
    if (n > 0) out.append(buf, static_cast<size_t>(n) < limit ? static_cast<size_t>(n) : limit - 1);
}

} // namespace zelk::diag
