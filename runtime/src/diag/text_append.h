#pragma once
// One formatted piece of a diagnostics line, appended to a text and cut at a fixed size.
#include <cstddef>
#include <string>

#include "core/printf_format.h"

namespace zelk::diag {

void append_piece(std::string& out, size_t limit, const char* format, ...) QORN_PRINTF_FORMAT(3, 4);

} // namespace zelk::diag
