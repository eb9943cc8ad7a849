#pragma once
// How often a text holds a piece (overlapping finds count): log lines, reports, decoded lists.
#include <cstddef>
#include <string>

namespace qorn_test {

inline size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

} // namespace qorn_test
