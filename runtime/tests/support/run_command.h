#pragma once
// Runs a shell command and returns what it wrote to standard output (empty if it could not
// start); status, if given, receives what pclose returned.
#include <cstdio>
#include <string>

namespace qorn_test {

inline std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    int st = pclose(p);
    if (status) *status = st;
    return out;
}

} // namespace qorn_test
