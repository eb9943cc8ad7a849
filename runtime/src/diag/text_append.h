#pragma once
// One formatted piece of a diagnostics line, appended to a text and cut at a fixed size.
#include <cstddef>
#include <string>

namespace zelk::diag {

void append_piece(std::string& out, size_t limit, const char* format, ...) __attribute__((format(printf, 3, 4)));

} // namespace zelk::diag
