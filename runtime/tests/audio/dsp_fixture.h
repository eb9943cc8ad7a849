#pragma once
// Small fixtures shared by the DSP tests: a command list over its own buffers, and raw float
// files for the Python checks.
#include "services/audren/Dsp/Command/command_list.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

namespace dsp_fixture {

// A list of `buffers` buffers of n samples over its own storage.
struct Frame {
    std::vector<float> storage;
    zelk::audren::CommandList list;
    Frame(uint32_t n, int32_t buffers, uint32_t rate = 48000)
        : storage(size_t(n) * size_t(buffers), 0.0f), list(n, rate, storage, buffers) {}
    float* buffer(int32_t i) { return list.GetBufferPointer(i); }
};

// Files are named per process, since the same case may run at once in another test program
// (the sanitizer copies), and removed when the process ends.
inline std::string write_floats(const std::string& name, const std::vector<float>& v) {
    struct Written {
        std::string token = std::to_string(std::random_device{}());
        std::vector<std::string> paths;
        ~Written() {
            for (const std::string& p : paths)
                std::remove(p.c_str());
        }
    };
    static Written written;
    const std::string path = testing::TempDir() + "dsp_" + written.token + "_" + name;
    written.paths.push_back(path);
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(v.data(), sizeof(float), v.size(), f);
    std::fclose(f);
    return path;
}

// The first number a command prints (NaN when it printed none).
inline double run_for_number(const std::string& cmd) {
    FILE* p = popen(cmd.c_str(), "r");
    double v = 0.0 / 0.0;
    if (!p || std::fscanf(p, "%lf", &v) != 1) v = 0.0 / 0.0;
    if (p) pclose(p);
    return v;
}

} // namespace dsp_fixture
