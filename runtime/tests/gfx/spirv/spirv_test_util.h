#pragma once
// Shared by the SPIR-V tests: the refusal cases every rewrite must leave byte-identical, and
// float buffers to and from the harness.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/gpu_harness.h"
#include "support/spirv_kit.h"

namespace spirv_test {

using Words = std::vector<uint32_t>;

// Malformed modules made from a good one: 16 bytes, an instruction of count 0, a last
// instruction one word longer than what is left.
inline std::vector<std::pair<std::string, Words>> malformed_from(const Words& good) {
    std::vector<std::pair<std::string, Words>> out;
    out.push_back({"16 bytes", Words(good.begin(), good.begin() + 4)});
    Words zero = good;
    zero[5] &= 0xFFFF;
    out.push_back({"count 0", zero});
    Words overlong = good;
    size_t at = 5, last = 5;
    while (at < overlong.size())
        last = at, at += overlong[at] >> 16;
    overlong[last] += 1u << 16;
    out.push_back({"overlong last instruction", overlong});
    return out;
}

// Runs `pass` on each malformed module: the output must stay exactly what it was.
inline void expect_refuses_malformed(const Words& good,
                                     const std::function<bool(const Words&, Words&)>& pass) {
    for (auto& [name, bad] : malformed_from(good)) {
        Words out = {1, 2, 3};
        EXPECT_FALSE(pass(bad, out)) << name;
        EXPECT_EQ(out, (Words{1, 2, 3})) << name;
    }
}

template <typename T> std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
    std::vector<uint8_t> b(v.size() * sizeof(T));
    std::memcpy(b.data(), v.data(), b.size());
    return b;
}

template <typename T> std::vector<T> values_of(const std::vector<uint8_t>& b) {
    std::vector<T> v(b.size() / sizeof(T));
    std::memcpy(v.data(), b.data(), v.size() * sizeof(T));
    return v;
}

// A harness that the test fails without; validation messages are checked at the end of each test.
class GpuTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string why;
        gpu = qorn_test::GpuHarness::open(&why);
        ASSERT_TRUE(gpu) << why;
    }
    void TearDown() override {
        if (gpu) {
            EXPECT_EQ(gpu->messages(), 0u) << gpu->first_message();
        }
    }
    // One storage buffer at set 0 binding 0 through a compute shader; returns it.
    std::vector<uint8_t> run_compute(const Words& shader, std::vector<uint8_t> data, uint32_t groups = 1) {
        qorn_test::GpuDispatch job;
        job.shader = shader;
        job.bindings.push_back({});
        job.bindings[0].data = std::move(data);
        job.groups[0] = groups;
        std::string error;
        EXPECT_TRUE(gpu->dispatch(job, &error)) << error;
        return job.bindings[0].data;
    }
    std::unique_ptr<qorn_test::GpuHarness> gpu;
};

inline constexpr qorn_test::SpvEnv kEnvs[] = {qorn_test::SpvEnv::v13, qorn_test::SpvEnv::v15};

} // namespace spirv_test

namespace spirv_test {

// A triangle that covers the whole target, from the vertex index alone.
inline const char* kFullscreenVertex = R"(#version 450
void main() {
    vec2 p = vec2((gl_VertexIndex << 1) & 2, gl_VertexIndex & 2);
    gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0);
}
)";

inline qorn_test::GpuBinding storage_binding(uint32_t set, uint32_t binding, std::vector<uint8_t> data) {
    qorn_test::GpuBinding b;
    b.set = set;
    b.binding = binding;
    b.data = std::move(data);
    return b;
}

} // namespace spirv_test
