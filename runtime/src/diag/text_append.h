#pragma once
// One formatted piece of a diagnostics line, appended to a text and cut at a fixed size.
#include <cstddef>
#include <string>

#include "core/printf_format.h"

namespace zelk::diag {

void append_piece(std::string& out, size_t limit, const char* format, ...) QORN_PRINTF_FORMAT(3, 4);
// The whole formatted text (at most 4095 bytes).
std::string format_text(const char* format, ...) QORN_PRINTF_FORMAT(1, 2);

} // namespace zelk::diag
